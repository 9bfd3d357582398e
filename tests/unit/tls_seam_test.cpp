// The TLS seam and the connection calls over it, against a small TLS peer
// in Python (pyOpenSSL, as pyftpdlib's TLS handler uses) that behaves as a
// script says: the cases real servers show only now and then, made certain.
#include "ftp/ftp.h"
#include "harness/servers.h"
#include "harness/tls_servers.h"
#include "net/net.h"
#include "platform/tls.h"
#include "state/ftpinfo.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace dorv::test {
namespace {

// argv: CERT KEY PORT MODE. Modes:
//   replies  send two replies in one TLS record, then wait for the close
//   drain    read everything up to our TLS close, answer it, close (FIN)
//   abandon  read 1 KiB, send a TLS close, close with the rest unread (RST)
//   many     for every connection, at once: send "220 ready", then as drain
const char *PEER = R"(import socket, sys, threading, time
from OpenSSL import SSL
cert, key, port, mode = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
ctx = SSL.Context(SSL.TLS_SERVER_METHOD)
ctx.use_certificate_file(cert)
ctx.use_privatekey_file(key)
ls = socket.socket()
ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind(("127.0.0.1", port))
ls.listen(1)
print("ready", flush=True)
def drain(c, raw):
    try:
        while c.recv(65536):
            pass
    except SSL.ZeroReturnError:
        pass
    c.shutdown()
    raw.close()
def serve(raw):
    c = SSL.Connection(ctx, raw)
    c.set_accept_state()
    try:
        c.do_handshake()
        c.sendall(b"220 ready\r\n")
        drain(c, raw)
    except SSL.Error:
        raw.close()
if mode == "many":
    ls.listen(16)
    while True:
        raw, _ = ls.accept()
        threading.Thread(target=serve, args=(raw,), daemon=True).start()
raw, _ = ls.accept()
c = SSL.Connection(ctx, raw)
c.set_accept_state()
c.do_handshake()
if mode == "replies":
    c.sendall(b"220 first\r\n230 second\r\n")
    try:
        while c.recv(65536):
            pass
    except SSL.Error:
        pass
elif mode == "drain":
    drain(c, raw)
elif mode == "abandon":
    got = 0
    while got < 1024:
        got += len(c.recv(1024 - got))
    c.shutdown()
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
    time.sleep(0.2)
    raw.close()
)";

constexpr int PORT = 4433;

class TlsSeam : public ::testing::Test {
  protected:
    test_certs certs;
    pid_t peer = -1;
    tls_client *client = nullptr;
    connection conn;

