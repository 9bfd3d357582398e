// What the two TLS backends share, written once in tls_common.cpp; only
// the tls_*.cpp files of this folder (and their tests) include this.
#pragma once

#include "platform/tls.h"

#include <cstddef>

namespace dorv {

// --- recording an outcome --------------------------------------------------

// Nothing failed (yet).
void tls_clear(tls_status &st);
// Records a failure: what was being done, then the library's or the
// system's words for it when there are any ("what: words").
void tls_record(tls_status &st, tls_fail kind, const char *what, const char *words = nullptr);
// The trust settings could not be made from ca_file (null or "" for the
// system's store).
void tls_record_no_trust(tls_status &st, const char *ca_file);
// The server's certificate failed the check for host, for the reason why.
void tls_record_untrusted(tls_status &st, const char *host, const char *why);

// --- waits on the socket ---------------------------------------------------

// Waits until sock can be read, or written with for_write, before until:
// 1 ready; 0 at the deadline and -1 on an error of the socket, both
// recorded as failures of what.
int tls_wait(sock_t sock, bool for_write, deadline until, const char *what, tls_status &st);
// After both TLS closes: the server's end of the connection, which tells
// whether it read everything (an orderly end) or dropped the rest (a
// reset). 0 at an orderly end; -1 when the connection was reset or stayed
// open past until, recorded.
int tls_await_end(sock_t sock, deadline until, tls_status &st);

// --- text ------------------------------------------------------------------

// A digest as colon-separated pairs of upper-case hex digits, "AB:CD:...":
// 3 * len bytes of room needed. 0, or -1 when out is too short.
int tls_fingerprint_text(const unsigned char *md, size_t len, char *out, size_t room);

// --- what each backend gives the shared calls --------------------------------

// The system's words for the socket call that just failed on this thread,
// recorded as a network failure of what (each backend words it as its
// system's messages go).
void tls_record_sock_error(tls_status &st, const char *what);
// tls_send_some with its bound as a deadline.
long tls_send_some_until(tls_session *conn, const char *buf, size_t len, deadline until,
                         tls_status &st);
// Puts on the wire what tls_send_some counted as sent but still holds (the
// rest of a record cut short by its bound): 1 when nothing is left, 0 at
// the deadline, -1 on an error (both recorded).
int tls_flush(tls_session *conn, deadline until, tls_status &st);

} // namespace dorv
