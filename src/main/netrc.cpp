#include "main/netrc.h"

#include "console/console.h"
#include "main/options.h"
#include "text/text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dorv {

namespace {

constexpr size_t TOKEN_ROOM = 1024;

// One word of a netrc text: blank-separated, or in double quotes with
// backslash escapes (as curl reads them).
struct token {
    char text[TOKEN_ROOM];
    size_t len;
    // Set while the rest of the word is still consumed, so the reader stays in step with the text.
    bool too_long; // it did not fit, and is not what text holds
};

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

struct reader {
    std::string_view text;
    size_t at = 0;
    // Where a quoted word began that the text ends inside of; npos: none.
    size_t unclosed = std::string_view::npos;

    void put(token &t, char c) {
        // One byte stays free for the NUL that next() writes, so a word holds at most 1023
        // characters.
        if (t.len + 1 < sizeof t.text)
            t.text[t.len++] = c;
        else
            t.too_long = true;
    }

    // The next word into t; false at the end of the text.
    bool next(token &t) {
        t.len = 0;
        t.too_long = false;
        while (at < text.size() && is_blank(text[at]))
            at++;
        if (at >= text.size()) return false;
        if (text[at] == '"') {
            size_t open = at;
            for (at++; at < text.size() && text[at] != '"'; at++) {
                char c = text[at];
                if (c == '\\' && at + 1 < text.size()) {
                    c = text[++at];
                    c = c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
                }
                put(t, c);
            }
            if (at < text.size())
                at++; // the closing quote
            else
                unclosed = open;
        } else {
            while (at < text.size() && !is_blank(text[at]))
                put(t, text[at++]);
        }
        t.text[t.len] = '\0';
        return true;
    }

