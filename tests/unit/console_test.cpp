/*
 * Checks three console outputs: the debug trace, the composed error line and the fatal exit. The
 * trace tests run a print action through one capturing helper and compare all of its output with a
 * table. They share the global ftpinfo, so each resets it first and then, where output is wanted,
 * turns debug on. The composer returns its text, so those tests need no capture, and the fatal
 * exit is checked in a child process.
 */
#include "console/console.h"
#include "state/ftpinfo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

using namespace dorv;

namespace {

// Returns what print wrote to stdout. GoogleTest allows one stdout capture at a time, so calls
// must not be nested.
std::string traced(const std::function<void()> &print) {
    testing::internal::CaptureStdout();
    print();
    // Text still in stdio's buffer has to reach the capture before it is read back.
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// The action is a std::function so that a row can capture a value, as the 64-bit one does, or make
// several calls that add up to one expected output.
struct TraceCase {
    const char *name;
    std::function<void()> print;
    const char *expected;
};

TEST(DbgPrint, FormatTable) {
    ftpinfo_reset();
    // Set after the reset, which leaves tracing off.
    ftpinfo.debug = 1;
    // Cut to 32 bits it would print as 1073741824.
    const int64_t big = 5368709120LL; // 5 GiB: must print whole, not its low 32 bits
    const TraceCase cases[] = {
        {"percent", [] { dbg_print("100%%"); }, "100%"},
        {"unknown conversion takes no argument", [] { dbg_print("a%qb%d", 7); }, "ab7"},
        {"hex of -1", [] { dbg_print("%x", -1); }, "ffffffff"},
        {"hex of 255", [] { dbg_print("%x", 255); }, "ff"},
        {"negative decimal", [] { dbg_print("%d", -5); }, "-5"},
        {"char", [] { dbg_print("%c", 65); }, "A"},
        {"empty text", [] { dbg_print("[%s]", ""); }, "[]"},
        {"text", [] { dbg_print("---->%s", "USER u\r\n"); }, "---->USER u\r\n"},
        {"l is d", [] { dbg_print("%l|%d", 12, 0); }, "12|0"},
        {"64-bit whole", [big] { dbg_print("(%l)", big); }, "(5368709120)"},
        {"most negative", [] { dbg_print("%d", INT64_MIN); }, "-9223372036854775808"},
        {"trailing percent ends output", [] { dbg_print("ab%"); }, "ab"},
        {"missing argument prints nothing", [] { dbg_print("x%dy"); }, "xy"},
        {"text for a number prints nothing", [] { dbg_print("<%d>", "s"); }, "<>"},
        {"several", [] { dbg_print("%s : %s (%l)\n", "a", "b", 3); }, "a : b (3)\n"},
        // A name's control characters are escaped; a command's or a reply's
        // line ends stay, any other control character goes escaped.
        {"command naming a file with a tab", [] { dbg_print("---->%s", "STOR a\tb\r\n"); },
         "---->STOR a\\tb\r\n"},
        {"reply with a lone CR and an escape", [] { dbg_print("%s", "150 x\ry\x1b[2J\r\n"); },
         "150 x\\ry\\x1b[2J\r\n"},
        {"reply lines ended by LF alone", [] { dbg_print("%s", "230-a\n230 b\n"); },
         "230-a\n230 b\n"},
        {"name with a line break", [] { dbg_print("Left out: %s\n", dbg_name{"a\r\nb"}); },
         "Left out: a\\r\\nb\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(traced(c.print), c.expected) << c.name;
}

// A session of its own names itself at the start of every line of its
// trace, however the lines are cut into calls; the main session does not.
TEST(DbgPrint, SessionLinesBeginWithTheSessionNumber) {
    ftpinfo_reset();
    ftpinfo.debug = 1;
    const TraceCase cases[] = {
        {"one line", [] { dbg_print("---->%s", "STOR a\r\n"); }, "[3] ---->STOR a\r\n"},
        {"a multi-line reply", [] { dbg_print("%s", "230-Welcome\r\n230 ok\r\n"); },
         "[3] 230-Welcome\r\n[3] 230 ok\r\n"},
        {"a line in two calls",
         [] {
             // No line break yet, so the next call continues this line and must add no second "[3]
             // ".
             dbg_print("Remote ");
             dbg_print("filesize: %d\n", 5);
         },
         "[3] Remote filesize: 5\n"},
    };
    // A copy taken on the main thread, debug setting included, from which each session below
    // starts.
    const ftp_info run = ftpinfo;
    for (const auto &c : cases) {
        std::string out = traced([&] {
            // A fresh thread for each row keeps the session's number and its place in the line
            // from reaching the next row or the main thread.
            std::thread session([&] {
                ftpinfo_start_session(run, 3);
                c.print();
            });
            // Joined inside the captured action, so the session's whole output is there before the
            // capture ends.
            session.join();
        });
        EXPECT_EQ(out, c.expected) << c.name;
    }
    // Printed on the main thread after the sessions have run: debug is still on here, and no
    // number has leaked in.
    EXPECT_EQ(traced([] { dbg_print("Dir entry name: %s\n", "a"); }), "Dir entry name: a\n");
}

TEST(DbgPrint, SilentWithoutDebug) {
    ftpinfo_reset();
    EXPECT_EQ(traced([] { dbg_print("%s %d %%\n", "text", 5); }), "");
}

// The end of the text picks the separator before the object: a space after "!", nothing after ":",
// otherwise ": ". The reason follows ": " and the reply stands in parentheses; an empty part drops
// out with its punctuation, so "Login refused" with only a reply gives "Login refused (530 Login
// incorrect.)".
TEST(Compose, TextFirstThenWhatItIsAbout) {
    struct {
        const char *text, *object, *reason, *reply, *expected;
    } cases[] = {
        {"Cannot stat local file!", "a/f", "No such file or directory", "",
         "Cannot stat local file! a/f: No such file or directory\n"},
        {"Error encountered but ignored during opendir:", "t/locked", "Permission denied", "",
         "Error encountered but ignored during opendir:t/locked: Permission denied\n"},
        {"Failed to change to target directory", "in/", "", "550 denied",
         "Failed to change to target directory: in/ (550 denied)\n"},
        {"Login refused", "", "", "530 Login incorrect.", "Login refused (530 Login incorrect.)\n"},
        {"Cannot create data socket", "", "", "", "Cannot create data socket\n"},
        // The path and the server's words keep to one line, the terminal's
        // cursor where it is.
        {"Error reading local file", "a\rb\nc", "Input/output error", "",
         "Error reading local file: a\\rb\\nc: Input/output error\n"},
        {"The server refused to store the file", "in/\x1b]0;x\x07", "", "553 \x1b[1mno",
         "The server refused to store the file: in/\\x1b]0;x\\x07 (553 \\x1b[1mno)\n"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(compose(c.text, c.object, c.reason, c.reply).text, c.expected) << c.text;
}

// A line longer than its room keeps its start and still ends the line.
TEST(Compose, TooLongKeepsTheStartAndTheLineBreak) {
    std::string path(3 * PATH_LIMIT, 'p');
    std::string line =
        compose("Can't open local source file to read", path, "Permission denied").text;
    // The last byte of the room is left for the terminating NUL.
    EXPECT_EQ(line.size(), MESSAGE_ROOM - 1);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(line.rfind("Can't open local source file to read: ppp", 0), 0u);
    EXPECT_EQ(line.back(), '\n');
}

// The exit happens in a child process, so the test run goes on. The pattern is matched against the
// child's stderr, and its two anchors rule out any prefix or added line break.
TEST(Fatal, WritesMessageAsItIsAndExitsWithOne) {
    EXPECT_EXIT(fatal("Cannot stat local file!"), testing::ExitedWithCode(1),
                "^Cannot stat local file!$");
}

} // namespace
