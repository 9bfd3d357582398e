#include "net/net.h"

#include "console/console.h"
#include "console/screen.h"
#include "platform/tls.h"
#include "text/text.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace dorv {

// Says which address and port could not be reached; an IPv6 address goes
// in brackets, so that its colons are not taken for the port's.
static void say_not_connected(int family, const char *text, int port) {
    char what[ADDR_TEXT_ROOM + 48];
    if (family == 6)
        std::snprintf(what, sizeof what, "client: could not connect to [%s]:%d", text, port);
    else
        std::snprintf(what, sizeof what, "client: could not connect to %s:%d", text, port);
    // The system's words, read before sock_perror's own calls may change them.
    char reason[256];
    sock_error_text(reason, sizeof reason);
    screen_hide();
    sock_perror(what);
    screen_show();
    keep_error(compose(what, {}, reason).text);
}

sock_t tcp_connect(const char *ip_text, int port, int timeout_ms, bool *refused) {
    net_addr addr;
    addr_from_text(ip_text, &addr); // an address that is no address connects nowhere
    int used;
    return tcp_connect_any(&addr, 1, port, timeout_ms, &used, refused);
}

sock_t tcp_connect_any(const net_addr addrs[], int n, int port, int timeout_ms, int *used,
                       bool *refused) {
    *used = 0;
    char text[ADDR_TEXT_ROOM];
    bool all_refused = true;
    // An address that never answers must leave time for the next ones.
    deadline until = deadline_in(timeout_ms);
    sock_t sock = NO_SOCKET;
    for (int k = 0; k < n; k++) {
        sclose(sock);
        addr_to_text(addrs[k], text);
        if (n > 1) dbg_print("Trying %s\n", text);
        *used = k;
        sock = sock_tcp_for(addrs[k].family);
        // Without a socket the connect fails too, and says so: not refused.
        if (sock == NO_SOCKET) sock_perror("client: can't open stream socket");
        int share = ms_left(until) / (n - k);
        if (sock_connect_to(sock, addrs[k], port, share) == 0) {
            if (refused != nullptr) *refused = false;
            dbg_print("Connection to remote server established.\n");
            return sock;
        }
        all_refused = all_refused && sock_error_refused();
        say_not_connected(addrs[k].family, text, port);
    }
    if (refused != nullptr) *refused = all_refused;
    return sock;
}

int get_local_ip(sock_t sock, unsigned char out[4]) {
    net_addr a;
    if (sock_local_to(sock, &a, nullptr) == -1) return -1;
    std::memcpy(out, a.ip, 4);
    return 0;
}

int get_local_addr(sock_t sock, net_addr *out) {
    return sock_local_to(sock, out, nullptr);
}

int tcp_listen(sock_t *sock, int *port, int family) {
    *sock = sock_tcp_for(family);
    if (*sock == NO_SOCKET) sock_perror("server: can't open new socket");
    if (sock_bind_any_for(*sock, family, *port) == -1) {
        sock_perror("server:can't bind local address");
        close_socket(sock);
        return LISTEN_NO_PORT;
    }
    if (*port == 0 && sock_local_to(*sock, nullptr, port) == -1) {
        close_socket(sock);
        dbg_print("Failed to open server socket.\n");
        return -1;
    }
    sock_listen(*sock, 1);
    dbg_print("Server socket ready to accept client connection.\n");
    return 0;
}

int tcp_accept(sock_t sock, int timeout_ms, net_addr *peer, sock_t *out) {
    *out = NO_SOCKET;
    if (sock_wait_readable(sock, timeout_ms) != 1) {
        dbg_print("No data connection from the server.\n");
        return -1;
    }
    *out = sock_accept_from(sock, peer);
    if (*out == NO_SOCKET) {
        sock_perror("accept error");
        return -1;
    }
    dbg_print("Server socket accepted new connection from requesting client.\n");
    return 0;
}

void close_socket(sock_t *s) {
    sclose(*s);
    *s = NO_SOCKET;
}

// Whether the far end of s is on this host: on loopback, or at the very
// address of our own end.
static bool peer_on_this_host(sock_t s) {
    net_addr here, there;
    if (s == NO_SOCKET || sock_local_to(s, &here, nullptr) == -1 || sock_peer_of(s, &there) == -1)
        return false;
    static const unsigned char V6_LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    bool loopback =
        there.family == 4 ? there.ip[0] == 127 : std::memcmp(there.ip, V6_LOOPBACK, 16) == 0;
    return loopback || same_addr(here, there);
}

void conn_attach(connection &c, sock_t s) {
    conn_close(c);
    c.sock = s;
    c.peer_here = peer_on_this_host(s);
    c.tls_outcome = tls_status{}; // what the last connection's TLS said is no news of this one
}

void conn_close(connection &c) {
    tls_drop(c.tls);
    c.tls = nullptr;
    close_socket(&c.sock);
    c.tls_io_ms = 0;
    c.in_start = c.in_end = 0;
    c.send_ended = false;
    c.peer_here = false;
}

void conn_abort(connection &c) {
    if (c.sock != NO_SOCKET) sock_set_reset_on_close(c.sock);
    conn_close(c);
}

