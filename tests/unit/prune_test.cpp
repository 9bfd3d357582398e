// Reading LIST lines as the common servers send them, and the names from
// a listing that --delete may use: a line it cannot read, and a name that
// could reach past the directory listed, must never come out as an entry.
#include "ftp/ftp.h"
#include "text/text.h"

#include <gtest/gtest.h>

#include <string>

namespace dorv {
namespace {

TEST(ListLine, ServersLinesAndUnreadableOnes) {
    struct {
        const char *line;
        int result;
        const char *name;
        listed_kind kind;
        int64_t size;
    } cases[] = {
        // vsftpd 3.0.3's "LIST -a" (numeric owners, the day padded with a zero)
        {"drwxr-xr-x    3 1002     1002         4096 Jan 02 13:29 .", 0, ".", LISTED_DIR, 4096},
        {"-rw-r--r--    1 1002     1002            1 Jan 02 13:29 .hid", 0, ".hid", LISTED_FILE, 1},
        {"-rw-r--r--    1 1002     1002            5 Jan 02 13:29 a file.txt", 0, "a file.txt",
         LISTED_FILE, 5},
        {"lrwxrwxrwx    1 0        0              10 Jan 02 13:29 ln -> a file.txt", 0, "ln",
         LISTED_OTHER, 10},
        {"drwxr-xr-x    2 1002     1002         4096 Jan 02 13:29 sub", 0, "sub", LISTED_DIR, 4096},
        {"-rw-r--r--    1 1002     1002         1234 Dec 31  2025 old", 0, "old", LISTED_FILE,
         1234},
        // proftpd 1.3.8 (owners by name, the day padded with a blank)
        {"-rw-r--r--   1 dorvhome dorvhome        5 Jan  2 13:29 a file.txt", 0, "a file.txt",
         LISTED_FILE, 5},
        {"lrwxrwxrwx   1 root     root           10 Jan  2 13:29 ln -> a file.txt", 0, "ln",
         LISTED_OTHER, 10},
        {"drwxr-xr-x   2 dorvhome dorvhome     4096 Jan  2 13:29 sub", 0, "sub", LISTED_DIR, 4096},
        // pure-ftpd 1.0.50 (wider columns)
        {"-rw-r--r--    1 dorvhome   dorvhome            5 Jan  2 13:29 a file.txt", 0,
         "a file.txt", LISTED_FILE, 5},
        {"lrwxrwxrwx    1 0          0                  10 Jan  2 13:29 ln -> a file.txt", 0, "ln",
         LISTED_OTHER, 10},
        // GNU inetutils ftpd 2.4 (narrow columns, after a "total" line)
        {"-rw-r--r--  1 1001  1001     5 Jan  2 13:29 a file.txt", 0, "a file.txt", LISTED_FILE, 5},
        {"drwxr-xr-x  2 1001  1001  4096 Jan  2 13:29 sub", 0, "sub", LISTED_DIR, 4096},
        // blanks kept where the name has them
        {"-rw-r--r--   1 ftp      ftp            12 Jan  2 13:05 with  two blanks", 0,
         "with  two blanks", LISTED_FILE, 12},
        {"-rw-r--r--   1 ftp      ftp            12 Jan  2 13:05  leading blank", 0,
         " leading blank", LISTED_FILE, 12},
        {"-rw-r--r--   1 ftp      ftp             0 Jan  2  2024 trailing ", 0, "trailing ",
         LISTED_FILE, 0},
        // an owner with a blank in it, and no group at all
        {"-rw-r--r-- 1 John Doe 9 Feb 29  2024 j", 0, "j", LISTED_FILE, 9},
        {"-rw-r--r-- 1 owner 9 Mar  1 10:00 g", 0, "g", LISTED_FILE, 9},
        // a name that looks like a date, and an arrow in a regular file's name
        {"-rw-r--r-- 1 0 0 3 Jan  2 13:05 Jan  2 13:05 x", 0, "Jan  2 13:05 x", LISTED_FILE, 3},
        {"-rw-r--r-- 1 0 0 3 Jan  2 13:05 a -> b", 0, "a -> b", LISTED_FILE, 3},
        // an ACL mark, a device, a FIFO
        {"-rw-r--r--+ 1 0 0 3 Jan  2 13:05 acl", 0, "acl", LISTED_FILE, 3},
        {"crw-rw-rw- 1 0 0 1, 3 Jan  2 13:05 null", 0, "null", LISTED_OTHER, 3},
        {"prw-r--r-- 1 0 0 0 Jan  2 13:05 fifo", 0, "fifo", LISTED_OTHER, 0},
        // DOS form (IIS)
        {"01-02-27  01:05PM       <DIR>          Old Site", 0, "Old Site", LISTED_DIR, -1},
        {"01-02-27  01:05PM                 1234 report 2026.pdf", 0, "report 2026.pdf",
         LISTED_FILE, 1234},
        {"01-02-2027  13:05                   12 x", 0, "x", LISTED_FILE, 12},
        // what cannot be read
        {"total 24", -1, "", LISTED_OTHER, -1},
        {"", -1, "", LISTED_OTHER, -1},
        {"-rw-r--r-- 1 0 0 3 Jan  2 13:05", -1, "", LISTED_OTHER, -1}, // no name
        {"-rw-r--r-- 1 0 0 3 Jan  2 13:05 ", -1, "", LISTED_OTHER, -1},
        {"-rw-r--r-- 1 0 0 3 Foo  2 13:05 x", -1, "", LISTED_OTHER, -1},
        {"-rw-r--r-- 1 0 0 3x Jan  2 13:05 x", -1, "", LISTED_OTHER, -1},
        {"?????????? ? ? ? ? ? what", -1, "", LISTED_OTHER, -1},
        {"xrw-r--r-- 1 0 0 3 Jan  2 13:05 x", -1, "", LISTED_OTHER, -1},
        {"01-02-27  01:05PM       <DIRX>         x", -1, "", LISTED_OTHER, -1},
        {"01-02-27  1:05PM        12 x", -1, "", LISTED_OTHER, -1},
        {"01-02-27  01:05PM       12", -1, "", LISTED_OTHER, -1},
        {"type=file;size=3; a.txt", -1, "", LISTED_OTHER, -1}, // MLSD is not LIST
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        listed_entry e;
        EXPECT_EQ(parse_list_line(c.line, &e), c.result);
        EXPECT_EQ(std::string(e.name), c.name);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.size, c.size);
    }
}

// The time a LIST line tells, read for -N: to the minute for what changed
// within the last half year (the year is the one that puts it there), to
// the day for the rest; none where the calendar or the year cannot be
// told, and none from the DOS form, whose order of day and month varies.
TEST(ListLine, TimesToTheMinuteOrTheDay) {
    constexpr int64_t MIN = 60000, DAY = 24 * 60 * MIN;
    // 2027-01-02 16:00 UTC
    const int64_t now = days_from_civil(2027, 1, 2) * DAY + 16 * 60 * MIN;
    auto at = [](int64_t y, int64_t m, int64_t d, int64_t hh, int64_t mm) {
        return days_from_civil(y, m, d) * DAY + (hh * 60 + mm) * MIN;
    };
    struct {
        const char *when;
        int64_t mtime_ms;
        int span_min;
    } cases[] = {
        {"Jan 02 13:29", at(2027, 1, 2, 13, 29), 1},
        {"Jan  2 13:29", at(2027, 1, 2, 13, 29), 1},
        {"Dec 31 23:59", at(2026, 12, 31, 23, 59), 1}, // the year before
        {"Jul 10 10:00", at(2026, 7, 10, 10, 0), 1},   // within the half year
        {"Jan 03 10:00", at(2027, 1, 3, 10, 0), 1},    // a zone ahead of UTC
        {"Jun 20 10:00", -1, 0},                       // past the half year
        {"Jan 05 10:00", -1, 0},                       // days ahead: no year fits
        {"Feb 29 10:00", -1, 0},                       // no such day in 2026 or 2027
        {"Jan  2 24:00", -1, 0},
        {"Jan  2 13:60", -1, 0},
        {"Dec 31  2025", at(2025, 12, 31, 0, 0), 24 * 60},
        {"Feb 29  2024", at(2024, 2, 29, 0, 0), 24 * 60},
        {"Feb 29  2023", -1, 0},
        {"Apr 31  2024", -1, 0},
        {"Jan 00  2024", -1, 0},
        {"Jan  1  1970", 0, 24 * 60},
    };
    for (const auto &c : cases) {
        std::string line =
            std::string("-rw-r--r--    1 1002     1002          123 ") + c.when + " f";
        SCOPED_TRACE(line);
        listed_entry e;
        ASSERT_EQ(parse_list_line_dated(line, now, &e), 0);
        EXPECT_EQ(std::string(e.name), "f");
        EXPECT_EQ(e.size, 123);
        EXPECT_EQ(e.mtime_ms, c.mtime_ms);
        EXPECT_EQ(e.span_min, c.span_min);
        // Read for --delete, no line tells a time.
        ASSERT_EQ(parse_list_line(line, &e), 0);
        EXPECT_EQ(e.mtime_ms, -1);
    }
    listed_entry e;
    ASSERT_EQ(parse_list_line_dated("01-02-27  01:05PM                 1234 r.pdf", now, &e), 0);
    EXPECT_EQ(e.mtime_ms, -1);
    EXPECT_EQ(e.size, 1234);
}

TEST(ListedName, OnlyNamesOfTheDirectoryListed) {
    struct {
        std::string name;
        bool safe;
    } cases[] = {
        {"a.txt", true},
        {".hidden", true},
        {"with blank", true},
        {"-rf", true},
        {"...", true},
        {"a..b", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../x", false},
        {"a/b", false},
        {"/etc", false},
        {"dir/", false},
        {"a\\b", false},
        {"..\\x", false},
        {"a\rb", false},
        {"a\nb", false},
        {"tab\there", false},
        {std::string("nul\0x", 5), false},
        {"del\x7f", false},
        {" lead", false},
        {"trail ", false},
        {"in  between", true},
        {std::string(5000, 'n'), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.substr(0, 40));
        EXPECT_EQ(listed_name_safe(c.name), c.safe);
    }
}

} // namespace
} // namespace dorv
