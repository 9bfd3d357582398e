// The server's side of --delete: what a directory holds, read from MLSD or
// from LIST in the forms the common servers send it. Everything a listing
// names comes from the server, so a name is taken only where it can name
// nothing but an entry of the directory listed.
#include "console/console.h"
#include "ftp/ftp.h"
#include "net/net.h"
#include "state/ftpinfo.h"
#include "text/text.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace dorv {

namespace {

// A word of a line: where it starts and how long it is.
struct word {
    size_t at, len;
};

// The blank-separated words of line, at most max of them.
size_t split_words(std::string_view line, word *out, size_t max) {
    size_t n = 0, i = 0;
    while (n < max) {
        while (i < line.size() && line[i] == ' ')
            i++;
        if (i == line.size()) break;
        size_t start = i;
        while (i < line.size() && line[i] != ' ')
            i++;
        out[n++] = {start, i - start};
    }
    return n;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_month(std::string_view s) {
    static const char *const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};
    if (s.size() != 3) return false;
    for (const char *m : months)
        if (lower(s[0]) == m[0] && lower(s[1]) == m[1] && lower(s[2]) == m[2]) return true;
    return false;
}

// "13:05", or a year ("2025").
bool is_time_or_year(std::string_view s) {
    if (s.size() == 4) return all_digits(s);
    return s.size() == 5 && is_digit(s[0]) && is_digit(s[1]) && s[2] == ':' && is_digit(s[3]) &&
           is_digit(s[4]);
}

// "drwxr-xr-x", "-rw-r--r--", perhaps followed by an ACL or context mark.
bool is_mode(std::string_view s) {
    if (s.size() < 10 || std::strchr("-dlbcps", s[0]) == nullptr) return false;
    for (size_t i = 1; i < 10; i++)
        if (std::strchr("rwxsStTl-", s[i]) == nullptr) return false;
    return s.size() == 10 || (s.size() == 11 && std::strchr("+@.", s[10]) != nullptr);
}

int month_number(std::string_view s) {
    static const char *const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                         "jul", "aug", "sep", "oct", "nov", "dec"};
    for (int i = 0; i < 12; i++)
        if (lower(s[0]) == months[i][0] && lower(s[1]) == months[i][1] &&
            lower(s[2]) == months[i][2])
            return i + 1;
    return 0;
}

// The day of y-m-d since 1970, or false when the calendar has no such day.
bool real_day(int64_t y, int64_t m, int64_t d, int64_t *days) {
    *days = days_from_civil(y, m, d);
    int64_t yy, mm, dd;
    civil_from_days(*days, &yy, &mm, &dd);
    return yy == y && mm == m && dd == d;
}

// The time a listing's date words tell (see parse_list_line_dated); -1
// when they name no day, or the year cannot be told.
void take_list_time(std::string_view month, std::string_view day, std::string_view when,
                    int64_t now_ms, listed_entry *e) {
    constexpr int64_t DAY_MS = 86400000;
    int64_t m = month_number(month), d = read_number(day, 10, 0, 31), days;
    if (when.size() == 4) {
        if (!real_day(read_number(when, 10, 0, 9999), m, d, &days)) return;
        e->mtime_ms = days * DAY_MS;
        e->span_min = 24 * 60;
        return;
    }
    int64_t hh = read_number(when.substr(0, 2), 10, 0, 99),
            mi = read_number(when.substr(3), 10, 0, 99);
    if (hh > 23 || mi > 59 || now_ms < 0) return;
    // Such a time is shown for what changed within the last half year as
    // the server's clock reads it: of the years around now exactly one
    // puts the day within a window narrower than a year around that.
    int64_t y, mm, dd;
    civil_from_days(now_ms / DAY_MS, &y, &mm, &dd);
    for (int64_t year = y - 1; year <= y + 1; year++) {
        if (!real_day(year, m, d, &days)) continue;
        int64_t t = days * DAY_MS + (hh * 60 + mi) * 60000;
        if (t >= now_ms - 190 * DAY_MS && t <= now_ms + 2 * DAY_MS) {
            e->mtime_ms = t;
            e->span_min = 1;
            return;
        }
    }
}

