// TLS over an already connected socket, for explicit FTPS. The library
// behind it (OpenSSL on POSIX systems, the system's Schannel on Windows) is
// known only to tls_*.cpp in this folder; callers see two opaque records:
//
//   tls_client   the trust settings of a run (the system's store, or the
//                PEM certificates of one file) and the sessions kept for
//                resuming, made once and shared by every session thread;
//   tls_session  one TLS connection over one socket, made by a handshake
//                and ended by tls_close or tls_drop; used by one thread.
//
// Every call that can block takes a bound in milliseconds for the whole
// call. The socket stays owned by the caller: tls_close and tls_drop end
// the TLS state, never the socket. Every call that can fail writes its
// outcome into a tls_status of the caller's: nothing of one connection's
// failure is kept where another thread's calls would write.
#pragma once

#include "platform/platform.h"

#include <cstddef>

namespace dorv {

struct tls_client;
struct tls_session;

enum tls_fail {
    TLS_FAIL_NONE,   // no failure recorded
    TLS_FAIL_NET,    // the connection broke or timed out, or the server spoke no TLS
    TLS_FAIL_VERIFY, // the certificate is not trusted for host, or no trust was set up
};

constexpr size_t TLS_TEXT_ROOM = 1024; // room for a path and the library's words

// The outcome of one tls_* call: cleared when the call begins, set when it fails.
struct tls_status {
    tls_fail kind = TLS_FAIL_NONE; // whether it was the certificate check
    char text[TLS_TEXT_ROOM] = ""; // why, as one line; "" when nothing failed
};

// Makes the trust settings: the system's store when ca_file is null or
// empty, otherwise only the PEM certificates in ca_file. 0, or -1 (the file
// cannot be read or holds no certificate), with st telling why. The first
// call also loads the library, once for the process; the run makes its
// client before any session thread starts and frees it after the last ends.
int tls_client_open(tls_client **client, const char *ca_file, tls_status &st);
// Frees the trust settings once no session uses them any more.
void tls_client_free(tls_client *client);

// Runs the client handshake on sock within timeout_ms and checks the
// server's certificate against the trust settings and against host (a DNS
// name, or an IPv4 literal checked against the certificate's IP
// addresses). With resume set, the session of that connection is offered
// again, as FTP servers expect on data connections. 0 with *conn set, or -1
// with st telling why. Threads may run handshakes on one client at once.
int tls_handshake(tls_client *client, sock_t sock, const char *host, tls_session *resume,
                  int timeout_ms, tls_session **conn, tls_status &st);

// Sends all len bytes within timeout_ms, all of them on the wire; len, or -1.
long tls_send(tls_session *conn, const char *buf, size_t len, int timeout_ms, tls_status &st);
// Sends what goes within timeout_ms: the count (0 when nothing went before
// the bound), or -1 on an error. When fewer than len went, the next call
// must begin with the bytes that did not (their record may be half sent).
long tls_send_some(tls_session *conn, const char *buf, size_t len, int timeout_ms, tls_status &st);
// Receives up to len bytes within timeout_ms: the count (> 0), 0 when the
// server ended TLS or closed the connection, -1 on an error or the timeout.
long tls_recv(tls_session *conn, char *buf, size_t len, int timeout_ms, tls_status &st);
// True when bytes already decrypted wait to be read: a whole reply may sit
// there while the socket shows nothing to read.
bool tls_pending(tls_session *conn);
// Whether the data connection's handshake resumed the offered session.
bool tls_resumed(tls_session *conn);

// Sends the TLS close, ends the socket's sending side and waits, within
// timeout_ms, for the server to end its side (its TLS close or the end of
// the connection); then frees conn.
// 0 on that orderly end, -1 when the connection broke or stayed open.
int tls_close(tls_session *conn, int timeout_ms, tls_status &st);
// Frees conn without a word on the wire (the connection is already lost).
void tls_drop(tls_session *conn);

// The server certificate's subject, one line cut to its buffer, and its
// SHA-256 fingerprint as colon-separated hex pairs (96 bytes of room
// needed). 0, or -1 when there is no certificate or the room is short.
int tls_peer_info(tls_session *conn, char *subject, size_t subject_room, char *sha256,
                  size_t sha256_room, tls_status &st);
// The protocol version and cipher agreed, e.g. "TLSv1.3 TLS_AES_256_GCM_SHA384".
const char *tls_describe(tls_session *conn);

} // namespace dorv
