// Silent, slow and lying peers, driven in this process through
// upload_file() with every timeout set short: each attempt must end within
// its bound (measured), the run must go on as the retry rules say, and
// whatever a reply holds, no byte may be sent from a wrong offset.
#include "ftp/ftp.h"
#include "harness/script_server.h"
#include "harness/servers.h"
#include "state/ftpinfo.h"
#include "text/text.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace dorv::test {
namespace {

// The margins hold with room to spare on a loaded small machine: under ASan
// on two cores (taskset -c 0,1) with the whole suite at ctest -j2, and these
// cases alone at -j8, no attempt ran more than 60 ms over its bounds.
constexpr int BOUND_MS = 400;  // reply, connect and data-stall timeouts in these cases
constexpr int MARGIN_MS = 300; // per attempt: scheduling and the server's own small delays
constexpr int EARLY_MS = 30;   // a bounded wait may look this much shorter from outside
// A bad reply costs an attempt at most three bounded waits: the reply, the
// data connection of one way and then of the other.
constexpr int WAITS_PER_BAD_ATTEMPT = 3;

void make_file(local_file &f, size_t size) {
    make_local_file(f, size, "dorv-peer-", 3);
}

// One upload_file() call with short bounds (the reply bound and the wait
// for ABOR's reply may be set apart); its result and wall time.
int upload(const local_file &f, bool passive, int attempts, double &ms, int reply_ms = BOUND_MS,
           int abort_ms = BOUND_MS) {
    record_scripted_upload(f.path, static_cast<int64_t>(f.bytes.size()));
    ftpinfo.passive = passive ? 1 : 0;
    ftpinfo.retries = ftpinfo.retries_left = attempts;
    runinfo.reply_timeout_ms = reply_ms;
    runinfo.connect_timeout_ms = BOUND_MS;
    runinfo.data_stall_timeout_ms = BOUND_MS;
    runinfo.extra_reply_ms = BOUND_MS / 2;
    runinfo.abort_reply_ms = abort_ms;
    auto t0 = std::chrono::steady_clock::now();
    int r = upload_file();
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return r;
}

// No data connection may carry a byte from anywhere but its REST offset on.
void expect_right_offsets(const script_server &s, const std::string &file) {
    for (const auto &u : s.uploads) {
        ASSERT_GE(u.rest, 0);
        ASSERT_LE(static_cast<size_t>(u.rest) + u.bytes.size(), file.size()) << script_dialog(s);
        EXPECT_TRUE(u.bytes == file.substr(static_cast<size_t>(u.rest), u.bytes.size()))
            << "bytes from a wrong offset after REST " << u.rest << "\n"
            << script_dialog(s);
    }
}

// The time taken, and how much of the margin allowed over the bounds it used.
void figure(const char *what, double ms, int bound_ms, int allowed_ms = -1) {
    std::printf("[ figures ] %s: %.0f ms against a bound of %d ms", what, ms, bound_ms);
    if (allowed_ms >= 0) std::printf(" (over by %.0f of %d ms allowed)", ms - bound_ms, allowed_ms);
    std::printf("\n");
}

// --- silent and slow peers --------------------------------------------------

// A server whose port accepts (the kernel completes the handshake) but
// that never says a word: greeting, USER and QUIT each wait their bound.
TEST(SilentPeer, NeverAnswers) {
    local_file f;
    make_file(f, 1000);
    int port = 0;
    int fd = listen_tcp("127.0.0.1", 21, 8, port, false);
    ASSERT_NE(fd, -1);
    double longest = 0; // of the attempts
    for (int attempt = 0; attempt < 2; attempt++) {
        double ms;
        EXPECT_EQ(upload(f, true, 1, ms), -1);
        EXPECT_EQ(ftpinfo.done, 0);
        // Three waits: the greeting, the reply to USER, the reply to QUIT.
        EXPECT_GE(ms, 3 * BOUND_MS - EARLY_MS);
        EXPECT_LE(ms, 3 * BOUND_MS + MARGIN_MS);
        longest = std::max(longest, ms);
    }
    figure("silent server, longer attempt", longest, 3 * BOUND_MS, MARGIN_MS);
    ::close(fd);
    remove_tree(f.dir);
}

// A server that takes STOR and then never reads the data: the blocked send
// gives up after the data-stall bound, the attempt is aborted.
TEST(SilentPeer, StopsReadingData) {
    local_file f;
    make_file(f, 32 * 1024 * 1024);
    script_server s;
    script_rule r;
    r.cmd = "STOR";
    r.data = DATA_NO_READ;
    s.rules = {r};
    ASSERT_EQ(script_start(s), 0) << s.error;
    double ms;
    EXPECT_EQ(upload(f, true, 1, ms), -1);
    script_stop(s);
    EXPECT_EQ(ftpinfo.done, 0);
    ASSERT_EQ(s.uploads.size(), 1u) << script_dialog(s);
    EXPECT_TRUE(s.uploads[0].connected);
    EXPECT_FALSE(s.uploads[0].eof);
    // The stall, then ABOR and its reply.
    EXPECT_GE(ms, BOUND_MS - EARLY_MS);
    EXPECT_LE(ms, BOUND_MS + MARGIN_MS) << script_dialog(s);
    ASSERT_FALSE(s.conns.empty());
    EXPECT_EQ(s.conns[0].lines.back(), "ABOR") << script_dialog(s);
    figure("server that stops reading data, whole attempt", ms, BOUND_MS, MARGIN_MS);
    remove_tree(f.dir);
}

// Active mode and the server never connects back: the wait for it ends at
// its bound and passive mode takes over on the same control connection.
TEST(SilentPeer, ActiveServerNeverConnects) {
    local_file f;
    make_file(f, 100000);
    script_server s;
    script_rule r;
    r.cmd = "STOR";
    r.active = ACTIVE_NEVER;
    s.rules = {r};
    ASSERT_EQ(script_start(s), 0) << s.error;
    double ms;
    EXPECT_EQ(upload(f, false, 1, ms), 0);
    script_stop(s);
    EXPECT_EQ(ftpinfo.done, 1);
    ASSERT_EQ(s.conns.size(), 1u) << script_dialog(s);
    ASSERT_EQ(s.uploads.size(), 2u) << script_dialog(s);
    EXPECT_FALSE(s.uploads[0].connected);
    EXPECT_TRUE(s.uploads[1].passive);
    EXPECT_TRUE(s.uploads[1].bytes == f.bytes);
    EXPECT_GE(ms, BOUND_MS - EARLY_MS);
    EXPECT_LE(ms, BOUND_MS + MARGIN_MS) << script_dialog(s);
    figure("active server that never connects, whole attempt", ms, BOUND_MS, MARGIN_MS);
    remove_tree(f.dir);
}

// After the last byte the server keeps the data connection open and sends
// a byte on it now and then, each well within the stall bound. The wait
// for its close has one deadline for the whole wait, so every attempt ends
// at its bound instead of being kept alive byte by byte.
TEST(SlowPeer, TricklesAfterTheLastByte) {
    constexpr int TRICKLE_MS = BOUND_MS / 8;
    local_file f;
    make_file(f, 100000);
    script_server s;
    s.limit_ms = 20 * BOUND_MS; // a client that waits for ever fails here, not at the ctest limit
    script_rule r;
    r.cmd = "STOR";
    r.data = DATA_TRICKLE;
    r.trickle_ms = TRICKLE_MS;
    s.rules = {r};
    ASSERT_EQ(script_start(s), 0) << s.error;
    double ms;
    EXPECT_EQ(upload(f, true, 2, ms), -1);
    script_stop(s);
    EXPECT_EQ(ftpinfo.done, 0);
    ASSERT_EQ(s.conns.size(), 2u) << script_dialog(s);
    ASSERT_EQ(s.uploads.size(), 2u) << script_dialog(s);
    for (const auto &u : s.uploads) {
        EXPECT_TRUE(u.eof) << script_dialog(s); // every byte was sent and the side ended
        EXPECT_TRUE(u.bytes == f.bytes);
        EXPECT_GE(u.trickled, 3) << script_dialog(s); // the bytes came while dorv waited
    }
    for (const auto &c : s.conns) {
        EXPECT_EQ(c.lines.back(), "ABOR") << script_dialog(s);
    }
    // Two attempts, each the wait for the close, then ABOR and its reply.
    EXPECT_GE(ms, 2 * (BOUND_MS - EARLY_MS));
    EXPECT_LE(ms, 2 * (BOUND_MS + MARGIN_MS)) << script_dialog(s);
    figure("server that trickles after the last byte, two attempts", ms, 2 * BOUND_MS,
           2 * MARGIN_MS);
    remove_tree(f.dir);
}

// As before, but the server answers nothing on the control connection while
// its data connection is open, as a server busy with its transfer does; in
// the second case it never answers ABOR at all. The data connection is
// closed before ABOR, and the reply to ABOR has a short bound of its own
// (here far below the reply bound), so every attempt ends at the stall
// bound plus that short wait.
TEST(SlowPeer, TricklerThatHoldsItsRepliesCostsTheBoundAndAShortWait) {
    constexpr int TRICKLE_MS = BOUND_MS / 8;
    constexpr int ABORT_MS = 300;
    constexpr int LONG_REPLY_MS = 20000;
    for (bool answers_abor : {true, false}) {
        SCOPED_TRACE(answers_abor ? "ABOR answered once the data connection is closed"
                                  : "ABOR never answered");
        local_file f;
        make_file(f, 100000);
        script_server s;
        s.limit_ms = 20 * BOUND_MS;
        script_rule r;
        r.cmd = "STOR";
        r.data = DATA_TRICKLE;
        r.trickle_ms = TRICKLE_MS;
        r.control_waits = true;
        script_rule abor;
        abor.cmd = "ABOR";
        abor.action = REPLY_SILENT;
        s.rules = {r};
        if (!answers_abor) s.rules.push_back(abor);
        ASSERT_EQ(script_start(s), 0) << s.error;
        double ms;
        int result = upload(f, true, 2, ms, LONG_REPLY_MS, ABORT_MS);
        script_stop(s);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(ftpinfo.done, 0);
        ASSERT_EQ(s.conns.size(), 2u) << script_dialog(s);
        ASSERT_EQ(s.uploads.size(), 2u) << script_dialog(s);
        for (const auto &u : s.uploads) {
            EXPECT_TRUE(u.eof) << script_dialog(s);
            EXPECT_TRUE(u.bytes == f.bytes);
        }
        for (const auto &c : s.conns)
            EXPECT_EQ(c.lines.back(), "ABOR") << script_dialog(s);
        int per_attempt = BOUND_MS + (answers_abor ? 0 : ABORT_MS);
        EXPECT_GE(ms, 2 * (per_attempt - EARLY_MS));
        EXPECT_LE(ms, 2 * (per_attempt + MARGIN_MS)) << script_dialog(s);
        figure(answers_abor ? "trickler that answers ABOR after the data connection, two attempts"
                            : "trickler that never answers ABOR, two attempts",
               ms, 2 * per_attempt, 2 * MARGIN_MS);
        remove_tree(f.dir);
    }
}

// Every reply one byte at a time: each is assembled whole, the
// conversation stays in step and the first attempt uploads the file.
TEST(SlowPeer, OneByteAtATime) {
    local_file f;
    make_file(f, 1000);
    script_server s;
    for (const char *cmd : {GREETING, "USER", "PASS", "SYST", "TYPE", "REST", "CWD", "SIZE", "PASV",
                            "STOR", "QUIT"}) {
        script_rule r;
        r.cmd = cmd;
        for (size_t i = 1; i < 64; i++)
            r.split_at.push_back(i);
        r.pause_ms = 1;
        s.rules.push_back(r);
    }
    ASSERT_EQ(script_start(s), 0) << s.error;
    double ms;
    int result = upload(f, true, 3, ms);
    script_stop(s);
    EXPECT_EQ(s.conns.size(), 1u) << script_dialog(s);
    EXPECT_EQ(result, 0) << script_dialog(s);
    ASSERT_EQ(s.uploads.size(), 1u);
    EXPECT_EQ(s.uploads[0].bytes, f.bytes);
    figure("byte-at-a-time server, one attempt", ms, 3 * BOUND_MS);
    remove_tree(f.dir);
}

// A reply that trickles in and never ends within the reply bound is a
// timeout: each attempt ends within its bound, the attempts stop where
// the count says, and no byte goes out.
TEST(SlowPeer, ReplyThatNeverEnds) {
    local_file f;
    make_file(f, 1000);
    script_server s;
    script_rule r;
    r.cmd = "USER";
    r.reply = "331 " + std::string(300, 'x');
    for (size_t i = 1; i < 300; i++)
        r.split_at.push_back(i);
    r.pause_ms = 20; // 6 s for the whole reply, against a bound of 400 ms
    s.rules.push_back(r);
    ASSERT_EQ(script_start(s), 0) << s.error;
    double ms;
    int result = upload(f, true, 3, ms);
    script_stop(s);
    EXPECT_EQ(s.conns.size(), 3u) << script_dialog(s);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(s.uploads.empty());
    EXPECT_LE(ms, 3 * (BOUND_MS + MARGIN_MS)) << script_dialog(s);
    figure("reply that never ends, three attempts", ms, 3 * BOUND_MS, 3 * MARGIN_MS);
    remove_tree(f.dir);
}

// A server that keeps reading, a little now and then, but less than the
// stall floor (64 KiB) within the stall bound: small segments keep being
// taken and acknowledged all the time, and still the attempt is a stall,
// aborted one bound after the client's buffers filled.
TEST(SlowPeer, ReadsTooLittleToCountAsProgress) {
    local_file f;
    make_file(f, 8 * 1024 * 1024);
    script_server s;
    s.data_mss = 1024; // so the window opens in small steps, not in 64 KiB ones
    script_rule r;
    r.cmd = "STOR";
    r.slow_read_bytes = 4096;
    r.slow_read_ms = 50; // 32 KiB per bound: half the floor
    r.rcvbuf = 8 * 1024; // doubled by the kernel
    s.rules = {r};
    ASSERT_EQ(script_start(s), 0) << s.error;
    double ms;
    EXPECT_EQ(upload(f, true, 1, ms), -1);
    script_stop(s);
    EXPECT_EQ(ftpinfo.done, 0);
    ASSERT_EQ(s.uploads.size(), 1u) << script_dialog(s);
    EXPECT_FALSE(s.uploads[0].eof);
    EXPECT_GT(s.uploads[0].bytes.size(), 0u);
    expect_right_offsets(s, f.bytes);
    ASSERT_FALSE(s.conns.empty());
    EXPECT_EQ(s.conns[0].lines.back(), "ABOR") << script_dialog(s);
    EXPECT_GE(ms, BOUND_MS - EARLY_MS);
    EXPECT_LE(ms, BOUND_MS + MARGIN_MS) << script_dialog(s);
    figure("server that reads 4 KiB every 50 ms, whole attempt", ms, BOUND_MS, MARGIN_MS);
    remove_tree(f.dir);
}

// A slow server that reads enough: every send is cut short by its small
// window, each goes on exactly where the last stopped, and the bytes
// queued at the end count as progress while the server takes them, even
// though the system accepted them all long before.
TEST(SlowPeer, SlowButSteadyReaderGetsEveryByte) {
    local_file f;
    make_file(f, 1024 * 1024 + 17);
    script_server s;
    script_rule r;
    r.cmd = "STOR";
    r.slow_read_bytes = 16 * 1024;
    r.slow_read_ms = 20;
    r.rcvbuf = 64 * 1024;
    s.rules = {r};
    ASSERT_EQ(script_start(s), 0) << s.error;
    double ms;
    EXPECT_EQ(upload(f, true, 1, ms), 0);
    script_stop(s);
    EXPECT_EQ(ftpinfo.done, 1);
    ASSERT_EQ(s.uploads.size(), 1u) << script_dialog(s);
    EXPECT_TRUE(s.uploads[0].eof);
    EXPECT_TRUE(s.uploads[0].bytes == f.bytes);
    std::printf("[ figures ] 1 MiB to a server that reads 16 KiB every 20 ms: %.0f ms, with a "
                "stall bound of %d ms\n",
                ms, BOUND_MS);
    remove_tree(f.dir);
}

// --- bad replies ---------------------------------------------------------

struct bad_reply_case {
    const char *name;
    std::vector<script_rule> rules;
    bool passive = true;
    bool done = true;         // the file must arrive whole (else: must not)
    long long rest = -1;      // offset the data must start at; -1: not checked
    int data_mode = -1;       // 1 passive, 0 active: how the data went; -1: not checked
    bool third_party = false; // also listen on 127.0.0.2:THIRD_PORT and expect nothing there
};

constexpr int THIRD_PORT = 40000;
constexpr size_t BAD_FILE = 100000;

void PrintTo(const bad_reply_case &c, std::ostream *os) {
    *os << c.name;
}

script_rule says(const char *cmd, std::string reply, bool raw = false) {
    script_rule r;
    r.cmd = cmd;
    r.reply = std::move(reply);
    r.raw = raw;
    return r;
}

// The reply to the first SIZE only: the one after the transfer tells what
// the server then holds.
script_rule first_size(std::string reply, bool raw = false) {
    script_rule r = says("SIZE", std::move(reply), raw);
    r.nth = 1;
    return r;
}

struct BadReply : ::testing::TestWithParam<bad_reply_case> {};

TEST_P(BadReply, NoCrashNoWrongOffset) {
    const bad_reply_case &c = GetParam();
    local_file f;
    make_file(f, BAD_FILE);
    int third = -1;
    if (c.third_party) {
        third = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(THIRD_PORT);
        a.sin_addr.s_addr = ::inet_addr("127.0.0.2");
        ASSERT_EQ(::bind(third, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(third, 8), 0);
    }
    script_server s;
    s.rules = c.rules;
    // A STOR on a data connection that never came is refused well within
    // the client's reply bound, so the other way can take over.
    s.data_wait_ms = BOUND_MS / 3;
    ASSERT_EQ(script_start(s), 0) << s.error;
    double ms;
    int result = upload(f, c.passive, 2, ms);
    script_stop(s);

    expect_right_offsets(s, f.bytes);
    if (c.done) {
        EXPECT_EQ(result, 0) << script_dialog(s);
        ASSERT_FALSE(s.uploads.empty()) << script_dialog(s);
        const script_upload &last = s.uploads.back();
        EXPECT_TRUE(last.eof);
        EXPECT_EQ(static_cast<size_t>(last.rest) + last.bytes.size(), f.bytes.size());
        if (c.rest >= 0) {
            EXPECT_EQ(last.rest, c.rest) << script_dialog(s);
        }
        if (c.data_mode >= 0) {
            EXPECT_EQ(last.passive, c.data_mode == 1) << script_dialog(s);
        }
    } else {
        EXPECT_EQ(result, -1) << script_dialog(s);
        EXPECT_EQ(ftpinfo.done, 0);
    }
    for (const auto &u : s.uploads) {
        EXPECT_EQ(u.stray_bytes, "") << "data sent to a third party";
    }
    if (third != -1) {
        int stray = ::accept(third, nullptr, nullptr);
        EXPECT_EQ(stray, -1) << "dorv connected to the address the 227 named";
        if (stray != -1) ::close(stray);
        ::close(third);
    }
    // However wrong the replies, an attempt never waits longer than its bounds.
    EXPECT_LE(ms, 2 * (WAITS_PER_BAD_ATTEMPT * BOUND_MS + MARGIN_MS)) << script_dialog(s);
    remove_tree(f.dir);
}

std::string long_reply(const char *code, size_t total) {
    // total bytes including the CR LF the server adds
    return std::string(code) + " " + std::string(total - 6, 'x');
}

std::string pasv_of(int port) {
    return "227 Entering Passive Mode (127,0,0,2," + std::to_string(port / 256) + "," +
           std::to_string(port % 256) + ")";
}

script_rule active_stor(active_fault how) {
    script_rule r;
    r.cmd = "STOR";
    r.active = how;
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, BadReply,
    ::testing::Values(
        // NUL bytes: the text after the NUL is never looked at.
        bad_reply_case{.name = "nul_in_user_reply",
                       .rules = {says("USER", std::string("331 ok\0hidden\r\n", 15), true)}},
        bad_reply_case{.name = "nul_in_stor_reply",
                       .rules = {says("STOR", std::string("150\0go\r\n", 8), true)}},
        bad_reply_case{.name = "nul_in_size_reply",
                       .rules = {first_size(std::string("213 \0"
                                                        "99\r\n",
                                                        9),
                                            true)},
                       .rest = 0},
        // Long replies: what fits is kept, the rest is read and dropped, and
        // the next reply is read in step.
        bad_reply_case{.name = "user_reply_4095", .rules = {says("USER", long_reply("331", 4095))}},
        bad_reply_case{.name = "user_reply_4096", .rules = {says("USER", long_reply("331", 4096))}},
        bad_reply_case{.name = "user_reply_5000", .rules = {says("USER", long_reply("331", 5000))}},
        // 227 without a usable port: the passive way fails, active takes over.
        bad_reply_case{.name = "pasv_missing_fields",
                       .rules = {says("PASV", "227 Entering Passive Mode (127,0,0,1)")},
                       .rest = 0,
                       .data_mode = 0},
        bad_reply_case{.name = "pasv_negative",
                       .rules = {says("PASV", "227 Entering Passive Mode (127,0,0,1,-1,-1)")},
                       .rest = 0,
                       .data_mode = 0},
        bad_reply_case{
            .name = "pasv_huge",
            .rules = {says("PASV",
                           "227 Entering Passive Mode (127,0,0,1,99999999999,99999999999)")},
            .rest = 0,
            .data_mode = 0},
        bad_reply_case{.name = "pasv_not_numbers",
                       .rules = {says("PASV", "227 Entering Passive Mode (a,b,c,d,e,f)")},
                       .rest = 0,
                       .data_mode = 0},
        bad_reply_case{
            .name = "pasv_empty", .rules = {says("PASV", "227")}, .rest = 0, .data_mode = 0},
        // The numbers lie past what is kept of the reply: no port, active follows.
        bad_reply_case{.name = "pasv_5000_bytes",
                       .rules = {says("PASV", long_reply("227", 5000) + " (%PASV%)")},
                       .rest = 0,
                       .data_mode = 0},
        // A 227 naming a third party: the data goes to the server's address
        // with the port given, never to the address named.
        bad_reply_case{.name = "pasv_third_party_real_port",
                       .rules = {says("PASV", "227 Entering Passive Mode (127,0,0,2,%PASVPORT%)")},
                       .rest = 0,
                       .data_mode = 1,
                       .third_party = true},
        bad_reply_case{.name = "pasv_third_party_listening",
                       .rules = {says("PASV", pasv_of(THIRD_PORT))},
                       .rest = 0,
                       .data_mode = 0,
                       .third_party = true},
        // Active mode: a connection from another address is turned away.
        bad_reply_case{.name = "active_wrong_source",
                       .rules = {active_stor(ACTIVE_WRONG_SOURCE)},
                       .passive = false,
                       .rest = 0,
                       .data_mode = 1},
        bad_reply_case{.name = "active_wrong_then_right",
                       .rules = {active_stor(ACTIVE_WRONG_THEN_RIGHT)},
                       .passive = false,
                       .rest = 0,
                       .data_mode = 0},
        // SIZE: only a usable offset below the local size restarts there.
        bad_reply_case{.name = "size_negative", .rules = {first_size("213 -5")}, .rest = 0},
        bad_reply_case{
            .name = "size_huge", .rules = {first_size("213 99999999999999999999")}, .rest = 0},
        // A copy as said, written later than the file in every zone.
        bad_reply_case{.name = "size_hex",
                       .rules = {first_size("213 0x10"), says("MDTM", "213 20991231000000")},
                       .rest = 16},
        bad_reply_case{.name = "size_octal",
                       .rules = {first_size("213 010"), says("MDTM", "213 20991231000000")},
                       .rest = 8},
        bad_reply_case{.name = "size_garbage", .rules = {first_size("213 abc")}, .rest = 0},
        bad_reply_case{.name = "size_empty", .rules = {first_size("213")}, .rest = 0},
        bad_reply_case{
            .name = "size_larger_than_local", .rules = {first_size("213 100001")}, .rest = 0},
        bad_reply_case{
            .name = "size_equal_to_local", .rules = {first_size("213 100000")}, .rest = 0},
        bad_reply_case{.name = "size_one_short",
                       .rules = {first_size("213 99999"), says("MDTM", "213 20991231000000")},
                       .rest = 99999}),
    [](const ::testing::TestParamInfo<bad_reply_case> &i) { return std::string(i.param.name); });

} // namespace
} // namespace dorv::test