// "-rw-r--r--   1 owner group   1234 Jan  2 13:05 name": the owner and the
// group may be missing or hold blanks, so the date is found by its shape,
// the size right before it; the name is what follows the single blank
// after the time or year. With now_ms given, the time too.
int parse_unix_line(std::string_view line, const int64_t *now_ms, listed_entry *e) {
    word w[12];
    size_t n = split_words(line, w, 12);
    if (n < 6 || w[0].at != 0 || !is_mode(line.substr(0, w[0].len))) return -1;
    for (size_t i = 2; i + 2 < n; i++) {
        std::string_view month = line.substr(w[i].at, w[i].len);
        std::string_view day = line.substr(w[i + 1].at, w[i + 1].len);
        std::string_view when = line.substr(w[i + 2].at, w[i + 2].len);
        std::string_view size = line.substr(w[i - 1].at, w[i - 1].len);
        if (!is_month(month) || !all_digits(day) || day.size() > 2 || !is_time_or_year(when) ||
            !all_digits(size))
            continue;
        size_t name_at = w[i + 2].at + w[i + 2].len + 1;
        if (name_at >= line.size()) return -1;
        std::string_view name = line.substr(name_at);
        char type = line[0];
        e->kind = type == '-' ? LISTED_FILE : type == 'd' ? LISTED_DIR : LISTED_OTHER;
        if (type == 'l') {
            size_t arrow = name.find(" -> ");
            if (arrow != std::string_view::npos) name = name.substr(0, arrow);
        }
        if (name.empty()) return -1;
        e->name = name;
        size_t used = 0;
        e->size = read_number(size, 10, -1, INT64_MAX, &used);
        if (used != size.size()) e->size = -1;
        if (now_ms != nullptr) take_list_time(month, day, when, *now_ms, e);
        return 0;
    }
    return -1;
}

// "01-02-27  01:05PM       <DIR>          name", or a size in place of <DIR>.
int parse_dos_line(std::string_view line, listed_entry *e) {
    word w[3];
    if (split_words(line, w, 3) != 3 || w[0].at != 0) return -1;
    std::string_view date = line.substr(0, w[0].len);
    std::string_view time = line.substr(w[1].at, w[1].len);
    std::string_view what = line.substr(w[2].at, w[2].len);
    bool date_ok = (date.size() == 8 || date.size() == 10) && date[2] == '-' && date[5] == '-' &&
                   all_digits(date.substr(0, 2)) && all_digits(date.substr(3, 2)) &&
                   all_digits(date.substr(6));
    std::string_view clock = time.substr(0, 5);
    std::string_view half = time.substr(clock.size());
    bool time_ok = clock.size() == 5 && clock[2] == ':' && all_digits(clock.substr(0, 2)) &&
                   all_digits(clock.substr(3)) &&
                   (half.empty() || half == "AM" || half == "PM" || half == "am" || half == "pm");
    if (!date_ok || !time_ok) return -1;
    size_t name_at = w[2].at + w[2].len;
    while (name_at < line.size() && line[name_at] == ' ')
        name_at++;
    if (name_at >= line.size()) return -1;
    if (what == "<DIR>") {
        e->kind = LISTED_DIR;
    } else if (all_digits(what)) {
        e->kind = LISTED_FILE;
        e->size = read_number(what, 10, -1, INT64_MAX);
    } else {
        return -1;
    }
    e->name = line.substr(name_at);
    return 0;
}

} // namespace

// Without now_ms no time is read.
static int parse_any_line(std::string_view line, const int64_t *now_ms, listed_entry *e) {
    *e = listed_entry{};
    if (parse_unix_line(line, now_ms, e) == 0 || parse_dos_line(line, e) == 0) return 0;
    *e = listed_entry{};
    return -1;
}

