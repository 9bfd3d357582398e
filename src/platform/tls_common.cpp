// The parts of the TLS seam that do not depend on the library behind it:
// how an outcome is recorded, the waits on the socket, the all-or-nothing
// send, and the fingerprint's text.
#include "platform/tls_common.h"

#include <cstdio>

namespace dorv {

void tls_clear(tls_status &st) {
    st.kind = TLS_FAIL_NONE;
    st.text[0] = '\0';
}

void tls_record(tls_status &st, tls_fail kind, const char *what, const char *words) {
    st.kind = kind;
    if (words != nullptr && *words != '\0')
        std::snprintf(st.text, sizeof st.text, "%s: %s", what, words);
    else
        std::snprintf(st.text, sizeof st.text, "%s", what);
}

void tls_record_no_trust(tls_status &st, const char *ca_file) {
    bool named = ca_file != nullptr && *ca_file != '\0';
    st.kind = TLS_FAIL_VERIFY;
    std::snprintf(st.text, sizeof st.text, "cannot load the trusted certificates%s%s",
                  named ? " of " : "", named ? ca_file : "");
}

void tls_record_untrusted(tls_status &st, const char *host, const char *why) {
    st.kind = TLS_FAIL_VERIFY;
    std::snprintf(st.text, sizeof st.text, "the server's certificate is not trusted for %s: %s",
                  host, why);
}

int tls_wait(sock_t sock, bool for_write, deadline until, const char *what, tls_status &st) {
    int left = ms_left(until);
    int r = for_write ? sock_wait_writable(sock, left) : sock_wait_readable(sock, left);
    if (r == 1) return 1;
    if (r == 0) {
        tls_record(st, TLS_FAIL_NET, what, "timed out");
        return 0;
    }
    tls_record_sock_error(st, what);
    return -1;
}

int tls_await_end(sock_t sock, deadline until, tls_status &st) {
    if (sock_drain(sock, until) == 0) return 0;
    // Before the deadline only the connection itself fails a drain; at it,
    // a socket that still has bytes to read is a server that kept sending.
    if (!passed(until))
        tls_record_sock_error(st, "TLS close");
    else if (sock_wait_readable(sock, 0) == 1)
        tls_record(st, TLS_FAIL_NET, "TLS close", "the server went on sending");
    else
        tls_record(st, TLS_FAIL_NET, "TLS close", "timed out");
    return -1;
}

long tls_send_some(tls_session *conn, const char *buf, size_t len, int timeout_ms, tls_status &st) {
    return tls_send_some_until(conn, buf, len, deadline_in(timeout_ms), st);
}

long tls_send(tls_session *conn, const char *buf, size_t len, int timeout_ms, tls_status &st) {
    deadline until = deadline_in(timeout_ms);
    long n = tls_send_some_until(conn, buf, len, until, st);
    if (n < 0) return -1;
    // All of it, and all of it on the wire: a command half sent is no command.
    if (static_cast<size_t>(n) < len || tls_flush(conn, until, st) != 1) {
        if (st.kind == TLS_FAIL_NONE) tls_record(st, TLS_FAIL_NET, "TLS send", "timed out");
        return -1;
    }
    return n;
}

int tls_fingerprint_text(const unsigned char *md, size_t len, char *out, size_t room) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    // Two digits and a colon per byte; the last colon's room holds the NUL.
    if (len == 0 || room < 3 * len) return -1;
    for (size_t i = 0; i < len; i++) {
        out[3 * i] = HEX[md[i] >> 4];
        out[3 * i + 1] = HEX[md[i] & 0x0F];
        out[3 * i + 2] = i + 1 == len ? '\0' : ':';
    }
    return 0;
}

} // namespace dorv
