// The login (greeting, USER, PASS, SYST, TYPE, the restart probe) and
// where it put the session (PWD).
#include "console/console.h"
#include "ftp/ftp.h"
#include "state/ftpinfo.h"
#include "text/text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dorv {

int ftp_login() {
    get_reply();
    if (ftpinfo.tls && ftp_auth_tls() == -1) return -1;
    bool logged_in = false;
    if (exchange("USER", ftpinfo.user) == '2') {
        // 230: a server that needs no password has logged us in already.
        // Another completion reply may be followed by the one that asks for
        // the password; the wait for it is short.
        if (std::strncmp(ftpinfo.replybuf, "230", 3) == 0)
            logged_in = true;
        else
            get_reply(ftpinfo.extra_reply_ms);
    }
    if (!logged_in) {
        if (reply_class() != '3') return -1;
        dbg_print("---->PASS ******\n");
        if (exchange("PASS", ftpinfo.pass) != '2') return -1;
    }
    if (ftpinfo.tls && ftp_protect() == -1) return -1;
    std::strcpy(ftpinfo.cmdbuf, "SYST\r\n");
    send_cmd(ftpinfo.ctrl_sock, ftpinfo.cmdbuf);
    get_reply();
    exchange("TYPE", "I");
    // Probe restart support, then put the marker back to zero. No reply at
    // all means the connection is gone, which says nothing about restarts:
    // turning resume off for the rest of the run would resend whole files.
    char probe = exchange("REST", "100");
    if (probe == '\0') return -1;
    if (probe != '3') ftpinfo.resume = 0;
    exchange("REST", "0");
    return 0;
}

int parse_pwd_reply(const char *reply, char *out, size_t room) {
    if (std::strncmp(reply, "257", 3) != 0) return -1;
    const char *p = std::strchr(reply, '"');
    if (p == nullptr || room == 0) return -1;
    size_t n = 0;
    for (p++; *p != '\0'; p++) {
        if (*p == '"') {
            if (p[1] != '"') break;
            p++; // a doubled quote stands for one
        }
        if (*p == '\r' || *p == '\n' || n + 1 >= room) return -1;
        out[n++] = *p;
    }
    if (*p != '"' || n == 0) return -1;
    out[n] = '\0';
    return 0;
}

int ftp_pwd() {
    ftpinfo.home_known = 0;
    if (exchange("PWD") != '2') return -1;
    if (parse_pwd_reply(ftpinfo.replybuf, ftpinfo.home, sizeof ftpinfo.home) == -1) return -1;
    ftpinfo.home_known = 1;
    return 0;
}

} // namespace dorv