int parse_list_line(std::string_view line, listed_entry *e) {
    return parse_any_line(line, nullptr, e);
}

int parse_list_line_dated(std::string_view line, int64_t now_ms, listed_entry *e) {
    return parse_any_line(line, &now_ms, e);
}

bool listed_name_safe(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // A blank at either end may be the listing's alignment rather than the
    // name's, and servers may trim it from DELE's argument: the command
    // would then name another file.
    if (name.front() == ' ' || name.back() == ' ') return false;
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) return false;
    }
    return name.size() <= PATH_ROOM;
}

// A listing larger than this is not taken: a directory that cannot be
// listed whole is not pruned at all.
constexpr size_t LISTING_TEXT_MAX = 64u << 20;

// Reads the listing on the data connection to its end, then the final
// reply. 0 with the text in out; -1 when the connection was lost, 1 when
// the listing failed otherwise (broken off, stalled, too large, refused).
static int read_listing_text(std::string &out) {
    char buf[16384];
    bool whole = true;
    for (;;) {
        // The wait runs again each time bytes come: a slow but steady
        // server must not look like a stalled one.
        if (conn_wait_readable(ftpinfo.data_sock, ftpinfo.run->data_stall_timeout_ms) != 1) {
            whole = false;
            break;
        }
        long n = conn_recv(ftpinfo.data_sock, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0 || out.size() + static_cast<size_t>(n) > LISTING_TEXT_MAX) {
            whole = false;
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    conn_close(ftpinfo.data_sock);
    char c = get_reply();
    if (c == '\0') return -1;
    return whole && c == '2' ? 0 : 1;
}

// One listing of the current directory with the command list_verb names.
static int list_once(std::string &text) {
    ftpinfo.attempt.list_path[0] = '\0';
    if (open_listing() == -1) {
        conn_close(ftpinfo.data_sock);
        char c = reply_class();
        // A listing begun and not sent would have its end answer a later command.
        return c == '\0' || c == '1' ? -1 : 1;
    }
    return read_listing_text(text);
}

int ftp_list_here(std::vector<remote_entry> &out, int *kept, bool mlsd) {
    out.clear();
    *kept = 0;
    std::string text;
    int r;
    for (;;) {
        ftpinfo.attempt.list_verb = mlsd                         ? LIST_MLSD
                                    : ftpinfo.session.list_plain ? LIST_PLAIN
                                                                 : LIST_ALL;
        r = list_once(text);
        // A server that takes no options after LIST gets the plain one,
        // which may leave out hidden names: those are then only not deleted.
        if (r == 1 && ftpinfo.attempt.list_verb == LIST_ALL && reply_class() == '5') {
            dbg_print("LIST -a refused: plain LIST from now on\n");
            ftpinfo.session.list_plain = 1;
            text.clear();
            continue;
        }
        break;
    }
    // What -N lists is always MLSD.
    ftpinfo.attempt.list_verb = LIST_MLSD;
    if (r != 0) return r;
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        listed_entry e;
        if ((mlsd ? parse_mlsd_line(line, &e) : parse_list_line(line, &e)) == -1) {
            // ls's own first line says how many blocks, and names nothing.
            if (!mlsd && line.substr(0, 6) == "total " && all_digits(line.substr(6))) continue;
            dbg_print("Listing line not understood, its entry kept: %s\n", line);
            (*kept)++;
            continue;
        }
        if (e.self || e.name == "." || e.name == "..") continue;
        if (!listed_name_safe(e.name)) {
            dbg_print("Listed name kept, it could name another directory's entry: %s\n", e.name);
            (*kept)++;
            continue;
        }
        out.push_back({std::string(e.name), e.kind});
    }
    return 0;
}

} // namespace dorv
