// Socket helpers: connect, local address, listen, accept.
#pragma once

#include "platform/platform.h"

#include <cstdint>

namespace dorv {

// Connects to ip_text:port within the connect timeout. The socket is
// returned even when the connection failed: the caller notices later.
sock_t tcp_connect(const char *ip_text, int port);
// The local IPv4 address of a socket, first octet first; 0 or -1.
int get_local_ip(sock_t sock, unsigned char out[4]);
// Opens a listening socket on port (0: any free port, stored back); 0 or -1.
int tcp_listen(sock_t *sock, int *port);
// Accepts one connection; peer receives the connecting side's address.
sock_t tcp_accept(sock_t sock, sockaddr_in *peer);
// Ends the sending side and waits, within timeout_ms, for the peer to close
// its side; 0 on that orderly close. -1 when the connection was reset,
// failed or stayed open past the wait: bytes that send() accepted are no
// proof that they arrived.
int tcp_finish_send(sock_t sock, int timeout_ms);

} // namespace dorv
