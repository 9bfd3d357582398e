// Explicit FTPS: AUTH TLS on the control connection before the login, PBSZ
// and PROT after it, and TLS on every data connection. Nothing goes in the
// clear once -e is given: what cannot be encrypted ends the attempt or the
// run before the user name is sent.
#include "console/console.h"
#include "ftp/ftp.h"
#include "net/net.h"
#include "state/ftpinfo.h"
#include "text/text.h"

#include <cstdio>
#include <cstring>

namespace dorv {

int ftp_tls_prepare() {
    if (ftpinfo.run->trust != nullptr) return 0;
    tls_status st;
    if (tls_client_open(&runinfo.trust, ftpinfo.run->ca_file, st) == -1) return end_run(st.text);
    return 0;
}

// A certificate that fails the check will fail it again: the run ends. A
// handshake the network broke is a failed attempt like any other.
static int handshake_failed(connection &c, const char *which) {
    const tls_status &st = c.tls_outcome;
    int r = -1;
    if (st.kind == TLS_FAIL_VERIFY)
        r = end_run(st.text);
    else
        say_errf("TLS handshake on the %s connection failed: %s\n", which, st.text);
    conn_close(c);
    return r;
}

int ftp_auth_tls() {
    if (ftp_tls_prepare() == -1) return -1;
    char c = exchange("AUTH", "TLS");
    if (c == '\0') return -1; // the connection is gone: another attempt may do
    if (c == '4') {
        // Refused for now (RFC 2228's 431: a resource is missing): a
        // failed attempt, and still nothing sent in the clear.
        say_errf("The server cannot take TLS now (%s)\n", escaped(reply_line().text).c_str());
        return -1;
    }
    if (c != '2') {
        char msg[320];
        std::snprintf(msg, sizeof msg,
                      "The server refused TLS (%s); nothing more was sent, no login either",
                      reply_line().text);
        return end_run(msg);
    }
    if (conn_start_tls(ftpinfo.ctrl_sock, ftpinfo.run->trust, ftpinfo.run->server_name, nullptr,
                       ftpinfo.run->connect_timeout_ms) == -1)
        return handshake_failed(ftpinfo.ctrl_sock, "control");
    char subject[256], sha256[100];
    if (tls_peer_info(ftpinfo.ctrl_sock.tls, subject, sizeof subject, sha256, sizeof sha256,
                      ftpinfo.ctrl_sock.tls_outcome) == 0) {
        dbg_print("TLS: %s\n", tls_describe(ftpinfo.ctrl_sock.tls));
        dbg_print("Server certificate: %s\n", subject);
        dbg_print("SHA-256 fingerprint: %s\n", sha256);
    }
    return 0;
}

int ftp_protect() {
    char c = exchange("PBSZ", "0");
    if (c == '2') c = exchange("PROT", "P");
    if (c == '\0') return -1;
    if (c != '2') {
        char msg[320];
        std::snprintf(msg, sizeof msg,
                      "The server refused to encrypt the data connections (%s); no file was sent",
                      reply_line().text);
        return end_run(msg);
    }
    return 0;
}

int tls_check_data_refusal(const char *lead) {
    if (!ftpinfo.run->tls || std::strncmp(ftpinfo.replybuf, "522", 3) != 0) return 0;
    char msg[400];
    std::snprintf(msg, sizeof msg, "%sThe server refused TLS on the data connection (%s)%s", lead,
                  reply_line().text,
                  ftpinfo.session.data_resumed ? ""
                                               : "; it wants the control connection's TLS session "
                                                 "resumed, which this system's TLS did not do");
    return end_run(msg);
}

int data_start_tls() {
    if (conn_start_tls(ftpinfo.data_sock, ftpinfo.run->trust, ftpinfo.run->server_name,
                       &ftpinfo.ctrl_sock, ftpinfo.run->connect_timeout_ms) == -1)
        return handshake_failed(ftpinfo.data_sock, "data");
    ftpinfo.session.data_resumed = tls_resumed(ftpinfo.data_sock.tls) ? 1 : 0;
    dbg_print("Data connection TLS: %s%s\n", tls_describe(ftpinfo.data_sock.tls),
              tls_resumed(ftpinfo.data_sock.tls) ? ", session resumed" : "");
    return 0;
}

} // namespace dorv
