// Replies as TCP may deliver them: whole, cut in two at any byte, or a byte
// at a time. However they arrive, the reader must return the same replies,
// and a whole upload must send the same commands and deliver the same file.
//
// Two levels. The reader alone over a SOCK_SEQPACKET pair, where each send
// is exactly one receive, so every split position really is a split: all
// of them are tried. Then whole uploads through the scripted server over
// TCP, with a chosen set of splits and one byte at a time.
#include "ftp/ftp.h"
#include "harness/script_server.h"
#include "harness/servers.h"
#include "net/net.h"
#include "state/ftpinfo.h"
#include "text/text.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace dorv::test {
namespace {

// --- the table ------------------------------------------------------------------

struct reply_case {
    const char *name;
    const char *cmd;                  // what the replies answer (GREETING: the greeting)
    std::vector<std::string> replies; // sent together, as one piece of bytes
    const char *silent = nullptr;     // a command that then gets no reply of its own
    bool no_pass = false;             // the login completes on USER
};

// A multi-line reply of exactly size bytes: "ddd-" lines of filler, then "ddd end".
std::string long_reply(const char *code, size_t size, bool one_line = false) {
    std::string last = std::string(code) + " end\r\n";
    if (one_line) {
        std::string r = std::string(code) + " ";
        r += std::string(size - r.size() - 2, 'x');
        return r + "\r\n";
    }
    std::string r;
    unsigned n = 0;
    while (r.size() + last.size() < size) {
        size_t room = size - r.size() - last.size();
        std::string line = std::string(code) + "-filler line " + std::to_string(n++) + " ";
        // A line must leave room for at least one more ("ddd-" and CR LF).
        size_t want = std::min<size_t>(room, 72);
        if (room - want > 0 && room - want < line.size() + 3) want = room;
        if (want < line.size() + 2) want = line.size() + 2;
        line += std::string(want - line.size() - 2, 'a' + n % 26);
        r += line + "\r\n";
    }
    r += last;
    return r;
}

std::vector<reply_case> cases() {
    return {
        {"multi_line_greeting",
         GREETING,
         {"220-Welcome to the test server\r\n220-Uploads go below in/\r\n220 Ready\r\n"}},
        {"login_message_on_pass",
         "PASS",
         {"230-Welcome, anna\r\n230-Your quota is 1 GB\r\n230 Login successful\r\n"}},
        {"login_complete_on_user",
         "USER",
         {"230-No password needed here\r\n230 Logged in\r\n"},
         nullptr,
         true},
        // RFC 959's own example: inner lines may begin with anything, digits included.
        {"rfc959_example",
         GREETING,
         {"123-First line\r\nSecond line\r\n  234 A line beginning with numbers\r\n"
          "234 A line beginning with numbers\r\n123 The last line\r\n"}},
        {"multi_line_cwd",
         "CWD",
         {"250-Directory changed\r\n250-250 is not the end without its blank\r\n250\r\n"
          "250 OK\r\n"}},
        {"bare_lf", GREETING, {"220-Hello\n220-Bare line ends\n220 Ready\n"}},
        {"bare_lf_password", "USER", {"331-Password\n331 please\n"}},
        {"size_4095", GREETING, {long_reply("220", 4095)}},
        {"size_4096", GREETING, {long_reply("220", 4096)}},
        {"size_5000", GREETING, {long_reply("220", 5000)}},
        {"size_5000_one_line", GREETING, {long_reply("220", 5000, true)}},
        {"two_replies_one_segment",
         "USER",
         {"331 Password please\r\n", "230 Logged in\r\n"},
         "PASS"},
        {"greeting_and_next_reply", GREETING, {"220 Ready\r\n", "331 Password please\r\n"}, "USER"},
        {"completion_then_password_request",
         "USER",
         {"200-Hello\r\n200 there\r\n", "331 Password please\r\n"}},
    };
}

void PrintTo(const reply_case &c, std::ostream *os) {
    *os << c.name;
}

std::string joined(const reply_case &c) {
    std::string s;
    for (const auto &r : c.replies)
        s += r;
    return s;
}

// --- the reader alone --------------------------------------------------------

struct read_result {
    long n;
    std::string text;
    bool operator==(const read_result &o) const { return n == o.n && text == o.text; }
};

std::ostream &operator<<(std::ostream &os, const read_result &r) {
    return os << "{" << r.n << ", \"" << r.text.substr(0, 60)
              << (r.text.size() > 60 ? "...\" (" + std::to_string(r.text.size()) + " bytes)}"
                                     : "\"}");
}

constexpr size_t PACKET_MAX = 4096; // a longer packet would be cut by one receive

// Sends stream cut at cuts (sorted), each piece as packets of its own, then
// closes; reads replies until the reader reports the end. Each reply's
// length and text, the last one the end (-1, ""). closed_early: the reader
// closed the connection itself.
std::vector<read_result> read_split(const std::string &stream, const std::vector<size_t> &cuts,
                                    bool *closed_early = nullptr) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    std::thread writer([&] {
        size_t from = 0;
        std::vector<size_t> ends = cuts;
        ends.push_back(stream.size());
        for (size_t end : ends) {
            while (from < end) {
                size_t n = std::min(end - from, PACKET_MAX);
                if (::send(sv[1], stream.data() + from, n, MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(n)) {
                    ::close(sv[1]); // the reader gave up: nothing more to send
                    return;
                }
                from += n;
            }
        }
        ::close(sv[1]);
    });
    connection c;
    conn_attach(c, sv[0]);
    // Exactly REPLY_ROOM bytes on the heap: a byte too many is an overrun.
    char *buf = static_cast<char *>(std::malloc(REPLY_ROOM));
    std::vector<read_result> out;
    for (int reads = 0; reads < 100; reads++) {
        long n = read_reply(c, buf, REPLY_ROOM, 5000);
        EXPECT_EQ(buf[REPLY_ROOM - 1], '\0');
        out.push_back({n, std::string(buf, strnlen(buf, REPLY_ROOM))});
        if (n == -1) break;
    }
    if (closed_early) *closed_early = !conn_open(c);
    conn_close(c);
    writer.join();
    std::free(buf);
    return out;
}

const std::string NEXT = "200 next\r\n"; // the reply after the case's: must not be lost

std::vector<read_result> expected_reads(const reply_case &c, size_t upto = std::string::npos) {
    std::vector<read_result> want;
    size_t at = 0;
    std::vector<std::string> all = c.replies;
    all.push_back(NEXT);
    for (const auto &r : all) {
        if (upto != std::string::npos && at + r.size() > upto) break;
        want.push_back({static_cast<long>(r.size()), r.substr(0, REPLY_ROOM - 1)});
        at += r.size();
    }
    want.push_back({-1, ""});
    return want;
}

class ReplySplit : public ::testing::TestWithParam<reply_case> {};

// Whole, split in two at every byte, and a byte a time: the same replies.
TEST_P(ReplySplit, ReaderReturnsTheSameRepliesHoweverSplit) {
    const reply_case &c = GetParam();
    ftpinfo_reset();
    std::string stream = joined(c) + NEXT;
    std::vector<read_result> want = expected_reads(c);
    ASSERT_EQ(read_split(stream, {}), want) << "whole";
    int splits = 0;
    for (size_t p = 1; p < stream.size(); p++) {
        std::vector<read_result> got = read_split(stream, {p});
        ASSERT_EQ(got, want) << "split at " << p;
        splits++;
    }
    std::vector<size_t> every;
    for (size_t p = 1; p < stream.size(); p++)
        every.push_back(p);
    ASSERT_EQ(read_split(stream, every), want) << "a byte at a time";
    std::printf("[ figures ] %s: %zu bytes, whole, %d two-piece splits and byte by byte read "
                "alike (%zu replies, the next one's included)\n",
                c.name, stream.size(), splits, want.size() - 1);
}

// The stream ends at every byte: the replies that arrived whole are read,
// then the end; a reply cut off closes the connection.
TEST_P(ReplySplit, ConnectionEndingAnywhereLosesOnlyTheCutReply) {
    const reply_case &c = GetParam();
    ftpinfo_reset();
    std::string stream = joined(c) + NEXT;
    std::set<size_t> boundaries{0};
    size_t at = 0;
    for (const auto &r : c.replies)
        boundaries.insert(at += r.size());
    for (size_t p = 0; p < stream.size(); p++) {
        bool closed = false;
        std::vector<read_result> got = read_split(stream.substr(0, p), {p / 2}, &closed);
        ASSERT_EQ(got, expected_reads(c, p)) << "connection ends after " << p << " bytes";
        EXPECT_EQ(closed, boundaries.count(p) == 0) << "connection ends after " << p << " bytes";
    }
}

// --- whole uploads over TCP ----------------------------------------------------

constexpr int BOUND_MS = 400;  // every bound but the reply's in the uploads here
constexpr int MARGIN_MS = 300; // scheduling

void make_file(local_file &f, size_t size) {
    make_local_file(f, size, "dorv-split-", 11);
}

// One in-process upload with short bounds, except for the reply bound: a
// long reply a byte at a time takes seconds and must still count as whole.
int upload(const local_file &f, int reply_ms = 20000) {
    record_scripted_upload(f.path, static_cast<int64_t>(f.bytes.size()));
    runinfo.reply_timeout_ms = reply_ms;
    runinfo.connect_timeout_ms = BOUND_MS;
    runinfo.data_stall_timeout_ms = BOUND_MS;
    runinfo.extra_reply_ms = BOUND_MS;
    ftpinfo.debug = 1;
    return upload_file();
}

std::vector<std::string> standard_lines(bool pass) {
    std::vector<std::string> v{"USER anna"};
    if (pass) v.push_back("PASS pw");
    for (const char *l : {"SYST", "TYPE I", "REST 100", "REST 0", "CWD in/", "SIZE f.bin", "PASV",
                          "REST 0", "STOR f.bin", "SIZE f.bin", "QUIT"})
        v.push_back(l);
    return v;
}

size_t count_of(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        n++;
    return n;
}

// A few splits worth making over TCP: the first and last bytes, the middle,
// and around every line end of a short reply (around the 4095th byte of a
// long one). Every other position is the reader test's.
std::vector<size_t> tcp_splits(const std::string &bytes) {
    std::set<size_t> at{1, 2, 3, 4, 5, bytes.size() / 2, bytes.size() - 2, bytes.size() - 1};
    if (bytes.size() < 400) {
        for (size_t i = 0; i < bytes.size(); i++)
            if (bytes[i] == '\n' || bytes[i] == '\r')
                for (size_t p : {i, i + 1})
                    at.insert(p);
    } else {
        for (size_t p = 4093; p <= 4097; p++)
            at.insert(p);
    }
    std::vector<size_t> v;
    for (size_t p : at)
        if (p > 0 && p < bytes.size()) v.push_back(p);
    return v;
}

// Connection 1 gets the replies whole, each later one split at one chosen
// place, the last one a byte at a time: same commands, same file, and the
// trace shows each reply once, whole.
TEST_P(ReplySplit, UploadSendsTheSameCommandsHoweverSplit) {
    const reply_case &c = GetParam();
    local_file f;
    make_file(f, 3000);
    std::string bytes = joined(c);
    std::vector<size_t> splits = tcp_splits(bytes);
    script_server s;
    s.grace_ms = 500;
    auto rule = [&](int conn) {
        script_rule r;
        r.cmd = c.cmd;
        r.conn = conn;
        r.reply = bytes;
        r.raw = true;
        r.pause_ms = 1;
        return r;
    };
    s.rules.push_back(rule(0));
    for (size_t i = 0; i < splits.size(); i++) {
        script_rule r = rule(static_cast<int>(i) + 2);
        r.split_at = {splits[i]};
        r.pause_ms = 5;
        s.rules.push_back(r);
    }
    script_rule bytewise = rule(static_cast<int>(splits.size()) + 2);
    for (size_t p = 1; p < bytes.size(); p++)
        bytewise.split_at.push_back(p);
    s.rules.push_back(bytewise);
    if (c.silent) {
        script_rule r;
        r.cmd = c.silent;
        r.action = REPLY_SILENT;
        s.rules.push_back(r);
    }
    // Every run finds no earlier copy, so every run has the same conversation;
    // the size after each transfer is the server's own.
    s.rules.push_back({.cmd = "SIZE", .nth = 1, .reply = "550 not found"});
    ASSERT_EQ(script_start(s), 0) << s.error;

    int runs = static_cast<int>(splits.size()) + 2;
    std::vector<int> results;
    std::vector<std::string> traces;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; i++) {
        testing::internal::CaptureStdout();
        results.push_back(upload(f));
        traces.push_back(testing::internal::GetCapturedStdout());
        ASSERT_EQ(script_wait(s, i + 1, 5000), 0) << script_dialog(s);
        if (results.back() != 0) break; // one broken run shows the fault; the rest would wait
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    script_stop(s);
    ASSERT_EQ(results, std::vector<int>(static_cast<size_t>(runs), 0)) << script_dialog(s);
    ASSERT_EQ(s.conns.size(), static_cast<size_t>(runs)) << script_dialog(s);
    ASSERT_EQ(s.uploads.size(), static_cast<size_t>(runs)) << script_dialog(s);

    EXPECT_EQ(s.conns[0].lines, standard_lines(!c.no_pass)) << script_dialog(s);
    int arrived = 0;
    for (int i = 0; i < runs; i++) {
        std::string how = i == 0 ? "whole"
                          : i == runs - 1
                              ? "a byte at a time"
                              : "split at " + std::to_string(splits[static_cast<size_t>(i - 1)]);
        SCOPED_TRACE(how);
        EXPECT_EQ(s.conns[static_cast<size_t>(i)].lines, s.conns[0].lines);
        bool same = s.uploads[static_cast<size_t>(i)].bytes == f.bytes;
        EXPECT_TRUE(same);
        arrived += same;
        for (const auto &r : c.replies)
            EXPECT_EQ(count_of(traces[static_cast<size_t>(i)], r.substr(0, REPLY_ROOM - 1)), 1u)
                << "the trace should show the reply once, whole: " << r.substr(0, 80);
    }
    std::printf("[ figures ] %s over TCP: %d uploads (whole, %zu splits, byte by byte), %d "
                "arrived with the whole run's %zu commands, %.1f s\n",
                c.name, runs, splits.size(), arrived, s.conns[0].lines.size(), secs);
    remove_tree(f.dir);
}

// A server that sends a reply's lines at full speed and never ends it: the
// bytes keep coming faster than they are read, so the wait for more never
// blocks, yet the reply bound must still end the reply, and the attempt.
TEST(FloodingPeer, EndlessReplyAtFullSpeedEndsAtTheBound) {
    local_file f;
    make_file(f, 1000);
    int port = 0;
    int lfd = listen_tcp("127.0.0.1", 21, 4, port, false);
    ASSERT_NE(lfd, -1);
    std::atomic<long long> sent{0};
    std::thread server([&] {
        int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd == -1) return;
        std::string lines = "220-Welcome\r\n";
        while (lines.size() < 65536)
            lines += "220-and the greeting goes on and on\r\n";
        // Bounded here too, so a reader that never gives up fails the test
        // by its time instead of hanging it.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            ssize_t n = ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
            if (n <= 0) break; // the client closed the connection
            sent += n;
        }
        ::close(fd);
    });
    auto t0 = std::chrono::steady_clock::now();
    int r = upload(f, BOUND_MS);
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    server.join();
    ::close(lfd);
    EXPECT_EQ(r, -1);
    // The greeting's wait is the only one: its cut reply closed the
    // connection, so every later read is empty at once.
    EXPECT_GE(ms, BOUND_MS - 30);
    EXPECT_LE(ms, BOUND_MS + MARGIN_MS);
    std::printf("[ figures ] endless greeting at full speed: %lld bytes sent, attempt ended after "
                "%.0f ms against a reply bound of %d ms\n",
                sent.load(), ms, BOUND_MS);
    remove_tree(f.dir);
}

INSTANTIATE_TEST_SUITE_P(Replies, ReplySplit, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<reply_case> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
} // namespace dorv::test
