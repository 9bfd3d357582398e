#include "console/console.h"
#include "ftp/ftp.h"
#include "net/net.h"
#include "state/ftpinfo.h"
#include "text/text.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace dorv {

int make_cmd(const char *name, const char *arg) {
    size_t nlen = std::strlen(name);
    size_t alen = arg ? std::strlen(arg) : 0;
    size_t need = nlen + (arg ? 1 + alen : 0) + 2 + 1;
    if (need > sizeof ftpinfo.cmdbuf) {
        report("Invalid argument", name, "the command line would be too long");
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

long send_cmd(connection &c, const char *text) {
    if (std::strncmp(text, "PASS", 4) != 0) dbg_print("---->%s", text);
    return conn_send(c, text, std::strlen(text));
}

// The first four characters of a line decide where a reply ends.
static bool starts_code(const char *head, size_t len) {
    return len >= 4 && is_digit(head[0]) && is_digit(head[1]) && is_digit(head[2]);
}

long read_reply(connection &c, char *buf, size_t size, int timeout_ms) {
    std::memset(buf, 0, size);
    deadline until = deadline_in(timeout_ms);
    size_t kept = 0; // bytes of the reply in buf
    long total = 0;  // bytes of the reply read
    char head[4];    // first characters of the current line
    size_t line = 0; // length of the current line so far
    char code[3];    // the code a multi-line reply ends with
    bool first = true, multi = false;
    for (;;) {
        // Past the deadline nothing more is received, even when bytes are
        // there at once: a server that sends faster than we read must not
        // stretch one reply without end.
        if (c.in_start == c.in_end &&
            ((passed(until) && total > 0) || conn_fill(c, ms_left(until)) <= 0)) {
            // No reply at all. A reply cut off in the middle leaves no way
            // to tell where the next one starts: the connection is closed,
            // so every later read on it is empty at once.
            if (total > 0) conn_close(c);
            std::memset(buf, 0, size);
            return -1;
        }
        char ch = c.in[c.in_start++];
        total++;
        if (kept < size - 1) buf[kept++] = ch;
        if (line < sizeof head) head[line] = ch;
        line++;
        if (ch != '\n') continue;
        bool coded = starts_code(head, line);
        if (first) {
            first = false;
            multi = coded && head[3] == '-';
            std::memcpy(code, head, sizeof code);
            if (!multi) break;
        } else if (coded && std::memcmp(head, code, sizeof code) == 0 && head[3] == ' ') {
            break;
        }
        line = 0;
    }
    dbg_print("%s", buf);
    return total;
}

char get_reply(int timeout_ms) {
    read_reply(ftpinfo.ctrl_sock, ftpinfo.replybuf, sizeof ftpinfo.replybuf,
               timeout_ms < 0 ? ftpinfo.reply_timeout_ms : timeout_ms);
    // The server closes after a 421, whatever command it answered: the
    // step that fails next meets only silence, so the reason is kept (and
    // a session side by side learns that the server closes it).
    if (std::strncmp(ftpinfo.replybuf, "421", 3) == 0) {
        set_field(ftpinfo.closing_reply, ftpinfo.replybuf);
        ftpinfo.server_closing = 1;
    }
    return reply_class();
}

reply_text reply_line(const char *reply) {
    if (reply == nullptr) reply = ftpinfo.replybuf;
    reply_text line;
    size_t n = std::strcspn(reply, "\r\n");
    if (n >= sizeof line.text) n = sizeof line.text - 1;
    std::memcpy(line.text, reply, n);
    line.text[n] = '\0';
    return line;
}

// Whether the first line of reply holds one of words, in any case.
static bool line_says(const char *reply, std::initializer_list<std::string_view> words) {
    reply_text line = reply_line(reply);
    for (char *p = line.text; *p; p++)
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    std::string_view text(line.text);
    for (std::string_view w : words)
        if (text.find(w) != std::string_view::npos) return true;
    return false;
}

bool reply_says_temporary(const char *reply) {
    // The words servers use when a login is refused for the moment only:
    // a connection limit, a server busy or being restarted.
    return line_says(reply, {"too many", "try again", "later", "busy", "overloaded"});
}

bool reply_wants_tls(const char *reply) {
    return line_says(reply, {"tls", "ssl", "encrypt"});
}

char reply_class() {
    return ftpinfo.replybuf[0];
}

bool reply_not_implemented() {
    return std::strncmp(ftpinfo.replybuf, "500", 3) == 0 ||
           std::strncmp(ftpinfo.replybuf, "502", 3) == 0;
}

char exchange(const char *name, const char *arg) {
    // Never resend the previous command in place of one that did not fit.
    if (make_cmd(name, arg) == -1) {
        std::memset(ftpinfo.replybuf, 0, sizeof ftpinfo.replybuf);
        return '\0';
    }
    send_cmd(ftpinfo.ctrl_sock, ftpinfo.cmdbuf);
    return get_reply();
}

} // namespace dorv
