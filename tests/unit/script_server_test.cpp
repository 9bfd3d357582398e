// The scripted FTP server, driven by a tiny raw-socket client so that its
// behaviour is pinned down without dorv: its transcripts, rules and faults,
// and its copies of uploaded files (what SIZE answers and what it holds after
// each STOR must be what a real server's disk would).
#include "harness/script_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace dorv::test {
namespace {

constexpr int WAIT_MS = 5000;

sockaddr_in addr_of(const char *ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

int dial(const char *ip, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = addr_of(ip, port);
    if (fd != -1 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
    if (fd != -1) ::close(fd);
    return -1;
}

// One recv, as the client under test does it: "" on close, "(timeout)" when
// nothing came within ms.
std::string recv_once(int fd, int ms = WAIT_MS) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return "(timeout)";
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Reads until a full reply line (ends in CR LF) or the peer closes.
std::string recv_line(int fd) {
    std::string got;
    while (got.size() < 2 || got.compare(got.size() - 2, 2, "\r\n") != 0) {
        std::string part = recv_once(fd);
        if (part.empty() || part == "(timeout)") return got + part;
        got += part;
    }
    return got;
}

std::string ask(int fd, const std::string &line) {
    std::string l = line + "\r\n";
    if (::send(fd, l.data(), l.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(l.size())) return "";
    return recv_line(fd);
}

// The port of a "227 ... (h1,h2,h3,h4,p1,p2)" reply; -1 when there is none.
int pasv_port(const std::string &reply) {
    int h[4], p1, p2;
    size_t open = reply.find('(');
    if (open == std::string::npos || std::sscanf(reply.c_str() + open, "(%d,%d,%d,%d,%d,%d)", &h[0],
                                                 &h[1], &h[2], &h[3], &p1, &p2) != 6)
        return -1;
    return p1 * 256 + p2;
}

void send_all(int fd, const std::string &bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

// Past the scripted server's greeting, a passive data connection d and a
// STOR f that the server has answered; c is the control connection.
void start_passive_stor(int &c, int &d) {
    c = dial("127.0.0.1", 21);
    ASSERT_NE(c, -1);
    recv_line(c);
    int port = pasv_port(ask(c, "PASV"));
    ASSERT_GT(port, 0);
    d = dial("127.0.0.1", port);
    ASSERT_NE(d, -1);
    EXPECT_EQ(ask(c, "STOR f"), "150 go\r\n");
}

// One reply line without its CR LF; "" on close or timeout.
std::string line_of(int fd) {
    std::string got = recv_line(fd);
    if (got.size() < 2 || got.compare(got.size() - 2, 2, "\r\n") != 0) return "";
    return got.substr(0, got.size() - 2);
}

std::string ask_line(int fd, const std::string &line) {
    std::string l = line + "\r\n";
    if (::send(fd, l.data(), l.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(l.size())) return "";
    return line_of(fd);
}

// A whole passive upload by hand: defaults only, every line recorded.
TEST(ScriptServer, DefaultPassiveUploadTranscript) {
    script_server s;
    ASSERT_EQ(script_start(s), 0) << s.error;
    int c = dial("127.0.0.1", 21);
    ASSERT_NE(c, -1);
    EXPECT_EQ(recv_line(c), "220 dorv scripted server\r\n");
    EXPECT_EQ(ask(c, "USER anna"), "331 ok\r\n");
    EXPECT_EQ(ask(c, "PASS secret"), "230 ok\r\n");
    EXPECT_EQ(ask(c, "REST 7"), "350 ok\r\n");
    std::string pasv = ask(c, "PASV");
    int port = pasv_port(pasv);
    ASSERT_GT(port, 0) << pasv;
    EXPECT_EQ(pasv.rfind("227 Entering Passive Mode (127,0,0,1,", 0), 0u) << pasv;
    int d = dial("127.0.0.1", port);
    ASSERT_NE(d, -1);
    EXPECT_EQ(ask(c, "STOR f.bin"), "150 go\r\n");
    std::string payload(100000, '\0');
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = static_cast<char>(i * 7);
    send_all(d, payload);
    ::close(d);
    EXPECT_EQ(recv_line(c), "226 done\r\n");
    EXPECT_EQ(ask(c, "XYZ 1"), "500 unknown command\r\n");
    EXPECT_EQ(ask(c, "QUIT"), "221 bye\r\n");
    EXPECT_EQ(recv_once(c), ""); // QUIT closes
    ::close(c);
    EXPECT_EQ(script_wait(s, 1, WAIT_MS), 0);
    script_stop(s);

    ASSERT_EQ(s.conns.size(), 1u);
    EXPECT_EQ(s.conns[0].lines, (std::vector<std::string>{"USER anna", "PASS secret", "REST 7",
                                                          "PASV", "STOR f.bin", "XYZ 1", "QUIT"}))
        << script_dialog(s);
    ASSERT_EQ(s.uploads.size(), 1u);
    const script_upload &u = s.uploads[0];
    EXPECT_EQ(u.conn, 1);
    EXPECT_EQ(u.name, "f.bin");
    EXPECT_EQ(u.rest, 7);
    EXPECT_TRUE(u.passive);
    EXPECT_TRUE(u.connected);
    EXPECT_TRUE(u.eof);
    EXPECT_TRUE(u.bytes == payload) << u.bytes.size() << " bytes";
}

// Overrides by connection and by occurrence, and the transcript's framing.
TEST(ScriptServer, OverridesPerConnectionAndOccurrence) {
    script_server s;
    s.rules = {{.cmd = "pass", .conn = 1, .reply = "530 no"},
               {.cmd = "REST", .reply = "502 never"},
               {.cmd = "REST", .conn = 2, .nth = 2, .reply = "500 second"},
               {.cmd = "REST", .nth = 1, .reply = "350 first"},
               {.cmd = GREETING, .conn = 2, .reply = "220 again"}};
    ASSERT_EQ(script_start(s), 0) << s.error;

    int c1 = dial("127.0.0.1", 21);
    ASSERT_NE(c1, -1);
    EXPECT_EQ(recv_line(c1), "220 dorv scripted server\r\n");
    EXPECT_EQ(ask(c1, "PASS x"), "530 no\r\n");
    EXPECT_EQ(ask(c1, "REST 1"), "350 first\r\n");
    EXPECT_EQ(ask(c1, "REST 2"), "502 never\r\n");
    send_all(c1, "NOOP\n"); // bare LF is kept in the transcript
    EXPECT_EQ(recv_line(c1), "200 ok\r\n");
    send_all(c1, "USER tail"); // no line end at all before the close
    ::close(c1);
    ASSERT_EQ(script_wait(s, 1, WAIT_MS), 0);

    int c2 = dial("127.0.0.1", 21);
    ASSERT_NE(c2, -1);
    EXPECT_EQ(recv_line(c2), "220 again\r\n");
    EXPECT_EQ(ask(c2, "PASS x"), "230 ok\r\n");
    EXPECT_EQ(ask(c2, "REST 1"), "350 first\r\n");
    EXPECT_EQ(ask(c2, "REST 2"), "500 second\r\n");
    EXPECT_EQ(ask(c2, "REST 3"), "502 never\r\n");
    ::close(c2);
    ASSERT_EQ(script_wait(s, 2, WAIT_MS), 0);
    EXPECT_EQ(script_conn_count(s), 2);
    script_stop(s);

    ASSERT_EQ(s.conns.size(), 2u);
    EXPECT_EQ(s.conns[0].lines,
              (std::vector<std::string>{"PASS x", "REST 1", "REST 2", "NOOP\n", "USER tail"}));
    EXPECT_EQ(s.conns[1].lines, (std::vector<std::string>{"PASS x", "REST 1", "REST 2", "REST 3"}));
    EXPECT_TRUE(s.conns[0].client_closed);
}

// Faults on the control connection, each seen from the client's side.
TEST(ScriptServer, ControlFaults) {
    std::string raw("213 \0\x01", 6);
    raw += std::string(5000, 'z');
    script_server s;
    s.rules = {
        {.cmd = GREETING, .reply = "220-one\r\n220 two", .split_at = {9}, .pause_ms = 600},
        {.cmd = "USER", .reply = "331 late", .delay_ms = 300},
        {.cmd = "PASS", .action = REPLY_SILENT},
        {.cmd = "SIZE", .reply = raw, .raw = true},
        {.cmd = "SYST", .action = REPLY_THEN_CLOSE},
        {.cmd = "CWD", .conn = 2, .action = REPLY_CLOSE},
    };
    ASSERT_EQ(script_start(s), 0) << s.error;

    int c = dial("127.0.0.1", 21);
    ASSERT_NE(c, -1);
    EXPECT_EQ(recv_once(c), "220-one\r\n"); // the first piece alone...
    EXPECT_EQ(recv_once(c), "220 two\r\n"); // ...then the rest
    send_all(c, "USER a\r\n");
    EXPECT_EQ(recv_once(c, 100), "(timeout)"); // delayed
    EXPECT_EQ(recv_once(c), "331 late\r\n");
    send_all(c, "PASS b\r\n");
    EXPECT_EQ(recv_once(c, 500), "(timeout)"); // silent, still open:
    std::string got;
    send_all(c, "SIZE f\r\n");
    while (got.size() < raw.size()) {
        std::string part = recv_once(c);
        if (part.empty() || part == "(timeout)") break;
        got += part;
    }
    EXPECT_TRUE(got == raw) << got.size() << " bytes";
    EXPECT_EQ(ask(c, "SYST"), "215 UNIX Type: L8\r\n");
    EXPECT_EQ(recv_once(c), ""); // closed after answering
    ::close(c);

    c = dial("127.0.0.1", 21);
    ASSERT_NE(c, -1);
    EXPECT_EQ(recv_line(c), "220-one\r\n");
    EXPECT_EQ(recv_line(c), "220 two\r\n");
    EXPECT_EQ(ask(c, "CWD x"), ""); // closed instead of answering
    ::close(c);
    ASSERT_EQ(script_wait(s, 2, WAIT_MS), 0);
    script_stop(s);
    ASSERT_EQ(s.conns.size(), 2u);
    EXPECT_EQ(s.conns[0].lines, (std::vector<std::string>{"USER a", "PASS b", "SIZE f", "SYST"}));
    EXPECT_EQ(s.conns[1].lines, (std::vector<std::string>{"CWD x"}));
}

// The server cuts the data connection after exactly N bytes.
TEST(ScriptServer, DataClosedAfterBytes) {
    script_server s;
    s.rules = {
        {.cmd = "STOR", .final_reply = "426 cut", .data = DATA_CLOSE_AFTER, .close_after = 3000}};
    ASSERT_EQ(script_start(s), 0) << s.error;
    int c = -1, d = -1;
    ASSERT_NO_FATAL_FAILURE(start_passive_stor(c, d));
    send_all(d, std::string(10000, 'q'));
    EXPECT_EQ(recv_line(c), "426 cut\r\n");
    ::close(d);
    ::close(c);
    script_stop(s);
    ASSERT_EQ(s.uploads.size(), 1u);
    EXPECT_EQ(s.uploads[0].bytes, std::string(3000, 'q'));
    EXPECT_FALSE(s.uploads[0].eof);
}

// Without keep_bytes only the count and the digest are kept. The digest
// does not depend on how the stream was cut, and tells apart streams that
// differ in one byte, in order, or by a zero byte at the end.
TEST(ScriptServer, DigestInsteadOfBytes) {
    std::string base;
    for (int i = 0; i < 1000; i++)
        base += static_cast<char>(i * 7 + i / 13);
    uint64_t whole = digest_of(base);
    for (size_t piece : {1, 3, 7, 8, 9, 64, 999}) {
        data_digest d;
        for (size_t at = 0; at < base.size(); at += piece)
            digest_add(d, base.data() + at, std::min(piece, base.size() - at));
        EXPECT_EQ(digest_value(d), whole) << piece;
        EXPECT_EQ(d.count, base.size());
    }
    std::string one_byte = base, swapped = base;
    one_byte[500] ^= 1;
    std::swap(swapped[8], swapped[16]);
    for (const std::string &other : {one_byte, swapped, base + '\0', base.substr(0, 999),
                                     std::string(8, '\0'), std::string()}) {
        EXPECT_NE(digest_of(other), whole);
    }
    EXPECT_NE(digest_of(std::string(8, '\0')), digest_of(std::string(16, '\0')));

    script_server s;
    s.keep_bytes = false;
    ASSERT_EQ(script_start(s), 0) << s.error;
    int c = -1, d = -1;
    ASSERT_NO_FATAL_FAILURE(start_passive_stor(c, d));
    send_all(d, base);
    ::close(d);
    EXPECT_EQ(recv_line(c), "226 done\r\n");
    ::close(c);
    script_stop(s);
    ASSERT_EQ(s.uploads.size(), 1u);
    EXPECT_EQ(s.uploads[0].bytes, "");
    EXPECT_EQ(s.uploads[0].received, base.size());
    EXPECT_EQ(digest_value(s.uploads[0].digest), whole);
    EXPECT_TRUE(s.uploads[0].eof);
}

// Active mode: the server parses PORT and connects back, first from a
// third party's address when told to.
TEST(ScriptServer, ActiveWrongSourceThenRight) {
    script_server s;
    s.rules = {{.cmd = "STOR", .active = ACTIVE_WRONG_THEN_RIGHT}};
    ASSERT_EQ(script_start(s), 0) << s.error;
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = addr_of("127.0.0.1", 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l, 4), 0);
    ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr *>(&a), &len), 0);
    int port = ntohs(a.sin_port);

    int c = dial("127.0.0.1", 21);
    ASSERT_NE(c, -1);
    recv_line(c);
    EXPECT_EQ(ask(c, "PORT 127,0,0,1"), "501 bad PORT argument\r\n");
    EXPECT_EQ(
        ask(c, "PORT 127,0,0,1," + std::to_string(port / 256) + "," + std::to_string(port % 256)),
        "200 ok\r\n");
    EXPECT_EQ(ask(c, "STOR f"), "150 go\r\n");
    std::vector<std::string> peers;
    int data = -1;
    for (int i = 0; i < 2; i++) {
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        pollfd p{l, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, WAIT_MS), 1);
        int fd = ::accept(l, reinterpret_cast<sockaddr *>(&peer), &plen);
        ASSERT_NE(fd, -1);
        char ip[INET_ADDRSTRLEN];
        peers.push_back(::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip));
        if (i == 0)
            ::close(fd); // the stranger
        else
            data = fd;
    }
    EXPECT_EQ(peers, (std::vector<std::string>{"127.0.0.2", "127.0.0.1"}));
    send_all(data, "hello");
    ::close(data);
    EXPECT_EQ(recv_line(c), "226 done\r\n");
    ::close(c);
    ::close(l);
    script_stop(s);
    ASSERT_EQ(s.conns.size(), 1u);
    EXPECT_EQ(s.conns[0].port_ip, "127.0.0.1");
    EXPECT_EQ(s.conns[0].port_port, port);
    ASSERT_EQ(s.uploads.size(), 1u);
    EXPECT_FALSE(s.uploads[0].passive);
    EXPECT_EQ(s.uploads[0].bytes, "hello");
    EXPECT_TRUE(s.uploads[0].stray_closed);
    EXPECT_EQ(s.uploads[0].stray_bytes, "");
}

// stop() ends a server whose client never goes away, mid data phase.
TEST(ScriptServer, StopEndsStuckSessions) {
    script_server s;
    s.grace_ms = 100;
    s.rules = {{.cmd = "STOR", .data = DATA_NO_READ}};
    ASSERT_EQ(script_start(s), 0) << s.error;
    int c = -1, d = -1;
    ASSERT_NO_FATAL_FAILURE(start_passive_stor(c, d));
    // Never read: the client's window fills and a timed send stops short.
    timeval tv{0, 300000};
    ::setsockopt(d, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string chunk(1 << 20, 'x');
    ssize_t sent = 0, n = 0;
    for (int i = 0; i < 64 && (n = ::send(d, chunk.data(), chunk.size(), MSG_NOSIGNAL)) > 0; i++)
        sent += n;
    EXPECT_LT(sent, 64 * static_cast<ssize_t>(chunk.size()));
    EXPECT_EQ(script_wait(s, 1, 200), -1); // still in the data phase
    auto t0 = std::chrono::steady_clock::now();
    script_stop(s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    ASSERT_EQ(s.uploads.size(), 1u);
    EXPECT_EQ(s.uploads[0].bytes, "");
    EXPECT_EQ(recv_once(c), ""); // the control connection was closed
    ::close(d);
    ::close(c);
}

// Logs in, sends each command of before (a "PASV" also opens its data
// connection), then STOR name with payload; the replies in order, the
// final reply last.
std::vector<std::string> session(const std::vector<std::string> &before, const std::string &name,
                                 const std::string &payload) {
    std::vector<std::string> replies;
    int c = dial("127.0.0.1", 21);
    if (c == -1) return {"(no connection)"};
    line_of(c);
    ask_line(c, "USER a");
    ask_line(c, "PASS b");
    int data = -1;
    for (const auto &cmd : before) {
        std::string reply = ask_line(c, cmd);
        replies.push_back(reply);
        if (cmd == "PASV" && pasv_port(reply) > 0) data = dial("127.0.0.1", pasv_port(reply));
    }
    if (!name.empty()) {
        replies.push_back(ask_line(c, "STOR " + name));
        if (data != -1) {
            ::send(data, payload.data(), payload.size(), MSG_NOSIGNAL);
            ::close(data);
            replies.push_back(line_of(c));
        }
    }
    ask_line(c, "QUIT");
    ::close(c);
    return replies;
}

TEST(ScriptServerFiles, SizeAnswersWhatTheServerHoldsInEachDirectory) {
    script_server s;
    s.files = {{"/in/f.bin", "0123456789"}};
    ASSERT_EQ(script_start(s), 0) << s.error;
    EXPECT_EQ(
        session({"SIZE f.bin", "SIZE /in/f.bin", "CWD in/", "SIZE f.bin", "SIZE g.bin",
                 "CWD ../out/./x/..", "SIZE f.bin", "CWD /in", "SIZE f.bin"},
                "", ""),
        (std::vector<std::string>{"550 not found", "213 10", "250 ok", "213 10", "550 not found",
                                  "250 ok", "550 not found", "250 ok", "213 10"}));
    // A refused CWD leads nowhere; a scripted SIZE still wins.
    script_stop(s);
    s.rules = {{.cmd = "CWD", .nth = 1, .reply = "550 no"},
               {.cmd = "SIZE", .nth = 2, .reply = "213 77"}};
    ASSERT_EQ(script_start(s), 0) << s.error;
    EXPECT_EQ(session({"CWD in", "SIZE in/f.bin", "SIZE in/f.bin"}, "", ""),
              (std::vector<std::string>{"550 no", "213 10", "213 77"}));
    script_stop(s);
}

// The same conversation under each way of treating a marker; the marker is
// either right before STOR or has PASV between it and STOR.
TEST(ScriptServerFiles, RestartMarkerHandling) {
    struct {
        rest_handling rest;
        bool marker_first; // REST before PASV
        long long written_at;
        const char *copy;
    } cases[] = {
        {REST_KEPT, true, 4, "0123abc789"}, {REST_KEPT, false, 4, "0123abc789"},
        {REST_DROPPED, true, 0, "abc"},     {REST_DROPPED, false, 4, "0123abc789"},
        {REST_IGNORED, true, 0, "abc"},     {REST_IGNORED, false, 0, "abc"},
    };
    for (const auto &c : cases) {
        script_server s;
        s.rest = c.rest;
        s.files = {{"/f.bin", "0123456789"}};
        ASSERT_EQ(script_start(s), 0) << s.error;
        std::vector<std::string> before = c.marker_first
                                              ? std::vector<std::string>{"REST 4", "PASV"}
                                              : std::vector<std::string>{"PASV", "REST 4"};
        std::vector<std::string> replies = session(before, "f.bin", "abc");
        script_stop(s);
        std::string label =
            std::to_string(c.rest) + (c.marker_first ? " REST first" : " PASV first");
        ASSERT_EQ(replies.size(), 4u) << label << script_dialog(s);
        EXPECT_EQ(replies[2], "150 go") << label;
        EXPECT_EQ(replies[3], "226 done") << label;
        ASSERT_EQ(s.uploads.size(), 1u) << label;
        EXPECT_EQ(s.uploads[0].path, "/f.bin");
        EXPECT_EQ(s.uploads[0].rest, c.written_at) << label;
        EXPECT_EQ(s.files["/f.bin"], c.copy) << label;
    }
}

// A marker past the end leaves a gap of zeros; a server that keeps fewer
// bytes than it received still says 226; an upload that never got its data
// connection changes nothing.
TEST(ScriptServerFiles, CopiesAfterGapsShortWritesAndNoData) {
    script_server s;
    s.files = {{"/g.bin", "xy"}};
    s.rules = {{.cmd = "STOR", .conn = 2, .stored_at_most = 2}};
    s.data_wait_ms = 300;
    ASSERT_EQ(script_start(s), 0) << s.error;
    EXPECT_EQ(session({"REST 4", "PASV"}, "g.bin", "abc").back(), "226 done");
    script_wait(s, 1, WAIT_MS);
    EXPECT_EQ(session({"PASV"}, "h.bin", "abcdef").back(), "226 done");
    script_wait(s, 2, WAIT_MS);
    EXPECT_EQ(session({}, "g.bin", "zzz").back(), "425 Use PASV or PORT first");
    script_wait(s, 3, WAIT_MS);
    EXPECT_EQ(session({"SIZE g.bin", "SIZE h.bin"}, "", ""),
              (std::vector<std::string>{"213 7", "213 2"}));
    script_stop(s);
    EXPECT_EQ(s.files["/g.bin"], std::string("xy\0\0abc", 7));
    EXPECT_EQ(s.files["/h.bin"], "ab");
}

} // namespace
} // namespace dorv::test
