// The publishing modes on a kept session (-s with -N, -T, -M), against the
// scripted server: the next file's first commands go with the last ones of
// the file before (the check, the time set, the rename), the conversation
// stays as it was, and a refused or lost rename falls back.
#include "dir/dir.h"
#include "ftp/ftp.h"
#include "harness/run.h"
#include "harness/script_server.h"
#include "harness/servers.h"
#include "state/ftpinfo.h"
#include "text/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

namespace dorv::test {
namespace {

using lines = std::vector<std::string>;

const std::string NAMES[] = {"a.bin", "b.bin", "c.bin"};

// FEAT's answer of a server that lists with MLSD and sets times with MFMT.
const script_rule FEAT_MLST_MFMT = {
    .cmd = "FEAT",
    .reply = "211-Features:\r\n MLST type*;size*;modify*;\r\n MFMT\r\n211 End\r\n",
    .raw = true};
const script_rule EMPTY_LISTING = {.cmd = "MLSD", .reply = "150 here", .listing = ""};
const script_rule MFMT_TAKEN = {.cmd = "MFMT", .reply = "213 Modify=20260101000000; x"};
const script_rule RNFR_TAKEN = {.cmd = "RNFR", .reply = "350 ready"};
const script_rule RNTO_TAKEN = {.cmd = "RNTO", .reply = "250 renamed"};

// One line of a file's part of the conversation: NAME stands for the
// file's name, TEMP for its temporary one, a leading '>' for a line of the
// next file (NEXT, NEXTTEMP: its names); an MFMT line is shown without its
// time. Lines of the same write share it: the server had sent as many
// replies when each came; a later write came after more.
struct sent_line {
    const char *text;
    int write;
};

struct grouped_case {
    const char *name;
    lines options;
    std::vector<script_rule> rules;
    std::vector<sent_line> per_file; // from the file's STOR to the next one's
    int status;                      // what the run returns
};

// By name: gtest would otherwise print the case's bytes, padding and all.
void PrintTo(const grouped_case &c, std::ostream *os) {
    *os << c.name;
}

class GroupedTree : public ::testing::Test {
  protected:
    script_server srv;
    std::string dir;
    void SetUp() override {
        dir = make_temp_dir("dorv-pubgroup-");
        ASSERT_FALSE(dir.empty());
        ASSERT_EQ(make_dirs(dir + "/t"), 0);
        for (size_t i = 0; i < 3; i++)
            ASSERT_EQ(write_file(dir + "/t/" + NAMES[i], bytes_of(i)), 0);
    }
    void TearDown() override {
        script_stop(srv);
        ftpinfo_reset();
        remove_tree(dir);
    }
    static std::string bytes_of(size_t i) { return random_bytes(3000 + 1000 * i, 40 + i); }
    // The tree over one kept session in this process, with short bounds.
    int upload(const lines &options) {
        if (script_start(srv) != 0) {
            ADD_FAILURE() << srv.error;
            return -2;
        }
        ftpinfo_reset();
        forget_listings();
        set_field(ftpinfo.user, "anna");
        set_field(ftpinfo.pass, "pw");
        set_field(ftpinfo.server_ip, "127.0.0.1");
        set_field(ftpinfo.remote_base, "in/");
        runinfo.one_session = 1;
        for (const std::string &o : options) {
            if (o == "-N") runinfo.newer_only = 1;
            if (o == "-T") runinfo.temp_names = 1;
            if (o == "-M") runinfo.move_files = 1;
        }
        ftpinfo.wait_min = 0;
        ftpinfo.retries = 2;
        runinfo.reply_timeout_ms = 400;
        runinfo.connect_timeout_ms = 400;
        runinfo.data_stall_timeout_ms = 400;
        int r = upload_dir((dir + "/t").c_str());
        script_stop(srv);
        return r;
    }
};

std::string shown(const std::string &line) {
    // MFMT TIME NAME: the time is the local file's, not the test's to know.
    if (line.rfind("MFMT ", 0) == 0) return "MFMT " + line.substr(line.rfind(' ') + 1);
    return line;
}

void replace_all(std::string &s, const std::string &from, const std::string &to) {
    for (size_t at; (at = s.find(from)) != std::string::npos;)
        s.replace(at, from.size(), to);
}

std::string named(std::string pattern, size_t f) {
    std::string next = f + 1 < 3 ? NAMES[f + 1] : "";
    replace_all(pattern, "NEXTTEMP", "." + next + ".dorv-part");
    replace_all(pattern, "NEXT", next);
    replace_all(pattern, "TEMP", "." + NAMES[f] + ".dorv-part");
    replace_all(pattern, "NAME", NAMES[f]);
    return pattern;
}

class PublishGrouped : public GroupedTree, public ::testing::WithParamInterface<grouped_case> {};

TEST_P(PublishGrouped, NextFileGoesWithTheEndOfTheOneBefore) {
    const grouped_case &c = GetParam();
    srv.rules = c.rules;
    EXPECT_EQ(upload(c.options), c.status) << script_dialog(srv);
    ASSERT_EQ(srv.conns.size(), 1u) << script_dialog(srv);
    const script_conn &conn = srv.conns[0];
    // From the first file's STOR on, file after file.
    size_t first = 0;
    while (first < conn.lines.size() && conn.lines[first].rfind("STOR ", 0) != 0)
        first++;
    ASSERT_LT(first, conn.lines.size()) << script_dialog(srv);
    lines got, want;
    std::vector<int> writes;
    for (size_t i = first; i < conn.lines.size(); i++)
        got.push_back(shown(conn.lines[i]));
    for (size_t f = 0; f < 3; f++)
        for (const sent_line &l : c.per_file) {
            std::string text = l.text;
            if (text[0] == '>') {
                if (f == 2) continue; // the last file has no next one
                text.erase(0, 1);
            }
            want.push_back(named(text, f));
            writes.push_back(static_cast<int>(f) * 100 + l.write);
        }
    want.push_back("QUIT");
    ASSERT_EQ(got, want) << script_dialog(srv);
    for (size_t i = 1; i < writes.size(); i++) {
        int now = conn.replies_before.at(first + i), before = conn.replies_before.at(first + i - 1);
        if (writes[i] == writes[i - 1])
            EXPECT_EQ(now, before) << c.name << ": " << want[i] << "\n" << script_dialog(srv);
        else
            EXPECT_GT(now, before) << c.name << ": " << want[i] << "\n" << script_dialog(srv);
    }
    bool temp = std::string(c.per_file[0].text) == "STOR TEMP";
    for (size_t i = 0; i < 3; i++) {
        bool found = false;
        for (const script_upload &u : srv.uploads)
            found = found || (u.name == named(temp ? "TEMP" : "NAME", i) && u.bytes == bytes_of(i));
        EXPECT_TRUE(found) << NAMES[i] << "\n" << script_dialog(srv);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PublishGrouped,
    ::testing::Values(
        // The check, the next file's SIZE and PASV: as without any of them.
        // The first two files of a session: the check alone at the data
        // connection's close, the next file's commands after the final reply
        // (held back here, so the check surely comes before it).
        grouped_case{"move",
                     {"-M"},
                     {{.cmd = "STOR", .final_delay_ms = 100}},
                     {{"STOR NAME", 0}, {"SIZE NAME", 1}, {">SIZE NEXT", 2}, {">PASV", 2}},
                     0},
        // The time set goes with the check; the next file, not listed, with both.
        grouped_case{
            "newer",
            {"-N"},
            {FEAT_MLST_MFMT, EMPTY_LISTING, MFMT_TAKEN},
            {{"STOR NAME", 0}, {"SIZE NAME", 1}, {"MFMT NAME", 1}, {">SIZE NEXT", 1}, {">PASV", 1}},
            0},
        // The rename waits for the check; the next file goes with the rename.
        grouped_case{"temp",
                     {"-T"},
                     {RNFR_TAKEN, RNTO_TAKEN},
                     {{"STOR TEMP", 0},
                      {"SIZE TEMP", 1},
                      {"RNFR TEMP", 2},
                      {"RNTO NAME", 2},
                      {">SIZE NEXTTEMP", 2},
                      {">PASV", 2}},
                     0},
        // The time set waits for the check too, and goes with the rename.
        grouped_case{"newer_temp",
                     {"-N", "-T"},
                     {FEAT_MLST_MFMT, EMPTY_LISTING, MFMT_TAKEN, RNFR_TAKEN, RNTO_TAKEN},
                     {{"STOR TEMP", 0},
                      {"SIZE TEMP", 1},
                      {"MFMT TEMP", 2},
                      {"RNFR TEMP", 2},
                      {"RNTO NAME", 2},
                      {">SIZE NEXTTEMP", 2},
                      {">PASV", 2}},
                     0},
        // A refused rename: its RNTO, written ahead, is answered and passed
        // over, and the next file goes on as it would.
        grouped_case{"refused_rename",
                     {"-T"},
                     {{.cmd = "RNFR", .reply = "550 Not enough privileges"}, RNTO_TAKEN},
                     {{"STOR TEMP", 0},
                      {"SIZE TEMP", 1},
                      {"RNFR TEMP", 2},
                      {"RNTO NAME", 2},
                      {">SIZE NEXTTEMP", 2},
                      {">PASV", 2}},
                     -1}),
    [](const ::testing::TestParamInfo<grouped_case> &i) { return std::string(i.param.name); });

// Where the first of two lines came in, and whether the second came in the
// same write (no reply between them).
size_t line_at(const script_conn &c, const std::string &line) {
    return static_cast<size_t>(std::find(c.lines.begin(), c.lines.end(), line) - c.lines.begin());
}

// -N asks the server's features before the session moves, whatever PWD
// says: FEAT goes in the login's write, with PWD, not after its reply.
TEST_F(GroupedTree, FeaturesGoWithTheLogin) {
    srv.rules = {FEAT_MLST_MFMT, EMPTY_LISTING, MFMT_TAKEN};
    EXPECT_EQ(upload({"-N"}), 0) << script_dialog(srv);
    ASSERT_EQ(srv.conns.size(), 1u) << script_dialog(srv);
    const script_conn &c = srv.conns[0];
    size_t pwd = line_at(c, "PWD"), feat = line_at(c, "FEAT");
    ASSERT_LT(feat, c.lines.size()) << script_dialog(srv);
    ASSERT_EQ(feat, pwd + 1) << script_dialog(srv);
    EXPECT_EQ(c.replies_before[feat], c.replies_before[pwd]) << script_dialog(srv);
    EXPECT_EQ(std::count(c.lines.begin(), c.lines.end(), "FEAT"), 1) << script_dialog(srv);
    EXPECT_EQ(srv.uploads.size(), 3u) << script_dialog(srv);
}

// A server that sets no times (no MFMT, listed with LIST), its MDTM
// telling the time a copy was written, in UTC.
std::vector<script_rule> clock_rules() {
    time_t now = ::time(nullptr);
    tm parts{};
    ::gmtime_r(&now, &parts);
    char when[32];
    std::strftime(when, sizeof when, "%Y%m%d%H%M%S", &parts);
    return {{.cmd = "FEAT",
             .reply = "211-Features:\r\n MDTM\r\n PASV\r\n SIZE\r\n211 End\r\n",
             .raw = true},
            {.cmd = "LIST", .reply = "150 Here comes the directory listing.", .listing = ""},
            {.cmd = "MDTM", .reply = std::string("213 ") + when},
            RNFR_TAKEN,
            RNTO_TAKEN};
}

int count_starting(const script_conn &c, const std::string &prefix) {
    return static_cast<int>(
        std::count_if(c.lines.begin(), c.lines.end(),
                      [&](const std::string &l) { return l.rfind(prefix, 0) == 0; }));
}

// Where copies carry the time of their upload, the first file stored
// tells the server's clock (MDTM), and the next file's SIZE and PASV, its
// directory's listing showing no copy, go in one write with that MDTM, as
// they go with the size check once the clock is known.
TEST_F(GroupedTree, NextFileGoesWithTheClocksMdtm) {
    srv.rules = clock_rules();
    EXPECT_EQ(upload({"-N"}), 0) << script_dialog(srv);
    ASSERT_EQ(srv.conns.size(), 1u) << script_dialog(srv);
    const script_conn &c = srv.conns[0];
    EXPECT_EQ(count_starting(c, "MDTM "), 1) << script_dialog(srv);
    size_t mdtm = line_at(c, "MDTM a.bin");
    ASSERT_LT(mdtm + 2, c.lines.size()) << script_dialog(srv);
    EXPECT_EQ(lines(c.lines.begin() + static_cast<long>(mdtm),
                    c.lines.begin() + static_cast<long>(mdtm) + 3),
              (lines{"MDTM a.bin", "SIZE b.bin", "PASV"}))
        << script_dialog(srv);
    EXPECT_EQ(c.replies_before[mdtm + 1], c.replies_before[mdtm]) << script_dialog(srv);
    EXPECT_EQ(c.replies_before[mdtm + 2], c.replies_before[mdtm]) << script_dialog(srv);
    EXPECT_EQ(srv.uploads.size(), 3u) << script_dialog(srv);
}

// With -T the rename takes the next file's commands: it follows the
// MDTM's reply, and nothing of the next file goes with the MDTM.
TEST_F(GroupedTree, TheRenameFollowsTheClocksMdtm) {
    srv.rules = clock_rules();
    EXPECT_EQ(upload({"-N", "-T"}), 0) << script_dialog(srv);
    ASSERT_EQ(srv.conns.size(), 1u) << script_dialog(srv);
    const script_conn &c = srv.conns[0];
    EXPECT_EQ(count_starting(c, "MDTM "), 1) << script_dialog(srv);
    size_t mdtm = line_at(c, "MDTM .a.bin.dorv-part");
    ASSERT_LT(mdtm + 1, c.lines.size()) << script_dialog(srv);
    EXPECT_EQ(c.lines[mdtm + 1], "RNFR .a.bin.dorv-part") << script_dialog(srv);
    EXPECT_GT(c.replies_before[mdtm + 1], c.replies_before[mdtm]) << script_dialog(srv);
    EXPECT_EQ(count_starting(c, "RNTO "), 3) << script_dialog(srv);
}

// A server that loses the RNTO written with the next file's commands and
// answers those: the replies no longer pair with the commands, the attempt
// ends with nothing renamed or deleted on a wrong answer, and from then on
// every command waits for the reply before it; every file is renamed in
// the end.
TEST_F(GroupedTree, LostRenameGoesOneCommandAtATime) {
    srv.rules = {
        RNFR_TAKEN, RNTO_TAKEN, {.cmd = "RNTO", .conn = 1, .nth = 1, .action = REPLY_SILENT}};
    EXPECT_EQ(upload({"-T"}), 0) << script_dialog(srv);
    EXPECT_EQ(ftpinfo.session.one_at_a_time, 1);
    ASSERT_EQ(srv.conns.size(), 2u) << script_dialog(srv);
    const script_conn &c = srv.conns[1];
    for (size_t i = 1; i < c.lines.size(); i++)
        EXPECT_GT(c.replies_before[i], c.replies_before[i - 1]) << c.lines[i] << "\n"
                                                                << script_dialog(srv);
    EXPECT_EQ(std::count(srv.conns[0].lines.begin(), srv.conns[0].lines.end(), "DELE a.bin"), 0)
        << script_dialog(srv);
    for (const std::string &n : NAMES) {
        int renamed = 0;
        for (const script_conn &k : srv.conns)
            for (const std::string &l : k.lines)
                renamed += l == "RNTO " + n;
        EXPECT_GE(renamed, 1) << n << "\n" << script_dialog(srv);
    }
}

// Over a slow link, a server that closes its side of the data connection
// only once it has taken ours does so a round trip late: the size check
// goes a moment after the data's end instead, before that close. One that
// the server answers too soon (it reads both connections at once) is asked
// again after the final reply, and the next file's check still goes before
// the close; only a server that answered every one too soon, three of them,
// gets its checks after the final reply from then on. Each case: which
// checks the server answers before its final reply (where it can: a check
// that came before its close); whether each file's check came before it.
TEST_F(GroupedTree, SizeCheckGoesBeforeASlowClose) {
    const std::string names[] = {"a.bin", "b.bin", "c.bin", "d.bin", "e.bin"};
    for (size_t i = 3; i < 5; i++)
        ASSERT_EQ(write_file(dir + "/t/" + names[i], bytes_of(i)), 0);
    struct {
        const char *label;
        std::vector<int> too_soon;
        std::vector<int> before_close;
    } cases[] = {
        {"every check in order", {0, 0, 0, 0, 0}, {1, 1, 1, 1, 1}},
        {"the first too soon", {1, 0, 0, 0, 0}, {1, 1, 1, 1, 1}},
        {"too soon after one in order", {0, 1, 1, 1, 1}, {1, 1, 1, 1, 1}},
        {"every check too soon", {1, 1, 1, 0, 0}, {1, 1, 1, 0, 0}},
    };
    for (const auto &c : cases) {
        srv.files.clear();
        srv.rules = {RNFR_TAKEN, RNTO_TAKEN};
        int sizes = 0; // SIZE commands up to the file's check
        for (int f = 0; f < 5; f++) {
            bool soon = c.too_soon[static_cast<size_t>(f)] != 0;
            srv.rules.push_back({.cmd = "STOR",
                                 .nth = f + 1,
                                 .reply = "150 go\r\n",
                                 .raw = true,
                                 .final_reply = soon ? "213 1\r\n226 done\r\n" : "226 done\r\n",
                                 .close_delay_ms = 100});
            sizes += 2; // its SIZE before STOR, and the check
            // Answered in the final reply's place: the line itself gets nothing.
            if (soon) srv.rules.push_back({.cmd = "SIZE", .nth = sizes, .action = REPLY_SILENT});
            if (soon) sizes++; // asked again
        }
        EXPECT_EQ(upload({"-T"}), 0) << c.label << script_dialog(srv);
        ASSERT_EQ(srv.uploads.size(), 5u) << c.label << script_dialog(srv);
        // File by file in the order the walk hands them on.
        for (size_t k = 0; k < 5; k++) {
            const script_upload &u = srv.uploads[k];
            auto named =
                std::find_if(std::begin(names), std::end(names), [&](const std::string &n) {
                    return u.name == "." + n + ".dorv-part";
                });
            ASSERT_NE(named, std::end(names)) << c.label << ": " << u.name;
            const std::string &name = *named;
            EXPECT_TRUE(u.bytes == bytes_of(static_cast<size_t>(named - std::begin(names))))
                << c.label << ": " << name;
            EXPECT_EQ(u.line_before_close, c.before_close[k] != 0)
                << c.label << ": " << name << "\n"
                << script_dialog(srv);
            const lines &l = srv.conns.at(0).lines;
            EXPECT_EQ(std::count(l.begin(), l.end(), "SIZE ." + name + ".dorv-part"),
                      2 + c.too_soon[k])
                << c.label << ": " << name;
            EXPECT_EQ(std::count(l.begin(), l.end(), "RNTO " + name), 1) << c.label;
        }
    }
}

} // namespace
} // namespace dorv::test