    void start(const char *mode) {
        ASSERT_EQ(certs_make(certs), 0) << certs.error;
        std::string script = certs.dir + "/peer.py";
        ASSERT_EQ(write_file(script, PEER), 0);
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        peer = ::fork();
        ASSERT_NE(peer, -1);
        if (peer == 0) {
            ::dup2(out[1], 1);
            ::execl("/usr/bin/python3", "python3", script.c_str(),
                    cert_path(certs, "good.pem").c_str(), cert_path(certs, "good.key").c_str(),
                    std::to_string(PORT).c_str(), mode, static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        char ready[8] = "";
        ASSERT_GT(::read(out[0], ready, 5), 0) << "the peer did not start";
        ::close(out[0]);
        tls_status st;
        ASSERT_EQ(tls_client_open(&client, cert_path(certs, "ca.pem").c_str(), st), 0) << st.text;
        conn_attach(conn, tcp_connect("127.0.0.1", PORT, 5000));
        ASSERT_EQ(conn_start_tls(conn, client, "127.0.0.1", nullptr, 5000), 0)
            << conn.tls_outcome.text;
        conn_set_send_timeout(conn, 5000);
    }
    void TearDown() override {
        conn_close(conn);
        tls_client_free(client);
        if (peer > 0) {
            ::kill(peer, SIGKILL);
            ::waitpid(peer, nullptr, 0);
        }
        certs_remove(certs);
    }
};

// Two replies decrypted at once, the first five bytes taken: the rest
// counts as readable at once, although the socket holds nothing more, and
// whole replies are read from there on.
TEST_F(TlsSeam, BytesAlreadyDecryptedAreReadableWithoutWaiting) {
    ASSERT_NO_FATAL_FAILURE(start("replies"));
    char head[5];
    ASSERT_EQ(conn_wait_readable(conn, 5000), 1);
    ASSERT_EQ(conn_recv(conn, head, sizeof head), 5);
    EXPECT_EQ(std::string(head, 5), "220 f");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(conn_wait_readable(conn, 3000), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    char buf[256];
    ASSERT_GT(read_reply(conn, buf, sizeof buf, 3000), 0);
    EXPECT_STREQ(buf, "irst\r\n");
    ASSERT_GT(read_reply(conn, buf, sizeof buf, 3000), 0);
    EXPECT_STREQ(buf, "230 second\r\n");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

// The end of a transfer: a server that read everything answers the TLS
// close and ends the connection; one that gave up sends its TLS close as
// well but drops the rest, and that is never taken for the end of the file.
TEST_F(TlsSeam, CloseTellsAReadTransferFromAnAbandonedOne) {
    for (const char *mode : {"drain", "abandon"}) {
        SCOPED_TRACE(mode);
        ASSERT_NO_FATAL_FAILURE(start(mode));
        std::string data = random_bytes(512 * 1024, 3);
        long sent = conn_send(conn, data.data(), data.size());
        // A peer that stops reading may already have cut the sending short.
        if (std::string(mode) == "drain") {
            ASSERT_EQ(sent, static_cast<long>(data.size()));
        }
        int r = sent == -1 ? -1 : tcp_finish_send(conn, 5000);
        EXPECT_EQ(r, std::string(mode) == "drain" ? 0 : -1) << conn.tls_outcome.text;
        TearDown();
        peer = -1;
        client = nullptr;
        conn = connection{};
    }
}

// Each connection keeps the outcome of its own calls: a handshake that
// failed on one is still told after calls that went well on another.
TEST_F(TlsSeam, EachConnectionKeepsTheOutcomeOfItsOwnCalls) {
    ASSERT_NO_FATAL_FAILURE(start("replies"));
    EXPECT_EQ(conn.tls_outcome.kind, TLS_FAIL_NONE);
    int plain = -1, server = -1;
    ASSERT_NO_FATAL_FAILURE(connected_pair(&plain, &server));
    const char hello[] = "220 no TLS here\r\n";
    ASSERT_EQ(::write(server, hello, sizeof hello - 1), static_cast<ssize_t>(sizeof hello - 1));
    ::close(server);
    connection other;
    conn_attach(other, plain);
    ASSERT_EQ(conn_start_tls(other, client, "127.0.0.1", nullptr, 5000), -1);
    EXPECT_EQ(other.tls_outcome.kind, TLS_FAIL_NET);
    std::string why = other.tls_outcome.text;
    EXPECT_EQ(why.rfind("TLS handshake", 0), 0u) << why;

    char buf[256];
    ASSERT_GT(read_reply(conn, buf, sizeof buf, 3000), 0);
    EXPECT_STREQ(buf, "220 first\r\n");
    EXPECT_EQ(conn.tls_outcome.kind, TLS_FAIL_NONE);
    EXPECT_STREQ(conn.tls_outcome.text, "");
    EXPECT_EQ(other.tls_outcome.kind, TLS_FAIL_NET);
    EXPECT_EQ(other.tls_outcome.text, why);
    // A new connection in the same record starts with nothing failed.
    conn_attach(other, NO_SOCKET);
    EXPECT_EQ(other.tls_outcome.kind, TLS_FAIL_NONE);
    EXPECT_STREQ(other.tls_outcome.text, "");
}

// Sessions on threads of their own share the trust settings and the TLS
// sessions kept for resuming: each thread's control connection hands over
// the server's tickets, each data connection takes one, and every transfer
// ends in order with nothing failed on any connection.
TEST_F(TlsSeam, SessionsOnThreadsShareOneClient) {
    ASSERT_NO_FATAL_FAILURE(start("many"));
    constexpr int THREADS = 3, TRANSFERS = 4;
    std::string data = random_bytes(256 * 1024, 7);
    struct tally {
        int ended = 0, resumed = 0;
        std::string failures;
    };
    tally tallies[THREADS];
    auto session = [&](tally &t) {
        connection ctrl;
        conn_attach(ctrl, tcp_connect("127.0.0.1", PORT, 5000));
        if (conn_start_tls(ctrl, client, "127.0.0.1", nullptr, 5000) == -1 ||
            conn_fill(ctrl, 5000) <= 0) {
            t.failures += std::string("control: ") + ctrl.tls_outcome.text + "\n";
            conn_close(ctrl);
            return;
        }
        for (int i = 0; i < TRANSFERS; i++) {
            connection dc;
            conn_attach(dc, tcp_connect("127.0.0.1", PORT, 5000));
            if (conn_start_tls(dc, client, "127.0.0.1", &ctrl, 5000) == -1) {
                t.failures += std::string("handshake: ") + dc.tls_outcome.text + "\n";
                conn_close(dc);
                continue;
            }
            if (tls_resumed(dc.tls)) t.resumed++;
            conn_set_send_timeout(dc, 5000);
            if (conn_send(dc, data.data(), data.size()) == static_cast<long>(data.size()) &&
                tcp_finish_send(dc, 5000) == 0)
                t.ended++;
            else
                t.failures += std::string("transfer: ") + dc.tls_outcome.text + "\n";
            conn_close(dc);
        }
        conn_close(ctrl);
    };
    std::thread threads[THREADS];
    for (int i = 0; i < THREADS; i++)
        threads[i] = std::thread(session, std::ref(tallies[i]));
    for (std::thread &t : threads)
        t.join();
    for (const tally &t : tallies) {
        EXPECT_EQ(t.failures, "");
        EXPECT_EQ(t.ended, TRANSFERS);
        EXPECT_GT(t.resumed, 0) << "no data connection of this thread was resumed";
    }
}

} // namespace
} // namespace dorv::test
