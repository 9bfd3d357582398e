// Socket helpers: connect, local address, listen, accept, and sending and
// receiving on a connection. They report the cause of a failure and never
// end the run; every bound they keep is given by the caller.
#pragma once

#include "platform/platform.h"
#include "platform/tls.h"
#include "state/connection.h"

#include <cstddef>
#include <cstdint>

namespace dorv {

// Connects to ip_text:port within timeout_ms. The socket is returned even
// when the connection failed: the caller notices later. With refused
// given, it tells whether the server refused the connection.
sock_t tcp_connect(const char *ip_text, int port, int timeout_ms, bool *refused = nullptr);
// Connects to the first of addrs[0..n) that answers, in order, all within
// timeout_ms; *used says which one. With more than one address each has
// its share of the bound, and the trace names each one tried. As with
// tcp_connect, a socket is returned even when none answered; refused, when
// given, tells whether every address tried refused the connection.
sock_t tcp_connect_any(const net_addr addrs[], int n, int port, int timeout_ms, int *used,
                       bool *refused = nullptr);
// The local IPv4 address of a socket, first octet first; 0 or -1.
int get_local_ip(sock_t sock, unsigned char out[4]);
// The local address of a socket of either family; 0 or -1.
int get_local_addr(sock_t sock, net_addr *out);
// What tcp_listen returns when the port cannot be bound (the cause
// written): with no port of our own the server has no way to connect to
// us, on this attempt or any later one. Whether the run goes on is the
// caller's to decide.
constexpr int LISTEN_NO_PORT = -2;
// Opens a listening socket on port (0: any free port, stored back); 0, -1,
// or LISTEN_NO_PORT. family 6 listens on the local IPv6 addresses.
int tcp_listen(sock_t *sock, int *port, int family = 4);
// Waits within timeout_ms for one connection and accepts it into *out,
// with the connecting side's address (of either family) in peer; 0, or -1
// when none came in time or accept failed (the cause written): a
// connection the peer reset before it was taken, or no descriptors left.
int tcp_accept(sock_t sock, int timeout_ms, net_addr *peer, sock_t *out);

// Closes a socket field when it is open and marks it closed.
void close_socket(sock_t *s);
// Makes c a new connection over s, with nothing received yet.
void conn_attach(connection &c, sock_t s);
// Closes c and forgets whatever was received on it.
void conn_close(connection &c);
// Breaks c off: no TLS close, and the peer sees a reset, not an end of file.
void conn_abort(connection &c);
// Starts TLS on c within timeout_ms, the certificate checked for host;
// with resume, that connection's session is offered again. 0, or -1 with
// the cause in c.tls_outcome, as after every TLS call on c.
int conn_start_tls(connection &c, tls_client *trust, const char *host, const connection *resume,
                   int timeout_ms);
bool conn_open(const connection &c);
// One send; the count sent (possibly short), or -1.
long conn_send(connection &c, const char *buf, size_t len);
// Sends up to len bytes of file fd from offset on over c, as
// sock_send_file does: the count sent as soon as some went, 0 when none
// could go within timeout_ms, -1 on a failed send, SEND_FILE_END at the
// end of the file, SEND_FILE_READ_FAILED when the file could not be read.
int64_t conn_send_file(connection &c, int fd, int64_t offset, int64_t len, int timeout_ms);
// Bytes sent on c that the peer has not taken yet; -1 when not known or
// when the connection failed.
int64_t conn_unacked(connection &c);
// Waits until c has bytes to read, or its end; 1 ready, 0 timed out, -1 error.
int conn_wait_readable(connection &c, int timeout_ms);
// Bytes received on c (those received ahead first); 0 at the end, -1 on error.
long conn_recv(connection &c, char *buf, size_t len);
// Waits within timeout_ms for bytes and receives them into c.in, when
// every byte received before was taken, and acknowledges them at once; the
// count, 0 at the end, -1 on an error or when the wait ran out.
long conn_fill(connection &c, int timeout_ms);
// Makes a send blocked for timeout_ms give up with a short count or -1.
int conn_set_send_timeout(connection &c, int timeout_ms);
// Ends the sending side of a plain connection (once: again is a no-op);
// 0, or -1 when it failed or c is encrypted (its end is the TLS close).
int tcp_end_send(connection &c);
// Ends the sending side (unless tcp_end_send did) and waits, within timeout_ms for the whole wait,
// for the peer to close its side; 0 on that orderly close. -1 when the
// connection was reset, failed or stayed open past the wait: bytes that
// send() accepted are no proof that they arrived.
int tcp_finish_send(connection &c, int timeout_ms);

} // namespace dorv
