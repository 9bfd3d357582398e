// One connection to the server, control or data: the socket and what was
// received on it ahead of the reader.
#pragma once

#include "platform/platform.h"
#include "platform/tls.h"

#include <cstddef>

namespace dorv {

constexpr size_t CONN_IN_ROOM = 4096; // bytes received in one read of the socket

struct connection {
    sock_t sock = NO_SOCKET;    // the socket, NO_SOCKET while closed
    tls_session *tls = nullptr; // encryption over sock, or null for plain FTP
    // The bound of one send or receive under TLS, where a record may take
    // more than one wait of the socket; 0 until conn_set_send_timeout.
    int tls_io_ms = 0;
    tls_status tls_outcome;  // how the last TLS call on this connection ended
    bool send_ended = false; // the sending side was shut: nothing more goes on it
    bool peer_here = false;  // the far end is on this host (loopback or an own address)
    size_t in_start = 0;     // first byte of in not yet taken by a reader
    size_t in_end = 0;       // end of the bytes received into in
    char in[CONN_IN_ROOM];   // bytes received and not yet read: the next reply's
};

} // namespace dorv
