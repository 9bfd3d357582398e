// When a file counts as arrived, against the scripted server: where the
// restart marker goes, the size asked after every transfer, a server that
// cannot tell sizes, the remote copy's time before a restart, and a local
// file that cannot be read. Each case: the exact transcript, the bytes of
// every data connection at their offsets, and what the server then holds.
#include "harness/run.h"
#include "harness/script_server.h"
#include "harness/servers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace dorv::test {
namespace {

using lines = std::vector<std::string>;

const lines LOGIN = {"USER anna", "PASS pw", "SYST", "TYPE I", "REST 100", "REST 0"};
const char *const COPY = "/in/f.bin"; // the server's copy of the local f.bin
// The local file's modification time: 2026-01-01 12:00:00 UTC.
constexpr time_t LOCAL_MTIME = 1767268800;
const char *const RESUME_OFF =
    "The server did not restart the upload correctly: sending whole files from now on\n";
const char *const UNCHECKED = "The server cannot tell the file's size: the upload could not be "
                              "checked\n";

lines operator+(lines a, const lines &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The read-back of the 4000-byte copy that proves it the beginning of the
// local file, where its time cannot (MDTM unknown, or the server's zone).
lines proof(bool active = false) {
    return {active ? "PORT" : "PASV", "REST 0", "RETR f.bin"};
}

class Arrival : public ::testing::Test {
  protected:
    script_server srv;
    std::string dir;
    std::string path; // the local file f.bin, 10000 bytes, last changed at LOCAL_MTIME
    std::string data;
    run_result r;

    void SetUp() override {
        dir = make_temp_dir("dorv-arrival-");
        ASSERT_FALSE(dir.empty());
        path = dir + "/f.bin";
        data = random_bytes(10000, 7);
        ASSERT_EQ(write_file(path, data), 0);
        timespec t[2] = {{LOCAL_MTIME, 0}, {LOCAL_MTIME, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
    }
    void TearDown() override {
        script_stop(srv);
        remove_tree(dir);
    }
    // A fresh server with these rules and copies; the run with extra options.
    void run(lines extra, int uid = -1) {
        script_stop(srv);
        ASSERT_EQ(script_start(srv), 0) << srv.error;
        lines args = lines{"-u", "anna", "-p", "pw", "-h", "127.0.0.1", "-d", "in", "-w", "0"} +
                     extra + lines{"-i", path};
        run_options o;
        o.uid = uid;
        ASSERT_EQ(run_dorv(args, r, o), 0);
        script_stop(srv);
        ASSERT_FALSE(r.timed_out) << describe(r, srv);
    }
    void reset(std::vector<script_rule> rules, rest_handling rest = REST_KEPT) {
        srv.rules = std::move(rules);
        srv.rest = rest;
        srv.files = {{COPY, data.substr(0, 4000)}}; // an interrupted earlier upload
        srv.conns.clear();
        srv.uploads.clear();
    }
    const lines &transcript(size_t conn = 0) {
        static const lines none;
        return conn < srv.conns.size() ? srv.conns[conn].lines : none;
    }
    // "PORT h,p" of an active transcript made comparable.
    lines plain(lines t) {
        for (auto &l : t)
            if (l.rfind("PORT ", 0) == 0) l = "PORT";
        return t;
    }
};

// The marker goes right before its STOR, after PASV or PORT: it holds on a
// server that forgets it on any command in between as on one that keeps it.
TEST_F(Arrival, MarkerComesRightBeforeStor) {
    for (rest_handling rest : {REST_KEPT, REST_DROPPED}) {
        for (bool active : {false, true}) {
            std::string label = std::string(rest == REST_KEPT ? "kept" : "dropped") +
                                (active ? " active" : " passive");
            reset({}, rest);
            run(active ? lines{"-t", "-r", "1"} : lines{"-r", "1"});
            EXPECT_EQ(r.exit_code, 0) << label << describe(r, srv);
            EXPECT_EQ(
                plain(transcript()),
                // Passive, the PASV written with the SIZE is answered and
                // passed over.
                (LOGIN + lines{"CWD in/", "SIZE f.bin"} + (active ? lines{} : lines{"PASV"}) +
                 lines{"MDTM f.bin"} + proof(active) +
                 lines{active ? "PORT" : "PASV", "REST 4000", "STOR f.bin", "SIZE f.bin", "QUIT"}))
                << label;
            ASSERT_EQ(srv.uploads.size(), 1u) << label;
            EXPECT_EQ(srv.uploads[0].rest, 4000) << label;
            EXPECT_TRUE(srv.uploads[0].bytes == data.substr(4000)) << label;
            EXPECT_TRUE(srv.files[COPY] == data) << label << describe(r, srv);
            EXPECT_EQ(r.err, "") << label;
        }
    }
}

// A STOR refused in the first way: the other way sends its own marker right
// before its own STOR.
TEST_F(Arrival, RefusedStorRepeatsTheMarkerRightBeforeTheNextStor) {
    reset({{.cmd = "STOR", .nth = 1, .reply = "450 busy"}}, REST_DROPPED);
    run({"-r", "1"});
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    EXPECT_EQ(plain(transcript()),
              (LOGIN + lines{"CWD in/", "SIZE f.bin", "PASV", "MDTM f.bin"} + proof() +
               lines{"PASV", "REST 4000", "STOR f.bin", "PORT", "REST 4000", "STOR f.bin",
                     "SIZE f.bin", "QUIT"}));
    ASSERT_EQ(srv.uploads.size(), 1u);
    EXPECT_FALSE(srv.uploads[0].passive);
    EXPECT_EQ(srv.uploads[0].rest, 4000);
    EXPECT_TRUE(srv.files[COPY] == data);
}

// REST answered with 350 and then ignored: the copy ends up holding the
// tail only. The size check catches it, turns restarting off with one line
// and the next attempt (at once, no wait) replaces the copy whole.
TEST_F(Arrival, IgnoredMarkerTurnsResumeOffAndTheNextAttemptSendsTheWholeFile) {
    reset({}, REST_IGNORED);
    run({"-r", "2"});
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    ASSERT_EQ(srv.conns.size(), 2u) << describe(r, srv);
    EXPECT_EQ(transcript(0),
              (LOGIN + lines{"CWD in/", "SIZE f.bin", "PASV", "MDTM f.bin"} + proof() +
               lines{"PASV", "REST 4000", "STOR f.bin", "SIZE f.bin", "QUIT"}));
    EXPECT_EQ(transcript(1),
              (LOGIN + lines{"CWD in/", "SIZE f.bin", "PASV", "STOR f.bin", "SIZE f.bin", "QUIT"}));
    EXPECT_EQ(r.err, RESUME_OFF);
    ASSERT_EQ(srv.uploads.size(), 2u);
    EXPECT_TRUE(srv.uploads[0].bytes == data.substr(4000));
    EXPECT_EQ(srv.uploads[1].rest, 0);
    EXPECT_TRUE(srv.uploads[1].bytes == data);
    EXPECT_TRUE(srv.files[COPY] == data);

    // With no attempt left the broken copy is never reported as arrived.
    reset({}, REST_IGNORED);
    run({"-r", "1"});
    EXPECT_NE(r.exit_code, 0) << describe(r, srv);
    EXPECT_EQ(r.err, RESUME_OFF);
    EXPECT_TRUE(srv.files[COPY] == data.substr(4000));
}

// Every byte was sent, yet the server keeps only 5000 of them: whatever
// its final reply says, the attempt failed. The next one restarts from
// what the server holds.
TEST_F(Arrival, ShortCopyAfterTheFinalReplyIsAFailedAttempt) {
    struct {
        const char *final_reply;
        const char *retries;
        int exit_code;
    } cases[] = {
        {"226 done", "1", 255},
        {"226 done", "2", 0},
        {"451 disk full", "2", 0},
    };
    for (const auto &c : cases) {
        std::string label = std::string(c.final_reply) + " -r " + c.retries;
        script_rule stor{.cmd = "STOR", .conn = 1, .final_reply = c.final_reply};
        stor.stored_at_most = 5000;
        reset({stor});
        srv.files.clear(); // a first upload
        run({"-r", c.retries});
        EXPECT_EQ(r.exit_code, c.exit_code) << label << describe(r, srv);
        EXPECT_EQ(transcript(0), (LOGIN + lines{"CWD in/", "SIZE f.bin", "PASV", "REST 0",
                                                "STOR f.bin", "SIZE f.bin"}))
            << label;
        // After the last attempt there is no wait, nor a word of one.
        std::string failed = std::string("The server holds 5000 of 10000 bytes: in/f.bin\n") +
                             (std::string(c.retries) == "1" ? "" : "Waiting to restart...\n");
        EXPECT_EQ(r.err, failed) << label;
        if (c.exit_code != 0) {
            EXPECT_EQ(srv.files[COPY].size(), 5000u) << label;
            continue;
        }
        EXPECT_EQ(transcript(1),
                  (LOGIN + lines{"CWD in/", "SIZE f.bin", "PASV", "MDTM f.bin", "PASV", "REST 5000",
                                 "STOR f.bin", "SIZE f.bin", "QUIT"}))
            << label;
        ASSERT_EQ(srv.uploads.size(), 2u) << label;
        EXPECT_EQ(srv.uploads[1].rest, 5000) << label;
        EXPECT_TRUE(srv.uploads[1].bytes == data.substr(5000)) << label;
        EXPECT_TRUE(srv.files[COPY] == data) << label;
    }
}

// A server without SIZE (500 or 502): the final reply decides, and the
// trace says once in the run that the upload could not be checked.
TEST_F(Arrival, WithoutSizeTheFinalReplyDecides) {
    struct {
        const char *size_reply;
        std::vector<script_rule> stor;
        const char *retries;
        int exit_code;
        size_t conns;
    } cases[] = {
        {"502 Command not implemented", {}, "1", 0, 1},
        {"500 unknown command", {}, "1", 0, 1},
        {"502 Command not implemented",
         {{.cmd = "STOR", .final_reply = "451 local error"}},
         "1",
         255,
         1},
        // The second attempt is judged by its final reply too: one note.
        {"502 Command not implemented",
         {{.cmd = "STOR", .conn = 1, .final_reply = "426 aborted"}},
         "2",
         0,
         2},
    };
    for (const auto &c : cases) {
        std::string label = std::string(c.size_reply) + " -r " + c.retries;
        std::vector<script_rule> rules = c.stor;
        rules.push_back({.cmd = "SIZE", .reply = c.size_reply});
        reset(rules);
        run({"-r", c.retries, "-D"});
        EXPECT_EQ(r.exit_code, c.exit_code) << label << describe(r, srv);
        ASSERT_EQ(srv.conns.size(), c.conns) << label;
        lines ends = {"CWD in/", "SIZE f.bin", "PASV", "REST 0", "STOR f.bin", "SIZE f.bin"};
        EXPECT_EQ(transcript(c.conns - 1),
                  (LOGIN + ends + (c.exit_code == 0 ? lines{"QUIT"} : lines{})))
            << label;
        EXPECT_EQ(count_of(r.out, UNCHECKED), 1) << label << r.out;
        EXPECT_TRUE(srv.files[COPY] == data) << label;
    }
}

// The size check goes as the data connection closes, before the final
// reply: the server has it while its final reply is still held back. A
// size told before the final reply (a server that reads commands while it
// takes the data) is passed over and asked again; a failed final reply
// with the check written reads its answer and is judged as before. Each
// case: the transcript, whether the check came before the final reply was
// sent, the result and the copy.
TEST_F(Arrival, SizeCheckGoesWithTheEndOfTheData) {
    struct {
        const char *label;
        std::vector<script_rule> rules;
        lines extra;
        lines ends; // after STOR
        bool early; // the check came before the final reply was sent
        int exit_code;
        size_t copy_size;
        const char *err;
    } cases[] = {
        {"in order",
         {{.cmd = "STOR", .final_delay_ms = 300}},
         {},
         {"SIZE f.bin", "QUIT"},
         true,
         0,
         10000,
         ""},
        // 213 before 226: short, then the whole size once asked after it.
        {"size before the final reply",
         {{.cmd = "STOR",
           .reply = "150 go\r\n",
           .raw = true,
           .final_reply = "213 3000\r\n226 done\r\n",
           .final_delay_ms = 300},
          {.cmd = "SIZE", .nth = 2, .action = REPLY_SILENT}},
         {"-D"},
         {"SIZE f.bin", "SIZE f.bin", "QUIT"},
         true,
         0,
         10000,
         ""},
        // The same, and the copy really is short: a failed attempt.
        {"size before the final reply, short",
         {{.cmd = "STOR",
           .reply = "150 go\r\n",
           .raw = true,
           .final_reply = "213 3000\r\n226 done\r\n",
           .final_delay_ms = 300,
           .stored_at_most = 3000},
          {.cmd = "SIZE", .nth = 2, .action = REPLY_SILENT}},
         {"-r", "1"},
         {"SIZE f.bin", "SIZE f.bin"},
         true,
         255,
         3000,
         "The server holds 3000 of 10000 bytes: in/f.bin\n"},
        // The check's refusal before the final reply: the size is asked
        // again and the good final reply decides with it.
        {"refusal before the final reply",
         {{.cmd = "STOR",
           .reply = "150 go\r\n",
           .raw = true,
           .final_reply = "550 busy\r\n226 done\r\n",
           .final_delay_ms = 300},
          {.cmd = "SIZE", .nth = 2, .action = REPLY_SILENT}},
         {},
         {"SIZE f.bin", "SIZE f.bin", "QUIT"},
         true,
         0,
         10000,
         ""},
        {"452 with the check written",
         {{.cmd = "STOR",
           .conn = 1,
           .final_reply = "452 disk full",
           .final_delay_ms = 300,
           .stored_at_most = 6000}},
         {"-r", "1"},
         {"SIZE f.bin"},
         true,
         255,
         6000,
         "The server holds 6000 of 10000 bytes: in/f.bin\n"},
        // Nothing goes ahead with -o: the check waits as it always did.
        {"-o",
         {{.cmd = "STOR", .final_delay_ms = 300}},
         {"-o"},
         {"SIZE f.bin", "QUIT"},
         false,
         0,
         10000,
         ""},
    };
    for (const auto &c : cases) {
        reset(c.rules);
        srv.files.clear(); // a first upload
        run(c.extra);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.label << describe(r, srv);
        ASSERT_EQ(srv.conns.size(), 1u) << c.label << describe(r, srv);
        const script_conn &conn = srv.conns[0];
        lines start = c.extra == lines{"-o"}
                          ? lines{"CWD in/", "PASV", "STOR f.bin"}
                          : lines{"CWD in/", "SIZE f.bin", "PASV", "REST 0", "STOR f.bin"};
        EXPECT_EQ(conn.lines, LOGIN + start + c.ends) << c.label << script_dialog(srv);
        auto stor = std::find(conn.lines.begin(), conn.lines.end(), "STOR f.bin");
        ASSERT_NE(stor, conn.lines.end()) << c.label;
        size_t at = static_cast<size_t>(stor - conn.lines.begin());
        ASSERT_LT(at + 1, conn.replies_before.size()) << c.label;
        // Before the check: the replies up to STOR's 150 (the lines written
        // with STOR were unanswered when it came), not its final reply.
        int with_stor = 0;
        for (size_t j = 0; j <= at; j++)
            with_stor += conn.replies_before[j] == conn.replies_before[at];
        bool early = conn.replies_before[at + 1] == conn.replies_before[at] + with_stor;
        EXPECT_EQ(early, c.early) << c.label << script_dialog(srv);
        EXPECT_EQ(srv.files[COPY].size(), c.copy_size) << c.label;
        if (c.copy_size == data.size()) {
            EXPECT_TRUE(srv.files[COPY] == data) << c.label;
        }
        EXPECT_EQ(r.err, c.err) << c.label;
        if (c.extra == lines{"-D"}) {
            EXPECT_NE(r.out.find("answered the size check before the transfer's end"),
                      std::string::npos)
                << r.out;
        }
    }
}

// A server that closes its side of the data connection only once it has
// taken ours, held here as a slow link shows it: the check goes a moment
// after the data's end, before that close, not a round trip after it. Its
// answer decides as the check after the final reply would: in order, the
// size; told before the final reply (short, or a refusal), it is passed
// over and the size asked again. Each case: the lines after STOR, whether
// the check came before the close, the result and the copy.
TEST_F(Arrival, SizeCheckGoesBeforeASlowClose) {
    constexpr int HELD_MS = 300;
    struct {
        const char *label;
        std::vector<script_rule> rules;
        lines extra;
        lines ends; // after STOR
        bool before_close;
        int exit_code;
        size_t copy_size;
        const char *err;
    } cases[] = {
        {"answered in order",
         {{.cmd = "STOR", .close_delay_ms = HELD_MS}},
         {},
         {"SIZE f.bin", "QUIT"},
         true,
         0,
         10000,
         ""},
        {"short, before the final reply",
         {{.cmd = "STOR",
           .reply = "150 go\r\n",
           .raw = true,
           .final_reply = "213 0\r\n226 done\r\n",
           .close_delay_ms = HELD_MS},
          {.cmd = "SIZE", .nth = 2, .action = REPLY_SILENT}},
         {},
         {"SIZE f.bin", "SIZE f.bin", "QUIT"},
         true,
         0,
         10000,
         ""},
        {"refused, before the final reply",
         {{.cmd = "STOR",
           .reply = "150 go\r\n",
           .raw = true,
           .final_reply = "550 busy\r\n226 done\r\n",
           .close_delay_ms = HELD_MS},
          {.cmd = "SIZE", .nth = 2, .action = REPLY_SILENT}},
         {},
         {"SIZE f.bin", "SIZE f.bin", "QUIT"},
         true,
         0,
         10000,
         ""},
        {"a short copy, in order",
         {{.cmd = "STOR", .close_delay_ms = HELD_MS, .stored_at_most = 6000}},
         {"-r", "1"},
         {"SIZE f.bin"},
         true,
         255,
         6000,
         "The server holds 6000 of 10000 bytes: in/f.bin\n"},
        // Nothing goes ahead with -o: the check waits for the final reply.
        {"-o",
         {{.cmd = "STOR", .close_delay_ms = HELD_MS}},
         {"-o"},
         {"SIZE f.bin", "QUIT"},
         false,
         0,
         10000,
         ""},
    };
    for (const auto &c : cases) {
        reset(c.rules);
        srv.files.clear();
        run(c.extra);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.label << describe(r, srv);
        ASSERT_EQ(srv.conns.size(), 1u) << c.label << describe(r, srv);
        lines start = c.extra == lines{"-o"}
                          ? lines{"CWD in/", "PASV", "STOR f.bin"}
                          : lines{"CWD in/", "SIZE f.bin", "PASV", "REST 0", "STOR f.bin"};
        EXPECT_EQ(srv.conns[0].lines, LOGIN + start + c.ends) << c.label << script_dialog(srv);
        ASSERT_EQ(srv.uploads.size(), 1u) << c.label;
        EXPECT_EQ(srv.uploads[0].line_before_close, c.before_close)
            << c.label << script_dialog(srv);
        EXPECT_EQ(srv.files[COPY].size(), c.copy_size) << c.label;
        if (c.copy_size == data.size()) {
            EXPECT_TRUE(srv.files[COPY] == data) << c.label;
        }
        EXPECT_EQ(r.err, c.err) << c.label;
    }
}

// Before a restart, the copy's time (MDTM) must show it was written after
// the local file last changed, by more than two seconds so that a little
// clock skew errs toward the whole file. A server may tell times in its own
// zone, 12 h behind UTC to 14 h ahead: a time that shows it only in some
// zones, or no time (500, 502), leaves it to the copy's last bytes, read
// back and compared. A copy of other bytes is then replaced whole.
TEST_F(Arrival, CopyTimeDecidesTheRestart) {
    std::string other = random_bytes(4000, 8);
    struct {
        const char *mdtm_reply;
        bool prefix; // the copy is the beginning of the local file
        bool read_back;
        long long offset;
    } cases[] = {
        {"213 20260102020003", false, false, 4000},    // 14 h 3 s after: later in every zone
        {"213 20260102020003.250", true, false, 4000}, // with fractions
        {"213 20260102020002", true, true, 4000},      // 14 h ahead it is within the margin
        {"213 20260101120500", true, true, 4000},      // five minutes after, in UTC
        {"213 20260101120500", false, true, 0},        // ...other bytes
        {"213 20260101120002", true, true, 4000},      // within the margin in UTC
        {"213 20260101115500", true, true, 4000},      // before in UTC, after in New York
        {"213 20260101115500", false, true, 0},
        {"213 20260101000003", true, true, 4000}, // 12 h behind it would be later
        {"213 20260101000002", true, false, 0},   // not later in any zone
        {"213 20251231120000", true, false, 0},   // a day before
        {"500 unknown command", true, true, 4000},
        {"502 Command not implemented", false, true, 0},
        {"550 f.bin: not a plain file", true, false, 0},
        {"213 garbage", true, false, 0},
        {"213 20261301120000", true, false, 0}, // month 13
        {"213 2026", true, false, 0},
    };
    for (const auto &c : cases) {
        std::string label = std::string(c.mdtm_reply) + (c.prefix ? "" : ", other bytes");
        reset({{.cmd = "MDTM", .reply = c.mdtm_reply}});
        if (!c.prefix) srv.files[COPY] = other;
        run({"-r", "1"});
        EXPECT_EQ(r.exit_code, 0) << label << describe(r, srv);
        EXPECT_EQ(transcript(), (LOGIN + lines{"CWD in/", "SIZE f.bin", "PASV", "MDTM f.bin"} +
                                 (c.read_back ? proof() : lines{}) +
                                 lines{"PASV", "REST " + std::to_string(c.offset), "STOR f.bin",
                                       "SIZE f.bin", "QUIT"}))
            << label;
        ASSERT_EQ(srv.uploads.size(), 1u) << label;
        EXPECT_EQ(srv.uploads[0].rest, c.offset) << label;
        EXPECT_TRUE(srv.uploads[0].bytes == data.substr(static_cast<size_t>(c.offset))) << label;
        // Where time alone decided for another copy, the splice shows.
        std::string spliced = c.prefix ? data : other + data.substr(4000);
        EXPECT_TRUE(srv.files[COPY] == (c.offset == 0 ? data : spliced)) << label;
    }
}

// The read-back refused or not what it should be shows nothing, and
// without a time that holds in every zone the copy is replaced whole:
// RETR refused, its marker refused (the copy would come from its first
// byte), no data connection either way, more bytes than the copy was said
// to hold, a copy shorter than that.
TEST_F(Arrival, ReadBackThatShowsNothingSendsTheWholeFile) {
    struct {
        std::vector<script_rule> rules;
        const char *why;
        lines read_back;
    } cases[] = {
        {{{.cmd = "RETR", .reply = "550 Permission denied."}}, "RETR refused", proof()},
        {{{.cmd = "RETR", .reply = "502 Command not implemented"}}, "no RETR", proof()},
        {{{.cmd = "REST", .nth = 3, .reply = "502 No restarts"}}, "marker refused", proof()},
        {{{.cmd = "RETR", .reply = "425 Can't open data connection."}},
         "no data connection either way",
         proof() + proof(true)},
        {{{.cmd = "SIZE", .nth = 1, .reply = "213 3999"}},
         "more than the copy was said to hold",
         {"PASV", "REST 0", "RETR f.bin"}},
        {{{.cmd = "SIZE", .nth = 1, .reply = "213 4001"}},
         "less than it was said to hold",
         {"PASV", "REST 0", "RETR f.bin"}},
    };
    for (auto &c : cases) {
        c.rules.push_back({.cmd = "MDTM", .reply = "213 20260101120500"});
        reset(c.rules);
        run({"-r", "1"});
        EXPECT_EQ(r.exit_code, 0) << c.why << describe(r, srv);
        lines t = plain(transcript());
        // Up to the STOR's own data way: SIZE, MDTM and the read-back.
        lines want = LOGIN + lines{"CWD in/", "SIZE f.bin", "PASV", "MDTM f.bin"} + c.read_back;
        ASSERT_GE(t.size(), want.size()) << c.why;
        EXPECT_EQ(lines(t.begin(), t.begin() + static_cast<long>(want.size())), want) << c.why;
        EXPECT_EQ(std::count(t.begin(), t.end(), "REST 4000"), 0) << c.why;
        EXPECT_EQ(std::count(t.begin(), t.end(), "REST 3999"), 0) << c.why;
        ASSERT_FALSE(srv.uploads.empty()) << c.why;
        EXPECT_EQ(srv.uploads.back().rest, 0) << c.why;
        EXPECT_TRUE(srv.files[COPY] == data) << c.why << describe(r, srv);
    }
}

// The local file cannot be read: no command that could touch the server's
// copy is sent, and the file fails with its message; no retry could read
// it, so none is made, and the session ends in order.
TEST_F(Arrival, UnreadableLocalFileSendsNoStor) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run dorv as another user";
    ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    reset({});
    run({"-r", "3", "-w", "0"}, 65534);
    EXPECT_EQ(r.exit_code, 255) << describe(r, srv);
    EXPECT_EQ(r.err, "Can't open local source file to read: " + path + ": Permission denied\n");
    EXPECT_EQ(srv.conns.size(), 1u) << describe(r, srv);
    EXPECT_EQ(transcript(), (LOGIN + lines{"CWD in/", "SIZE f.bin", "MDTM f.bin", "QUIT"}));
    EXPECT_TRUE(srv.uploads.empty());
    EXPECT_TRUE(srv.files[COPY] == data.substr(0, 4000));
}

} // namespace
} // namespace dorv::test
