/*
 * Pins down how text from an FTP server becomes values, and how times travel both ways. The tests
 * walk tables of inputs and expected results: MLSD lines become entries, FEAT replies become two
 * flags, and millisecond times become fourteen-digit stamps that are parsed again. They share only
 * one reference time and talk to no server, so their order does not matter.
 */
#include "ftp/ftp.h"

#include <gtest/gtest.h>

#include <string>

using namespace dorv;

namespace {

constexpr int64_t T_2026_12_24_10_20_30 = 1798107630000; // 2026-12-24 10:20:30 UTC

// In rows with result 0, a size or mtime_ms of -1 means that the line gave no such fact. In rows
// with result -1 only line and result count.
struct MlsdCase {
    const char *line;
    int result;
    const char *name;
    listed_kind kind;
    int64_t size, mtime_ms;
};

TEST(MlsdLine, Table) {
    // One bad fact refuses the whole line: size=12x fails although it starts with digits, and
    // month 13 fails although all fourteen digits are there.
    const MlsdCase cases[] = {
        {"type=file;size=1234;modify=20261224102030; a.txt", 0, "a.txt", LISTED_FILE, 1234,
         T_2026_12_24_10_20_30},
        // Fact names and the type's value in any case, facts in any order,
        // facts that are not used passed over.
        {"Modify=20261224102030.250;Perm=adfrw;Size=7;Type=File;UNIX.mode=0644; b", 0, "b",
         LISTED_FILE, 7, T_2026_12_24_10_20_30 + 250},
        // A name keeps its blanks and semicolons.
        {"type=file;size=0; my file;v2.txt", 0, "my file;v2.txt", LISTED_FILE, 0, -1},
        {"type=dir;modify=20261224102030; sub", 0, "sub", LISTED_DIR, -1, T_2026_12_24_10_20_30},
        {"type=cdir; .", 0, ".", LISTED_DIR, -1, -1},
        {"type=pdir; ..", 0, "..", LISTED_DIR, -1, -1},
        {"type=OS.unix=slink:/x; l", 0, "l", LISTED_OTHER, -1, -1},
        {" bare", 0, "bare", LISTED_OTHER, -1, -1}, // no facts at all
        {"type=file;size=12x; bad", -1, "", LISTED_OTHER, -1, -1},
        {"type=file;size=-1; neg", -1, "", LISTED_OTHER, -1, -1},
        {"type=file;modify=2026122410; short", -1, "", LISTED_OTHER, -1, -1},
        {"type=file;modify=20261324102030; month", -1, "", LISTED_OTHER, -1, -1},
        {"type=file;size=5 nosemicolon", -1, "", LISTED_OTHER, -1, -1},
        {"type=file;size=5;", -1, "", LISTED_OTHER, -1, -1}, // no name
        {"noblank", -1, "", LISTED_OTHER, -1, -1},
        {"", -1, "", LISTED_OTHER, -1, -1},
    };
    for (const auto &c : cases) {
        listed_entry e;
        ASSERT_EQ(parse_mlsd_line(c.line, &e), c.result) << c.line;
        // Nothing is required of e after a refused line, so its fields are not compared.
        if (c.result != 0) continue;
        EXPECT_EQ(std::string(e.name), c.name) << c.line;
        EXPECT_EQ(e.kind, c.kind) << c.line;
        EXPECT_EQ(e.size, c.size) << c.line;
        EXPECT_EQ(e.mtime_ms, c.mtime_ms) << c.line;
    }
}

TEST(FeatReply, Table) {
    struct {
        const char *reply;
        int mlst, mfmt;
    } cases[] = {
        {"211-Features:\r\n MDTM\r\n MFMT\r\n MLST type*;size*;modify*;\r\n SIZE\r\n211 End", 1, 1},
        {"211-Features:\r\n mlst Type*;\r\n211 End", 1, 0},
        {"211-Features:\r\n EPRT\r\n MDTM\r\n SIZE\r\n211 End", 0, 0},
        {"211-Features:\r\n MLSTX\r\n MFMTY\r\n211 End", 0, 0}, // other words
        {"211-MLST MFMT\r\n211 End", 0, 0},                     // not on feature lines
        {"500 FEAT not understood", 0, 0},
        {"", 0, 0},
    };
    for (const auto &c : cases) {
        // Neither start value is a valid answer, so a flag that the parser leaves unset fails even
        // where 0 is expected.
        int mlst = -1, mfmt = -1;
        parse_feat_reply(c.reply, &mlst, &mfmt);
        EXPECT_EQ(mlst, c.mlst) << c.reply;
        EXPECT_EQ(mfmt, c.mfmt) << c.reply;
    }
}

TEST(FtpTime, FormatsWholeSecondsAndReadsBack) {
    struct {
        int64_t ms;
        const char *text;
    } cases[] = {
        {0, "19700101000000"},
        {T_2026_12_24_10_20_30 + 999, "20261224102030"}, // fractions dropped
        {951782400000, "20000229000000"},                // a leap day
        {4102444799000, "20991231235959"},
        {-1000, "19691231235959"},
    };
    for (const auto &c : cases) {
        char out[32];
        format_ftp_time(c.ms, out, sizeof out);
        EXPECT_STREQ(out, c.text) << c.ms;
        int64_t back = 0;
        ASSERT_EQ(parse_ftp_time(out, &back), 0) << out;
        // Rounds down to a whole second, also below zero, where % alone gives a negative
        // remainder: 1500 becomes 1000, and -1 becomes -1 - 999 = -1000.
        EXPECT_EQ(back, c.ms - ((c.ms % 1000) + 1000) % 1000) << out;
    }
}

} // namespace
