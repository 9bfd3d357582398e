// The server's side of one file: its directory (CWD, and MKD where it is
// missing), the size and age of an earlier copy (SIZE, MDTM) and the
// restart marker (REST).
#include "console/console.h"
#include "ftp/ftp.h"
#include "net/net.h"
#include "state/dir_set.h"
#include "state/ftpinfo.h"
#include "state/server_clock.h"
#include "text/text.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace dorv {

int ftp_cwd() {
    return exchange("CWD", ftpinfo.remote_dir) == '2' ? 0 : -1;
}

int ftp_mkdirs() {
    // An absolute directory is built from the root; a relative one from
    // where the login put the session, which is where the refused CWD left
    // it: on a server whose users are not locked into their home, "/" is
    // the machine's root, not the user's.
    if (ftpinfo.remote_dir[0] == '/' && exchange("CWD", "/") != '2') return -1;
    char tmpbuf[sizeof ftpinfo.remote_dir];
    set_field(tmpbuf, ftpinfo.remote_dir);
    // Components in order from the root; empty ones (leading, trailing or
    // doubled '/') are skipped.
    for (char *part = tmpbuf; *part != '\0';) {
        char *end = std::strchr(part, '/');
        char *next = end ? end + 1 : part + std::strlen(part);
        if (end) *end = '\0';
        if (*part != '\0' && exchange("CWD", part) != '2') {
            // There the CWD follows whatever MKD is answered: both go at once.
            if (ftpinfo.session.session_no > 0) {
                queue_cmd("MKD", part);
                queue_cmd("CWD", part);
                send_queued();
            }
            char made = exchange("MKD", part);
            // Sessions side by side may make the same directory at once:
            // the one that comes second is refused, and the directory is
            // there all the same.
            bool racing = ftpinfo.session.session_no > 0 && made != '\0';
            if (made != '2' && !racing) return -1;
            if (made == '2')
                note_made_dir(std::string_view(
                    ftpinfo.remote_dir, static_cast<size_t>(part - tmpbuf) + std::strlen(part)));
            if (exchange("CWD", part) != '2') return -1;
        }
        // Each step of the way is a directory the run now knows, named as
        // remote_dir names it.
        if (*part != '\0')
            dir_set_add(ftpinfo.run->dirs_reached,
                        std::string_view(ftpinfo.remote_dir,
                                         static_cast<size_t>(part - tmpbuf) + std::strlen(part)));
        part = next;
    }
    return 0;
}

int64_t parse_size_reply(const char *reply) {
    if (std::strlen(reply) < 4) return 0;
    // A negative size names no usable offset.
    return read_number(reply + 4, 0, 0, INT64_MAX);
}

// n digits at text as a number; -1 when any is not a digit.
static int64_t digits(const char *text, int n) {
    int64_t v = 0;
    for (int i = 0; i < n; i++) {
        if (!is_digit(text[i])) return -1;
        v = v * 10 + (text[i] - '0');
    }
    return v;
}

int parse_ftp_time(std::string_view t, int64_t *ms) {
    if (t.size() < 14 || digits(t.data(), 14) == -1) return -1;
    int64_t y = digits(t.data(), 4), mo = digits(t.data() + 4, 2), d = digits(t.data() + 6, 2);
    int64_t h = digits(t.data() + 8, 2), mi = digits(t.data() + 10, 2),
            s = digits(t.data() + 12, 2);
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return -1;
    int64_t frac = 0;
    size_t p = 14;
    if (p < t.size() && t[p] == '.') {
        p++;
        int n = 0;
        for (; p < t.size() && is_digit(t[p]); p++, n++)
            if (n < 3) frac = frac * 10 + (t[p] - '0');
        if (n == 0) return -1;
        for (; n < 3; n++)
            frac *= 10;
    }
    if (p != t.size()) return -1;
    *ms = ((days_from_civil(y, mo, d) * 24 + h) * 60 + mi) * 60000 + s * 1000 + frac;
    return 0;
}

int parse_mdtm_reply(const char *reply, int64_t *ms) {
    if (std::strncmp(reply, "213 ", 4) != 0) return -1;
    std::string_view t(reply + 4);
    size_t end = t.find_first_of("\r\n ");
    return parse_ftp_time(t.substr(0, end == std::string_view::npos ? t.size() : end), ms);
}

void format_ftp_time(int64_t ms, char *out, size_t room) {
    int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    int64_t rest = secs - days * 86400;
    int64_t y, m, d;
    civil_from_days(days, &y, &m, &d);
    std::snprintf(out, room, "%04lld%02lld%02lld%02lld%02lld%02lld", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d),
                  static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                  static_cast<long long>(rest % 60));
}

