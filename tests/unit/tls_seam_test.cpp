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
const char *PEER = R"(import socket, sys, time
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
    try:
        while c.recv(65536):
            pass
    except SSL.ZeroReturnError:
        pass
    c.shutdown()
    raw.close()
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

} // namespace
} // namespace dorv::test
