#include "console/console.h"
#include "ftp/ftp.h"
#include "main/ftpinfo.h"

#include <cstdio>
#include <cstring>

namespace dorv {

int make_cmd(const char *name, const char *arg) {
    size_t nlen = std::strlen(name);
    size_t alen = arg ? std::strlen(arg) : 0;
    size_t need = nlen + (arg ? 1 + alen : 0) + 2 + 1;
    if (need > sizeof ftpinfo.cmdbuf) {
        std::fprintf(stderr, "Invalid argument");
        return -1;
    }
    char *p = ftpinfo.cmdbuf;
    std::memcpy(p, name, nlen);
    p += nlen;
    if (arg) {
        *p++ = ' ';
        std::memcpy(p, arg, alen);
        p += alen;
    }
    std::memcpy(p, "\r\n", 3);
    return 0;
}

long send_cmd(sock_t sock, const char *text) {
    if (std::strncmp(text, "PASS", 4) != 0) dbg_print("---->%s", text);
    return sock_send(sock, text, std::strlen(text));
}

long read_reply_within(sock_t sock, char *buf, size_t size, int timeout_ms) {
    std::memset(buf, 0, size);
    long n = -1;
    if (sock_wait_readable(sock, timeout_ms) == 1) n = sock_recv(sock, buf, size - 1);
    // A failed recv may have written nothing useful; the reply stays empty.
    if (n <= 0) std::memset(buf, 0, size);
    dbg_print("%s", buf);
    return n;
}

long read_reply(sock_t sock, char *buf, size_t size) {
    return read_reply_within(sock, buf, size, ftpinfo.reply_timeout_ms);
}

char reply_class() {
    return ftpinfo.replybuf[0];
}

char exchange(const char *name, const char *arg) {
    // Never resend the previous command in place of one that did not fit.
    if (make_cmd(name, arg) == -1) {
        std::memset(ftpinfo.replybuf, 0, sizeof ftpinfo.replybuf);
        return '\0';
    }
    send_cmd(ftpinfo.ctrl_sock, ftpinfo.cmdbuf);
    read_reply(ftpinfo.ctrl_sock, ftpinfo.replybuf, sizeof ftpinfo.replybuf);
    return reply_class();
}

} // namespace dorv
