// The socket helpers (src/net/net.cpp), on the loopback of the test's own
// namespace: connecting, listening, accepting, the local address, and the
// wait for the end of a transfer.
#include "harness/netns.h"
#include "net/net.h"
#include "state/ftpinfo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace dorv;

namespace {

TEST(TcpConnect, NothingListeningReportsAndStillReturnsASocket) {
    ftpinfo_reset();
    ftpinfo.debug = 1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    sock_t s = tcp_connect("127.0.0.1", 21, ftpinfo.run->connect_timeout_ms);
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(s, NO_SOCKET);
    EXPECT_EQ(err, "client: could not connect to 127.0.0.1:21: Connection refused\n");
    EXPECT_EQ(out, "");
    sclose(s);
}

TEST(TcpConnect, SilentAddressGivesUpAfterTheConnectTimeout) {
    ftpinfo_reset();
    runinfo.connect_timeout_ms = 300;
    // A listener whose backlog is full leaves further connects unanswered.
    sock_t l = NO_SOCKET;
    int port = 0;
    ASSERT_EQ(tcp_listen(&l, &port), 0);
    std::vector<sock_t> fill;
    auto t0 = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    bool timed_out = false;
    for (int i = 0; i < 8 && !timed_out; i++) {
        fill.push_back(tcp_connect("127.0.0.1", port, ftpinfo.run->connect_timeout_ms));
        timed_out = std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(250);
    }
    std::string err = testing::internal::GetCapturedStderr();
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_TRUE(timed_out);
    EXPECT_NE(err.find("client: could not connect to 127.0.0.1:" + std::to_string(port) +
                       ": Connection timed out"),
              std::string::npos)
        << err;
    EXPECT_LT(ms, 3000);
    for (sock_t s : fill)
        sclose(s);
    sclose(l);
}

TEST(TcpListen, AnyPortIsReportedInHostOrderAndAccepts) {
    ftpinfo_reset();
    ftpinfo.debug = 1;
    sock_t l = NO_SOCKET;
    int port = 0;
    testing::internal::CaptureStdout();
    ASSERT_EQ(tcp_listen(&l, &port), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Server socket ready to accept client connection.\n");
    EXPECT_GT(port, 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&a), &len), 0);
    EXPECT_EQ(ntohs(a.sin_port), port);

    testing::internal::CaptureStdout();
    sock_t c = tcp_connect("127.0.0.1", port, 1000);
    net_addr peer;
    sock_t s = NO_SOCKET;
    ASSERT_EQ(tcp_accept(l, 1000, &peer, &s), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Connection to remote server established.\n"
              "Server socket accepted new connection from requesting client.\n");
    EXPECT_EQ(peer.family, 4);
    EXPECT_EQ(std::vector<int>(peer.ip, peer.ip + 4), (std::vector<int>{127, 0, 0, 1}));
    sclose(s);
    sclose(c);
    sclose(l);
}

// With the only port the namespace hands out taken, tcp_listen says why in
// the system's words and hands back what it met: whether the run ends is
// not the socket layer's to decide.
TEST(TcpListen, NoPortToBindComesBackAsItsKind) {
    ftpinfo_reset();
    test::local_port_range one(40000, 40000);
    if (!one.ok) GTEST_SKIP() << one.why;
    sock_t holder = NO_SOCKET;
    int held = 0;
    ASSERT_EQ(tcp_listen(&holder, &held), 0);
    EXPECT_EQ(held, 40000);
    sock_t l = NO_SOCKET;
    int port = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(tcp_listen(&l, &port), LISTEN_NO_PORT);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("server:can't bind local address: ", 0), 0u) << err;
    EXPECT_EQ(l, NO_SOCKET);
    EXPECT_EQ(ftpinfo.session.end_run, 0);
    sclose(holder);
}

TEST(GetLocalIp, OctetsInDottedQuadOrder) {
    ftpinfo_reset();
    sock_t l = NO_SOCKET;
    int port = 0;
    ASSERT_EQ(tcp_listen(&l, &port), 0); // bound to any local address
    sock_t c = tcp_connect("127.1.2.3", port, 1000);
    net_addr peer;
    sock_t s = NO_SOCKET;
    ASSERT_EQ(tcp_accept(l, 1000, &peer, &s), 0);
    // The accepting side's local address is the one the client dialled.
    unsigned char ip[4] = {};
    ASSERT_EQ(get_local_ip(s, ip), 0);
    EXPECT_EQ(ip[0], 127);
    EXPECT_EQ(ip[1], 1);
    EXPECT_EQ(ip[2], 2);
    EXPECT_EQ(ip[3], 3);
    sclose(s);
    sclose(c);
    sclose(l);
}

// Our end of a fresh loopback connection as a connection record, and the
// peer's end.
void connection_pair(connection &out, sock_t &in) {
    sock_t l = NO_SOCKET;
    int port = 0;
    ASSERT_EQ(tcp_listen(&l, &port), 0);
    conn_attach(out, tcp_connect("127.0.0.1", port, 1000));
    net_addr peer;
    EXPECT_EQ(tcp_accept(l, 1000, &peer, &in), 0);
    sclose(l);
    ASSERT_NE(in, NO_SOCKET);
}

// The end of a transfer: only the server's orderly close proves the bytes
// went through; a reset, or a server that never closes, is a failure.
TEST(TcpFinishSend, OnlyAnOrderlyCloseCounts) {
    enum peer_does { READS_AND_CLOSES, RESETS, STAYS_OPEN };
    struct {
        peer_does peer;
        int expected;
    } cases[] = {{READS_AND_CLOSES, 0}, {RESETS, -1}, {STAYS_OPEN, -1}};
    for (const auto &c : cases) {
        ftpinfo_reset();
        connection out{};
        sock_t in = NO_SOCKET;
        ASSERT_NO_FATAL_FAILURE(connection_pair(out, in));
        ASSERT_EQ(send(out.sock, "data", 4, 0), 4);
        char buf[16];
        if (c.peer == READS_AND_CLOSES) {
            ASSERT_EQ(recv(in, buf, sizeof buf, 0), 4);
            close(in);
        } else if (c.peer == RESETS) {
            close(in); // unread bytes make the close a reset
        }
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(tcp_finish_send(out, 300), c.expected) << c.peer;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
        if (c.peer == STAYS_OPEN) close(in);
        conn_close(out);
    }
}

// A peer that answers the end of our sending with an endless stream: the
// data is always there at once, so only the deadline can end the wait.
TEST(TcpFinishSend, PeerThatNeverStopsSendingEndsAtTheBound) {
    ftpinfo_reset();
    connection out{};
    sock_t in = NO_SOCKET;
    ASSERT_NO_FATAL_FAILURE(connection_pair(out, in));
    std::thread flood([in] {
        static const char junk[65536] = {};
        // Bounded, so a wait that never ends fails by its time, not a hang.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until)
            if (send(in, junk, sizeof junk, MSG_NOSIGNAL) <= 0) break;
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tcp_finish_send(out, 300), -1);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    conn_close(out);
    flood.join();
    close(in);
    EXPECT_GE(ms, 270);
    EXPECT_LT(ms, 600);
}

} // namespace
