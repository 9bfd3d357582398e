// The scripted server's copies of uploaded files and its ways with restart
// markers, driven by a raw-socket client: what SIZE answers and what the
// server holds after each STOR must be what a real server's disk would.
#include "harness/script_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace dorv::test {
namespace {

constexpr int WAIT_MS = 5000;

int dial(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd != -1 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
    if (fd != -1) ::close(fd);
    return -1;
}

// One reply line (the server sends each in one piece), "" on close or timeout.
std::string line_of(int fd) {
    std::string got;
    while (got.size() < 2 || got.compare(got.size() - 2, 2, "\r\n") != 0) {
        pollfd p{fd, POLLIN, 0};
        char buf[1024];
        if (::poll(&p, 1, WAIT_MS) != 1) return "";
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return "";
        got.append(buf, static_cast<size_t>(n));
    }
    return got.substr(0, got.size() - 2);
}

std::string ask(int fd, const std::string &line) {
    std::string l = line + "\r\n";
    if (::send(fd, l.data(), l.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(l.size())) return "";
    return line_of(fd);
}

// Logs in, sends each command of before (a "PASV" also opens its data
// connection), then STOR name with payload; the replies in order, the
// final reply last.
std::vector<std::string> session(const std::vector<std::string> &before, const std::string &name,
                                 const std::string &payload) {
    std::vector<std::string> replies;
    int c = dial(21);
    if (c == -1) return {"(no connection)"};
    line_of(c);
    ask(c, "USER a");
    ask(c, "PASS b");
    int data = -1;
    for (const auto &cmd : before) {
        std::string reply = ask(c, cmd);
        replies.push_back(reply);
        int h[4], p1, p2;
        size_t open = reply.find('(');
        if (cmd == "PASV" && open != std::string::npos &&
            std::sscanf(reply.c_str() + open, "(%d,%d,%d,%d,%d,%d)", &h[0], &h[1], &h[2], &h[3],
                        &p1, &p2) == 6)
            data = dial(p1 * 256 + p2);
    }
    if (!name.empty()) {
        replies.push_back(ask(c, "STOR " + name));
        if (data != -1) {
            ::send(data, payload.data(), payload.size(), MSG_NOSIGNAL);
            ::close(data);
            replies.push_back(line_of(c));
        }
    }
    ask(c, "QUIT");
    ::close(c);
    return replies;
}

TEST(HarnessFiles, SizeAnswersWhatTheServerHoldsInEachDirectory) {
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
TEST(HarnessFiles, RestartMarkerHandling) {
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
TEST(HarnessFiles, CopiesAfterGapsShortWritesAndNoData) {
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