int conn_start_tls(connection &c, tls_client *trust, const char *host, const connection *resume,
                   int timeout_ms) {
    // Bytes that came after the reply that opened TLS were sent in the
    // clear, where anyone on the way could have put them.
    if (c.in_start < c.in_end) {
        say_errf("The server sent plain text where TLS should begin\n");
        return -1;
    }
    if (tls_handshake(trust, c.sock, host, resume ? resume->tls : nullptr, timeout_ms, &c.tls,
                      c.tls_outcome) == -1)
        return -1;
    if (c.tls_io_ms == 0) c.tls_io_ms = timeout_ms;
    return 0;
}

bool conn_open(const connection &c) {
    return c.sock != NO_SOCKET;
}

long conn_send(connection &c, const char *buf, size_t len) {
    if (c.tls) return tls_send(c.tls, buf, len, c.tls_io_ms, c.tls_outcome);
    return sock_send(c.sock, buf, len);
}

// Over TLS a block is read and goes through the session as whole records
// (16 KiB each): a server decrypts record by record, and smaller sends
// would cost it a record each (bench/README.md: larger blocks).
constexpr size_t TLS_FILE_BLOCK = 64 * 1024;

int64_t conn_send_file(connection &c, int fd, int64_t offset, int64_t len, int timeout_ms) {
    // The system may move a file's bytes to the socket itself only when
    // nothing stands between: an encrypted connection needs them through
    // its session.
    if (c.tls == nullptr)
        return c.peer_here ? sock_send_file(c.sock, fd, offset, len, timeout_ms)
                           : sock_send_file_far(c.sock, fd, offset, len, timeout_ms);
    if (offset < 0 || len <= 0) return -1;
    char block[TLS_FILE_BLOCK]; // each session's own, for the call only
    size_t want =
        len < static_cast<int64_t>(sizeof block) ? static_cast<size_t>(len) : sizeof block;
    if (file_seek(fd, offset) == -1) return SEND_FILE_READ_FAILED;
    long got = file_read(fd, block, want);
    if (got < 0) return SEND_FILE_READ_FAILED;
    if (got == 0) return SEND_FILE_END;
    // What did not go within the bound is read again from its offset next
    // time, which is what the session needs to finish a record cut short.
    return tls_send_some(c.tls, block, static_cast<size_t>(got), timeout_ms, c.tls_outcome);
}

int64_t conn_unacked(connection &c) {
    return sock_unacked(c.sock);
}

int conn_wait_readable(connection &c, int timeout_ms) {
    if (c.in_start < c.in_end) return 1;
    // A whole reply may sit decrypted in the TLS layer, the socket empty.
    if (c.tls && tls_pending(c.tls)) return 1;
    return sock_wait_readable(c.sock, timeout_ms);
}

long conn_recv(connection &c, char *buf, size_t len) {
    if (c.in_start < c.in_end) {
        size_t n = c.in_end - c.in_start;
        if (n > len) n = len;
        std::memcpy(buf, c.in + c.in_start, n);
        c.in_start += n;
        return static_cast<long>(n);
    }
    if (c.tls) return tls_recv(c.tls, buf, len, c.tls_io_ms, c.tls_outcome);
    return sock_recv(c.sock, buf, len);
}

long conn_fill(connection &c, int timeout_ms) {
    if (c.in_start < c.in_end) return static_cast<long>(c.in_end - c.in_start);
    long n;
    if (c.tls) {
        // A readable socket may hold part of a record only: the TLS layer
        // waits for the rest itself, within the same bound.
        n = tls_recv(c.tls, c.in, sizeof c.in, timeout_ms, c.tls_outcome);
    } else {
        if (conn_wait_readable(c, timeout_ms) != 1) return -1;
        n = sock_recv(c.sock, c.in, sizeof c.in);
    }
    // Replies to commands written together come one write each from many
    // servers, each held back until the one before is acknowledged: a
    // delayed acknowledgement would cost every group that delay.
    if (n > 0) sock_ack_now(c.sock);
    c.in_start = 0;
    c.in_end = n > 0 ? static_cast<size_t>(n) : 0;
    return n;
}

int conn_set_send_timeout(connection &c, int timeout_ms) {
    c.tls_io_ms = timeout_ms;
    return sock_set_send_timeout(c.sock, timeout_ms);
}

int tcp_end_send(connection &c) {
    if (c.send_ended) return 0;
    if (c.tls || sock_shutdown_send(c.sock) == -1) return -1;
    c.send_ended = true;
    return 0;
}

int tcp_finish_send(connection &c, int timeout_ms) {
    if (c.tls) {
        // The TLS close first, so the server can tell the end of the file
        // from a cut; then its own end, as on a plain connection.
        int r = tls_close(c.tls, timeout_ms, c.tls_outcome);
        c.tls = nullptr;
        if (r == -1) dbg_print("TLS close: %s\n", c.tls_outcome.text);
        return r;
    }
    if (tcp_end_send(c) == -1) return -1;
    // One deadline for the whole wait: a server that sends a byte now and
    // then must not keep it going for ever. Bytes read ahead on a data
    // connection are nothing a server had to say either.
    c.in_start = c.in_end = 0;
    return sock_drain(c.sock, deadline_in(timeout_ms));
}

} // namespace dorv
