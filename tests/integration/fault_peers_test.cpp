// Silent, slow and lying peers, driven in this process through
// upload_file() with every timeout set short: each attempt must end within
// its bound (measured), the run must go on as the retry rules say, and
// whatever a reply holds, no byte may be sent from a wrong offset.
#include "ftp/ftp.h"
#include "harness/script_server.h"
#include "harness/servers.h"
#include "main/ftpinfo.h"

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

constexpr int BOUND_MS = 400;  // reply, connect and data-stall timeouts in these cases
constexpr int MARGIN_MS = 300; // scheduling and the server's own small delays

struct local_file {
    std::string dir, path, bytes;
};

void make_file(local_file &f, size_t size) {
    f.dir = make_temp_dir("dorv-peer-");
    ASSERT_FALSE(f.dir.empty());
    f.path = f.dir + "/f.bin";
    f.bytes = random_bytes(size, 3);
    ASSERT_EQ(write_file(f.path, f.bytes), 0);
}

// One upload_file() call with short bounds; its result and wall time.
int upload(const local_file &f, bool passive, int attempts, double &ms) {
    ftpinfo_reset();
    set_field(ftpinfo.user, "anna");
    set_field(ftpinfo.pass, "pw");
    set_field(ftpinfo.server_ip, "127.0.0.1");
    set_field(ftpinfo.local_file, f.path);
    set_field(ftpinfo.remote_file, "f.bin");
    set_field(ftpinfo.remote_base, "in/");
    set_field(ftpinfo.remote_dir, "in/");
    ftpinfo.local_size = static_cast<int64_t>(f.bytes.size());
    ftpinfo.passive = passive ? 1 : 0;
    ftpinfo.wait_min = 0;
    ftpinfo.retries = ftpinfo.retries_left = attempts;
    ftpinfo.reply_timeout_ms = BOUND_MS;
    ftpinfo.connect_timeout_ms = BOUND_MS;
    ftpinfo.data_stall_timeout_ms = BOUND_MS;
    ftpinfo.extra_reply_ms = BOUND_MS / 2;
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

void figure(const char *what, double ms, int bound_ms) {
    std::printf("[ figures ] %s: %.0f ms against a bound of %d ms\n", what, ms, bound_ms);
}

// --- silent and slow peers --------------------------------------------------

// A server whose port accepts (the kernel completes the handshake) but
// that never says a word: greeting, USER and QUIT each wait their bound.
TEST(SilentPeer, NeverAnswers) {
    local_file f;
    make_file(f, 1000);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_NE(fd, -1);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(21);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    double longest = 0;
    for (int attempt = 0; attempt < 2; attempt++) {
        double ms;
        EXPECT_EQ(upload(f, true, 1, ms), -1);
        EXPECT_EQ(ftpinfo.done, 0);
        // Three waits: the greeting, the reply to USER, the reply to QUIT.
        EXPECT_GE(ms, 3 * BOUND_MS - 30);
        EXPECT_LE(ms, 3 * BOUND_MS + MARGIN_MS);
        longest = std::max(longest, ms / 3);
    }
    figure("silent server, longest single wait", longest, BOUND_MS);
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
    EXPECT_GE(ms, BOUND_MS - 30);
    EXPECT_LE(ms, BOUND_MS + MARGIN_MS) << script_dialog(s);
    ASSERT_FALSE(s.conns.empty());
    EXPECT_EQ(s.conns[0].lines.back(), "ABOR") << script_dialog(s);
    figure("server that stops reading data, whole attempt", ms, BOUND_MS);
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
    EXPECT_GE(ms, BOUND_MS - 30);
    EXPECT_LE(ms, BOUND_MS + MARGIN_MS) << script_dialog(s);
    figure("active server that never connects, whole attempt", ms, BOUND_MS);
    remove_tree(f.dir);
}

// Every reply one byte at a time. A reply is what one read returns, so the
// conversation falls out of step and login fails; what matters is that
// each attempt ends at once (no read waits out a bound) and the attempts
// stop where the count says.
TEST(SlowPeer, OneByteAtATime) {
    local_file f;
    make_file(f, 1000);
    script_server s;
    for (const char *cmd :
         {"USER", "PASS", "SYST", "TYPE", "REST", "CWD", "SIZE", "PASV", "STOR", "ABOR", "QUIT"}) {
        script_rule r;
        r.cmd = cmd;
        for (size_t i = 1; i < 40; i++)
            r.split_at.push_back(i);
        r.pause_ms = 5;
        s.rules.push_back(r);
    }
    ASSERT_EQ(script_start(s), 0) << s.error;
    double ms;
    int result = upload(f, true, 3, ms);
    script_stop(s);
    EXPECT_EQ(s.conns.size(), 3u) << script_dialog(s);
    EXPECT_EQ(result, -1);
    expect_right_offsets(s, f.bytes);
    // Each attempt reads at most a few replies, each ready within a pause.
    EXPECT_LE(ms, 3 * (BOUND_MS + MARGIN_MS)) << script_dialog(s);
    figure("byte-at-a-time server, three attempts", ms, 3 * 3 * BOUND_MS);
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
    EXPECT_LE(ms, 2 * (3 * BOUND_MS + MARGIN_MS)) << script_dialog(s);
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
        bad_reply_case{"nul_in_user_reply",
                       {says("USER", std::string("331 ok\0hidden\r\n", 15), true)}},
        bad_reply_case{"nul_in_stor_reply", {says("STOR", std::string("150\0go\r\n", 8), true)}},
        bad_reply_case{"nul_in_size_reply",
                       {says("SIZE",
                             std::string("213 \0"
                                         "99\r\n",
                                         9),
                             true)},
                       true,
                       true,
                       0},
        // Long replies: 4095 bytes are one reply; one byte more falls into
        // the next read and the login goes out of step.
        bad_reply_case{"user_reply_4095", {says("USER", long_reply("331", 4095))}},
        bad_reply_case{"user_reply_4096", {says("USER", long_reply("331", 4096))}, true, false},
        bad_reply_case{"user_reply_5000", {says("USER", long_reply("331", 5000))}, true, false},
        // 227 without a usable port: the passive way fails, active takes over.
        bad_reply_case{"pasv_missing_fields",
                       {says("PASV", "227 Entering Passive Mode (127,0,0,1)")},
                       true,
                       true,
                       0,
                       0},
        bad_reply_case{"pasv_negative",
                       {says("PASV", "227 Entering Passive Mode (127,0,0,1,-1,-1)")},
                       true,
                       true,
                       0,
                       0},
        bad_reply_case{
            "pasv_huge",
            {says("PASV", "227 Entering Passive Mode (127,0,0,1,99999999999,99999999999)")},
            true,
            true,
            0,
            0},
        bad_reply_case{"pasv_not_numbers",
                       {says("PASV", "227 Entering Passive Mode (a,b,c,d,e,f)")},
                       true,
                       true,
                       0,
                       0},
        bad_reply_case{"pasv_empty", {says("PASV", "227")}, true, true, 0, 0},
        bad_reply_case{
            "pasv_5000_bytes", {says("PASV", long_reply("227", 5000) + " (%PASV%)")}, true, false},
        // A 227 naming a third party: the data goes to the server's address
        // with the port given, never to the address named.
        bad_reply_case{"pasv_third_party_real_port",
                       {says("PASV", "227 Entering Passive Mode (127,0,0,2,%PASVPORT%)")},
                       true,
                       true,
                       0,
                       1,
                       true},
        bad_reply_case{"pasv_third_party_listening",
                       {says("PASV", pasv_of(THIRD_PORT))},
                       true,
                       true,
                       0,
                       0,
                       true},
        // Active mode: a connection from another address is turned away.
        bad_reply_case{
            "active_wrong_source", {active_stor(ACTIVE_WRONG_SOURCE)}, false, true, 0, 1},
        bad_reply_case{
            "active_wrong_then_right", {active_stor(ACTIVE_WRONG_THEN_RIGHT)}, false, true, 0, 0},
        // SIZE: only a usable offset below the local size restarts there.
        bad_reply_case{"size_negative", {says("SIZE", "213 -5")}, true, true, 0},
        bad_reply_case{"size_huge", {says("SIZE", "213 99999999999999999999")}, true, true, 0},
        bad_reply_case{"size_hex", {says("SIZE", "213 0x10")}, true, true, 16},
        bad_reply_case{"size_octal", {says("SIZE", "213 010")}, true, true, 8},
        bad_reply_case{"size_garbage", {says("SIZE", "213 abc")}, true, true, 0},
        bad_reply_case{"size_empty", {says("SIZE", "213")}, true, true, 0},
        bad_reply_case{"size_larger_than_local", {says("SIZE", "213 100001")}, true, true, 0},
        bad_reply_case{"size_equal_to_local", {says("SIZE", "213 100000")}, true, true, 0},
        bad_reply_case{"size_one_short", {says("SIZE", "213 99999")}, true, true, 99999}),
    [](const ::testing::TestParamInfo<bad_reply_case> &i) { return std::string(i.param.name); });

} // namespace
} // namespace dorv::test