    // A macro definition runs to the first empty line.
    void skip_macro() {
        // The search starts right after the macro's name, at its own line end, so a macro with no
        // body ends at once. With no empty line the rest of the text is skipped.
        size_t end = text.find("\n\n", at);
        at = end == std::string_view::npos ? text.size() : end + 2;
    }
};

bool is(const token &t, const char *word) {
    return !t.too_long && std::strcmp(t.text, word) == 0;
}

bool same_host(const token &t, std::string_view host) {
    // Equal lengths are settled first, so the loop can index both texts with i. Only ASCII letters
    // are folded, whatever the locale.
    if (t.too_long || t.len != host.size()) return false;
    for (size_t i = 0; i < t.len; i++) {
        char a = t.text[i], b = host[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// The entry being read.
struct entry {
    bool for_host = false;
    bool has_login = false, has_password = false;
    bool too_long = false;
    netrc_login got{};
};

// 1 when the entry is the one asked for, NETRC_TOO_LONG when it would be
// but does not fit, 0 when not.
int judge(const entry &e, std::string_view user) {
    if (!e.for_host || !e.has_password) return 0;
    // An entry that names no login passes for whatever user was asked for.
    if (!user.empty() && e.has_login && user != e.got.login) return 0;
    return e.too_long ? NETRC_TOO_LONG : 1;
}

// The value's word is consumed even for another host's entry; otherwise a password spelled
// "machine" would be taken for a keyword.
void take_value(reader &r, token &t, entry &e, char *field, size_t room, size_t max) {
    if (!r.next(t)) return;
    if (!e.for_host) return;
    if (t.too_long || t.len > max || t.len >= room) {
        e.too_long = true;
        return;
    }
    std::memcpy(field, t.text, t.len + 1);
}

} // namespace

int netrc_find(std::string_view text, std::string_view host, std::string_view user,
               netrc_login *out) {
    reader r{text};
    token t;
    entry e;
    // Once a machine entry matched the host, a later "default" is not used, even if that entry had
    // no password or another login.
    bool seen_host = false; // "default" serves only hosts no entry names
    auto finish = [&]() -> int {
        int v = judge(e, user);
        if (v == 1) *out = e.got;
        return v;
    };
    while (r.next(t)) {
        if (is(t, "machine") || is(t, "default")) {
            // The entry before this keyword is complete only now. The first one that fits ends the
            // search, so of two entries for the same host and user the earlier wins.
            int v = finish();
            if (v != 0) return v;
            e = entry{};
            if (is(t, "machine")) {
                if (!r.next(t)) break;
                e.for_host = same_host(t, host);
                seen_host = seen_host || e.for_host;
            } else {
                e.for_host = !seen_host;
            }
        } else if (is(t, "login")) {
            e.has_login = true;
            take_value(r, t, e, e.got.login, sizeof e.got.login, USER_MAX);
        } else if (is(t, "password")) {
            e.has_password = true;
            take_value(r, t, e, e.got.password, sizeof e.got.password, PASS_MAX);
        } else if (is(t, "account")) {
            r.next(t);
        } else if (is(t, "macdef")) {
            r.next(t);
            r.skip_macro();
        }
    }
    // The last entry has no keyword after it to close it, so it is judged here.
    return finish();
}

int netrc_unclosed_quote(std::string_view text) {
    reader r{text};
    token t;
    while (r.next(t)) {
        if (is(t, "macdef")) {
            r.next(t);
            r.skip_macro();
        }
    }
    if (r.unclosed == std::string_view::npos) return 0;
    int line = 1;
    for (size_t i = 0; i < r.unclosed; i++)
        line += text[i] == '\n';
    return line;
}

bool netrc_has_password(std::string_view text) {
    reader r{text};
    token t;
    while (r.next(t)) {
        if (is(t, "password")) return true;
        // Words inside a macro's body are commands, not entries, and must not count as a password.
        if (is(t, "macdef")) {
            r.next(t);
            r.skip_macro();
        }
    }
    return false;
}

namespace {

constexpr size_t NETRC_LIMIT = 1 << 20; // far more than any real netrc

// The value is refused as -p's would be.
void check_password(std::string_view pass, const char *where) {
    if (pass.size() > PASS_MAX) fatal("password too long");
    if (has_line_break(pass)) {
        std::fprintf(stderr, "The password in %s must not contain a carriage return or line feed\n",
                     escaped(where).c_str());
        std::exit(1);
    }
}

// The netrc file's path into path; false when there is none.
bool netrc_path(char (&path)[PATH_ROOM + 1]) {
    const char *home = home_dir();
    if (home == nullptr || *home == '\0') return false;
    for (const char *name : NETRC_NAMES) {
        // A path that does not fit ends the search, since a cut one would name another file.
        if (set_field(path, home) == -1 || add_field(path, "/") == -1 ||
            add_field(path, name) == -1)
            return false;
        file_stat st;
        if (path_stat(path, &st) == 0 && st.kind == KIND_FILE) return true;
    }
    return false;
}

// The whole file into text (room NETRC_LIMIT); its length, or -1.
long read_whole(const char *path, char *text) {
    int fd = file_open_read(path);
    if (fd == -1) return -1;
    size_t have = 0;
    for (;;) {
        long n = file_read(fd, text + have, NETRC_LIMIT - have);
        if (n <= 0) {
            file_close(fd);
            return n < 0 ? -1 : static_cast<long>(have);
        }
        have += static_cast<size_t>(n);
        if (have == NETRC_LIMIT) {
            file_close(fd);
            std::fprintf(stderr, "The netrc file %s is too large\n", escaped(path).c_str());
            std::exit(1);
        }
    }
}

int from_netrc() {
    static char path[PATH_ROOM + 1];
    if (!netrc_path(path)) return -1;
    static char text[NETRC_LIMIT];
    long len = read_whole(path, text);
    if (len < 0) return -1;
    std::string_view view(text, static_cast<size_t>(len));
    // A quote never closed swallows the rest of the file into one word:
    // whatever entry that reads as is not the one the file was meant to say.
    if (int line = netrc_unclosed_quote(view)) {
        std::memset(text, 0, static_cast<size_t>(len));
        std::fprintf(stderr, "unterminated quote in %s line %d\n", escaped(path).c_str(), line);
        std::exit(1);
    }
    // A password that others can read is no secret: refused, as the BSD
    // ftp client refuses it, rather than used.
    if (netrc_has_password(view) && file_others_may_read(path) == 1) {
        std::fprintf(stderr,
                     "The netrc file %s holds a password and others may read it: refused "
                     "(make it readable by its owner only: chmod 600)\n",
                     escaped(path).c_str());
        std::exit(1);
    }
    netrc_login found;
    int r = netrc_find(view, ftpinfo.run->server_name, ftpinfo.user, &found);
    std::memset(text, 0, static_cast<size_t>(len));
    if (r == NETRC_TOO_LONG) {
        std::fprintf(stderr, "The netrc entry for %s holds a login or password too long\n",
                     ftpinfo.run->server_name);
        std::exit(1);
    }
    if (r != 1) return -1;
    check_password(found.password, path);
    if (ftpinfo.user[0] == '\0') {
        if (has_line_break(found.login)) {
            std::fprintf(stderr,
                         "The login in %s must not contain a carriage return or line feed\n",
                         escaped(path).c_str());
            std::exit(1);
        }
        set_field(ftpinfo.user, found.login);
    }
    set_field(ftpinfo.pass, found.password, PASS_MAX);
    std::memset(&found, 0, sizeof found);
    return 0;
}

} // namespace

int take_password() {
    if (ftpinfo.pass[0] != '\0') return 0;
    const char *env = std::getenv(PASSWORD_VARIABLE);
    // A variable that is set but empty counts as unset, and the netrc file is tried.
    if (env != nullptr && *env != '\0') {
        check_password(env, PASSWORD_VARIABLE);
        set_field(ftpinfo.pass, env, PASS_MAX);
        return 0;
    }
    return from_netrc();
}

} // namespace dorv