// Reads back the copy's last bytes (REST and RETR) and compares them with
// the local file's at the same offsets: whether they show the copy to be
// the beginning of the local file as it is now. A refusal, a marker not
// taken, a read that fails or more bytes than the copy was said to hold
// show nothing.
static bool copy_proven() {
    int64_t held = ftpinfo.remote_size;
    int64_t n = held < PROOF_BYTES ? held : PROOF_BYTES;
    std::string mine(static_cast<size_t>(n), '\0');
    int fd = file_open_read(ftpinfo.local_file);
    if (fd == -1) return false;
    int64_t got = 0;
    if (file_seek(fd, held - n) == 0)
        while (got < n) {
            long k = file_read(fd, mine.data() + got, static_cast<size_t>(n - got));
            if (k <= 0) break;
            got += k;
        }
    file_close(fd);
    if (got != n) return false;
    ftpinfo.attempt.readback_at = held - n;
    if (open_readback() == -1) {
        conn_close(ftpinfo.data_sock);
        dbg_print("No read-back of %s: %s\n", store_name(), ftpinfo.replybuf);
        return false;
    }
    // One byte more than asked for tells a copy longer than said, or a
    // marker the server ignored.
    std::string theirs;
    char buf[16384];
    bool ended = false;
    while (static_cast<int64_t>(theirs.size()) <= n) {
        if (conn_wait_readable(ftpinfo.data_sock, ftpinfo.run->data_stall_timeout_ms) != 1) break;
        long k = conn_recv(ftpinfo.data_sock, buf, sizeof buf);
        ended = k == 0;
        if (k <= 0) break;
        theirs.append(buf, static_cast<size_t>(k));
    }
    // A copy sent to its end is closed in order: over TLS a server that
    // saw its session cut would not let the next data connection resume it.
    if (ended) tcp_finish_send(ftpinfo.data_sock, ftpinfo.run->data_stall_timeout_ms);
    conn_close(ftpinfo.data_sock);
    // The final reply, whatever it says: reading stopped where it had to.
    get_reply();
    bool same = ftpinfo.attempt.readback_at != -1 && theirs == mine;
    dbg_print("The last %l bytes of the server's copy of %s %s the local file's\n", n, store_name(),
              same ? "match" : "do not match");
    return same;
}

// Whether an earlier attempt of this run wrote the copy from the local
// file as it still is.
static bool copy_written_here() {
    return ftpinfo.file.copy_ours && ftpinfo.file.local_mtime_ms != INT64_MAX &&
           ftpinfo.file.ours_mtime_ms == ftpinfo.file.local_mtime_ms &&
           ftpinfo.file.ours_size == ftpinfo.local_size;
}

// Whether the remote copy may be a partial upload of the local file as it
// is now. Its time must show it was written after the local file last
// changed (a copy older than that is an earlier version, whatever its
// size); a time that shows it only in some zones, or none at all, leaves it
// to what this run sent, else to the copy's last bytes.
static bool copy_is_current() {
    char c = exchange("MDTM", store_name());
    if (c == '\0') return false;
    if (c == '2') {
        int64_t remote_ms;
        if (parse_mdtm_reply(ftpinfo.replybuf, &remote_ms) == -1) return false;
        if (ftpinfo.file.local_mtime_ms > INT64_MAX - COPY_AGE_MARGIN_MS) return false; // unknown
        int64_t offset = 0;
        bool known = server_clock_known(&offset);
        time_verdict v = compare_told_time(remote_ms, ftpinfo.file.local_mtime_ms,
                                           COPY_AGE_MARGIN_MS, known ? &offset : nullptr);
        if (v == TIME_NOT_LATER) dbg_print("Remote copy is older than the local file\n");
        if (v != TIME_UNSURE) return v == TIME_LATER;
    } else if (!reply_not_implemented()) {
        return false;
    }
    if (copy_written_here()) return true;
    // The server's digest of the whole copy proves every byte of it, and
    // moves none back; without one, its last bytes are read back.
    int digest = ftp_prove_prefix(ftpinfo.remote_size);
    if (digest == -2) return false;
    if (digest != -1) return digest == 1;
    return copy_proven();
}

char ftp_rest(int64_t offset) {
    std::snprintf(ftpinfo.numbuf, sizeof ftpinfo.numbuf, "%lld", static_cast<long long>(offset));
    return exchange("REST", ftpinfo.numbuf);
}

int ftp_size() {
    ftpinfo.restart_at = 0;
    ftpinfo.attempt.send_rest = 0;
    if (ftpinfo.overwrite) return -1;
    if (exchange("SIZE", store_name()) == '2')
        ftpinfo.remote_size = parse_size_reply(ftpinfo.replybuf);
    else
        ftpinfo.remote_size = 0;
    dbg_print("Remote filesize: %d\n", ftpinfo.remote_size);
    // A copy whose digest was wrong is no start for the rest of the file.
    if (ftpinfo.remote_size >= ftpinfo.local_size || !ftpinfo.resume || ftpinfo.file.whole_next)
        return 0;
    // On a kept session the marker is at 0 already: the login's probe put
    // it there, every transfer since used it up, and a failed one ended the
    // session. Saying so again would cost a round trip per file.
    if (ftpinfo.remote_size == 0 && ftpinfo.session.session_open) return 0;
    // The marker itself is sent right before STOR (open_data): a server may
    // forget it on any command in between.
    ftpinfo.attempt.send_rest = 1;
    if (ftpinfo.remote_size > 0 && !copy_is_current()) {
        dbg_print("Sending %s whole\n", ftpinfo.local_file);
        return 0;
    }
    ftpinfo.restart_at = ftpinfo.remote_size;
    return 0;
}

} // namespace dorv
