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

// The bound of the reply awaited now: the run's, unless this command's
// reply takes longer to come (a digest the server computes first).
static int reply_bound_ms() {
    return ftpinfo.attempt.reply_wait_ms > 0 ? ftpinfo.attempt.reply_wait_ms
                                             : ftpinfo.run->reply_timeout_ms;
}

char get_reply(int timeout_ms) {
    read_reply(ftpinfo.ctrl_sock, ftpinfo.replybuf, sizeof ftpinfo.replybuf,
               timeout_ms < 0 ? reply_bound_ms() : timeout_ms);
    // The server closes after a 421, whatever command it answered: the
    // step that fails next meets only silence, so the reason is kept (and
    // a session side by side learns that the server closes it).
    if (std::strncmp(ftpinfo.replybuf, "421", 3) == 0) {
        set_field(ftpinfo.attempt.closing_reply, ftpinfo.replybuf);
        ftpinfo.attempt.server_closing = 1;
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

bool reply_says_limit(const char *reply) {
    // As the common servers word their limits on logins: vsftpd ("too
    // many connected users"), proftpd's MaxClients* ("the maximum number of
    // clients (3) from your host are already connected"), pure-ftpd ("3
    // users (the maximum) are already logged in", "I can't accept more
    // than 3 connections as the same user").
    return line_says(reply, {"too many", "maximum number", "the maximum", "already connected",
                             "connection limit", "limit reached", "can't accept more",
                             "cannot accept more"});
}

bool reply_says_temporary(const char *reply) {
    // The words servers use when a login is refused for the moment only:
    // a limit on sessions, a server busy or being restarted.
    return reply_says_limit(reply) ||
           line_says(reply, {"try again", "later", "busy", "overloaded"});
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

// --- commands written together -------------------------------------------

void clear_queued() {
    ahead_queue &q = ftpinfo.session.ahead;
    q.used = q.written = q.count = q.next = 0;
}

size_t queued_count() {
    return ftpinfo.session.ahead.count - ftpinfo.session.ahead.next;
}

void pass_over_queued() {
    while (queued_count() > 0)
        next_reply();
}

void drop_unwritten() {
    ahead_queue &q = ftpinfo.session.ahead;
    while (q.count > q.next && q.cmd[q.count - 1].at >= q.written) {
        q.used = q.cmd[q.count - 1].at;
        q.count--;
    }
}

void answered_ahead() {
    ahead_queue &q = ftpinfo.session.ahead;
    if (q.next == q.count) return;
    const ahead_queue::line &e = q.cmd[q.next++];
    dbg_print("---->%s", std::string_view(q.bytes + e.at, e.len));
}

bool held_next(const char *name, const char *arg) {
    const ahead_queue &q = ftpinfo.session.ahead;
    if (q.next == q.count || make_cmd(name, arg) == -1) return false;
    const ahead_queue::line &e = q.cmd[q.next];
    return std::string_view(q.bytes + e.at, e.len) == ftpinfo.cmdbuf;
}

bool may_go_ahead(ahead_of what) {
    // Nothing but the size decides what follows a SIZE, unless the copy is
    // replaced unasked (-o: no SIZE at all) or only described (a dry run).
    if (ftpinfo.overwrite || ftpinfo.run->dry_run) return false;
    // A copy judged first (-N) may be left alone: the file's own commands
    // wait for the judgement. The next file's are written by what its
    // judgement needs (queue_next_file).
    if (what == AHEAD_OF_OWN_STEP && ftpinfo.run->newer_only && !ftpinfo.file.judged &&
        !ftpinfo.file.whole_next)
        return false;
    bool own = what != AHEAD_OF_FILE_BEFORE;
    if (own && what != AHEAD_OF_OWN_STEP && !may_go_ahead(AHEAD_OF_OWN_STEP)) return false;
    // A refused CWD leaves the session where the login put it, which is
    // where the file then goes (not aggressive); aggressive, it leads to the
    // walk that makes the directory, and what was written behind the CWD is
    // answered and passed over before the walk starts. A kept session goes
    // on to other files from wherever the walk leaves it, so it writes
    // nothing behind a CWD it has no reason to think taken; a login that
    // carries one file ends with it.
    if (what == AHEAD_OF_CWD) return !ftpinfo.aggressive || ftpinfo.attempt.one_file;
    // Whatever the size, the file goes on a data connection (a copy to be
    // restarted asks its time first, and the PASV answered meanwhile is
    // passed over and asked again). Not behind the login's PROT, whose
    // refusal ends the run before any data connection is asked for.
    if (what == AHEAD_OF_SIZE)
        return ftpinfo.session.session_open || (ftpinfo.attempt.one_file && !ftpinfo.run->tls);
    // A digest asked after the size waits for its reply alone: a server
    // takes long to answer it.
    return own || ftpinfo.session.hash_way == HASH_WAY_NONE;
}

// Holds the line in cmdbuf (len 0: a command that did not fit, never sent);
// 0, or -1 with the end of the run asked for.
static int hold_line(size_t len) {
    ahead_queue &q = ftpinfo.session.ahead;
    if (q.next == q.count) clear_queued();
    if (q.count == AHEAD_MAX) {
        // Never happens with the groups the steps make; a step that asked
        // for more would read a reply that is not its own.
        return end_run("Too many commands written ahead of their replies");
    }
    if (len > sizeof q.bytes - q.used) len = 0;
    q.cmd[q.count] = {q.used, len, AHEAD_FIRST};
    if (len > 0) std::memcpy(q.bytes + q.used, ftpinfo.cmdbuf, len);
    q.used += len;
    q.count++;
    return 0;
}

int queue_cmd(const char *name, const char *arg) {
    if (make_cmd(name, arg) == -1) {
        hold_line(0);
        return -1;
    }
    return hold_line(std::strlen(ftpinfo.cmdbuf));
}

// Writes the held lines up to byte end that are not written yet, in one
// write where the system takes them so.
static void write_upto(size_t end) {
    ahead_queue &q = ftpinfo.session.ahead;
    while (q.written < end) {
        long n = conn_send(ftpinfo.ctrl_sock, q.bytes + q.written, end - q.written);
        // A failed write shows as a missing reply, as it always did.
        if (n <= 0) {
            q.written = end;
            return;
        }
        q.written += static_cast<size_t>(n);
    }
}

void send_queued(bool before_greeting) {
    ahead_queue &q = ftpinfo.session.ahead;
    // One at a time: each goes when its reply is about to be read.
    if (ftpinfo.session.one_at_a_time) return;
    for (size_t i = q.next; i < q.count; i++) {
        if (q.cmd[i].at < q.written) continue;
        q.cmd[i].place = i > q.next        ? AHEAD_BEHIND_OTHERS
                         : before_greeting ? AHEAD_OF_GREETING
                                           : AHEAD_FIRST;
    }
    write_upto(q.used);
}

// The name of a command line: up to its blank or line end.
static std::string_view cmd_name(std::string_view line) {
    size_t n = 0;
    while (n < line.size() && line[n] != ' ' && line[n] != '\r')
        n++;
    return line.substr(0, n);
}

// Replies that only one kind of command gets: one of them in answer to
// another command says that the server's answers and our commands no
// longer pair up. Codes many commands share (200, 250, 5xx) say nothing.
struct own_codes {
    const char *cmd;
    const char *codes; // three digits each, one after the other
};
constexpr own_codes OWN_CODES[] = {
    {"USER", "331230"}, {"PASS", "230202"}, {"SYST", "215"}, {"REST", "350"}, {"SIZE", "213"},
    {"MDTM", "213"},    {"MFMT", "213"},    {"RNFR", "350"}, {"PWD", "257"},  {"MKD", "257"},
    {"PASV", "227"},    {"STOR", "150125"}, {"AUTH", "234"}, {"QUIT", "221"},
};

static const char *codes_of(std::string_view name) {
    for (const own_codes &o : OWN_CODES)
        if (name == o.cmd) return o.codes;
    return "";
}

static bool has_code(const char *codes, const char *code) {
    for (; *codes != '\0'; codes += 3)
        if (std::strncmp(codes, code, 3) == 0) return true;
    return false;
}

// Whether the reply in replybuf, read for the command at index i, is one
// another command written with it would get.
static bool answers_another(size_t i) {
    const ahead_queue &q = ftpinfo.session.ahead;
    const char *code = ftpinfo.replybuf;
    if (std::strlen(code) < 3) return false;
    std::string_view mine = cmd_name({q.bytes + q.cmd[i].at, q.cmd[i].len});
    if (has_code(codes_of(mine), code)) return false;
    for (size_t j = 0; j < q.count; j++) {
        if (j == i || q.cmd[j].len == 0) continue;
        std::string_view other = cmd_name({q.bytes + q.cmd[j].at, q.cmd[j].len});
        if (other != mine && has_code(codes_of(other), code)) return true;
    }
    return false;
}

static void go_one_at_a_time(const char *what) {
    if (!ftpinfo.session.one_at_a_time)
        dbg_print("The server %s: one command at a time from now on\n", what);
    ftpinfo.session.one_at_a_time = 1;
}

void groups_misplaced() {
    go_one_at_a_time("answered commands written together out of order");
    conn_close(ftpinfo.ctrl_sock);
    std::memset(ftpinfo.replybuf, 0, sizeof ftpinfo.replybuf);
}

char next_reply() {
    ahead_queue &q = ftpinfo.session.ahead;
    if (q.next == q.count) {
        std::memset(ftpinfo.replybuf, 0, sizeof ftpinfo.replybuf);
        return '\0';
    }
    size_t i = q.next++;
    const ahead_queue::line e = q.cmd[i];
    if (e.len == 0) {
        std::memset(ftpinfo.replybuf, 0, sizeof ftpinfo.replybuf);
        return '\0';
    }
    write_upto(e.at + e.len);
    std::string_view text(q.bytes + e.at, e.len);
    if (text.substr(0, 4) != "PASS") dbg_print("---->%s", text);
    // Until the server has answered a command written behind another one,
    // it may have read the first and dropped the rest: the answer to the
    // first came already, so a short wait tells. The command then goes
    // again, on its own, and so does every one after it.
    // When that answer did not come either, the server is silent or gone,
    // which says nothing about groups.
    bool before_came = ftpinfo.replybuf[0] != '\0';
    bool unproven =
        before_came && ((e.place == AHEAD_BEHIND_OTHERS && !ftpinfo.session.groups_taken) ||
                        (e.place == AHEAD_OF_GREETING && !ftpinfo.session.early_taken));
    if (unproven && !ftpinfo.session.one_at_a_time) {
        int bound = reply_bound_ms();
        int grace = ftpinfo.run->group_grace_ms < bound ? ftpinfo.run->group_grace_ms : bound;
        if (conn_wait_readable(ftpinfo.ctrl_sock, grace) == 0) {
            go_one_at_a_time("did not answer commands written together");
            q.written = e.at;
            write_upto(e.at + e.len);
        }
    }
    char c = get_reply();
    if (c == '\0') {
        // Answered up to here and then silent, the connection still open:
        // the server may have read the command before and dropped this one.
        // The attempt fails on it; the next one goes one command at a time.
        if (before_came && e.place == AHEAD_BEHIND_OTHERS && ftpinfo.ctrl_sock.sock != NO_SOCKET &&
            conn_wait_readable(ftpinfo.ctrl_sock, 0) == 0)
            go_one_at_a_time("did not answer commands written together");
        return c;
    }
    if (e.place != AHEAD_FIRST && answers_another(i)) {
        groups_misplaced();
        return '\0';
    }
    if (e.place == AHEAD_BEHIND_OTHERS) ftpinfo.session.groups_taken = 1;
    if (e.place == AHEAD_OF_GREETING) ftpinfo.session.early_taken = 1;
    return c;
}

char exchange(const char *name, const char *arg) {
    // Never resend the previous command in place of one that did not fit.
    if (make_cmd(name, arg) == -1) {
        std::memset(ftpinfo.replybuf, 0, sizeof ftpinfo.replybuf);
        return '\0';
    }
    // A command written ahead with a group is answered already on its way.
    ahead_queue &q = ftpinfo.session.ahead;
    std::string_view want(ftpinfo.cmdbuf);
    while (q.next < q.count) {
        const ahead_queue::line &e = q.cmd[q.next];
        if (std::string_view(q.bytes + e.at, e.len) == want) return next_reply();
        // Written for a step that did not come (an earlier reply changed
        // the way): its reply is read and not judged, to keep the pairs.
        next_reply();
    }
    hold_line(want.size());
    send_queued();
    return next_reply();
}

} // namespace dorv
