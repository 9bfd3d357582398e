#include "console/console.h"
#include "ftp/ftp.h"
#include "main/ftpinfo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dorv {

int ftp_login() {
    read_reply(ftpinfo.ctrl_sock, ftpinfo.replybuf, sizeof ftpinfo.replybuf);
    if (exchange("USER", ftpinfo.user) == '2') {
        // The rest of a greeting that came in pieces; a server that logged
        // us in on USER alone sends nothing more, so this wait is short.
        read_reply_within(ftpinfo.ctrl_sock, ftpinfo.replybuf, sizeof ftpinfo.replybuf,
                          ftpinfo.extra_reply_ms);
    }
    if (reply_class() != '3') return -1;
    dbg_print("---->PASS ******\n");
    if (exchange("PASS", ftpinfo.pass) != '2') return -1;
    std::strcpy(ftpinfo.cmdbuf, "SYST\r\n");
    send_cmd(ftpinfo.ctrl_sock, ftpinfo.cmdbuf);
    read_reply(ftpinfo.ctrl_sock, ftpinfo.replybuf, sizeof ftpinfo.replybuf);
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

int ftp_cwd() {
    return exchange("CWD", ftpinfo.remote_dir) == '2' ? 0 : -1;
}

int ftp_mkdirs() {
    if (exchange("CWD", "/") != '2') return -1;
    char tmpbuf[sizeof ftpinfo.remote_dir];
    set_field(tmpbuf, ftpinfo.remote_dir);
    // Components in order from the root; empty ones (leading, trailing or
    // doubled '/') are skipped.
    for (char *part = tmpbuf; *part != '\0';) {
        char *end = std::strchr(part, '/');
        char *next = end ? end + 1 : part + std::strlen(part);
        if (end) *end = '\0';
        if (*part != '\0' && exchange("CWD", part) != '2') {
            if (exchange("MKD", part) != '2') return -1;
            if (exchange("CWD", part) != '2') return -1;
        }
        part = next;
    }
    return 0;
}

int64_t parse_size_reply(const char *reply) {
    if (std::strlen(reply) < 4) return 0;
    long long n = std::strtoll(reply + 4, nullptr, 0);
    return n < 0 ? 0 : static_cast<int64_t>(n);
}

char ftp_rest(int64_t offset) {
    std::snprintf(ftpinfo.numbuf, sizeof ftpinfo.numbuf, "%lld", static_cast<long long>(offset));
    return exchange("REST", ftpinfo.numbuf);
}

int ftp_size() {
    ftpinfo.restart_at = 0;
    if (ftpinfo.overwrite) return -1;
    if (exchange("SIZE", ftpinfo.remote_file) == '2')
        ftpinfo.remote_size = parse_size_reply(ftpinfo.replybuf);
    else
        ftpinfo.remote_size = 0;
    dbg_print("Remote filesize: %d\n", ftpinfo.remote_size);
    if (ftpinfo.remote_size >= ftpinfo.local_size || !ftpinfo.resume) return 0;
    if (ftp_rest(ftpinfo.remote_size) == '3')
        ftpinfo.restart_at = ftpinfo.remote_size;
    else
        dbg_print("Server doesn't support resume. Restarting at 0\n");
    return 0;
}

} // namespace dorv
