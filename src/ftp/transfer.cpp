#include "console/console.h"
#include "console/screen.h"
#include "ftp/ftp.h"
#include "net/net.h"
#include "net/rate.h"
#include "state/ftpinfo.h"
#include "state/server_clock.h"
#include "text/text.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace dorv {

// The progress texts are those the file read 4096 bytes at a time would
// give: after each such step the percentage done, written only when its
// text changed, and after the last, shorter step at the end of the file.
// Formatting a double costs more than the rest, so the rounded value is
// compared first: "%.0f" rounds to nearest with ties to even, as nearbyint
// does, so an equal rounded value means an equal text. An empty file that
// grew gives an infinite value, equal to itself too.
constexpr int64_t PROGRESS_STEP = 4096;

struct progress {
    int64_t shown_to = 0; // bytes sent whose steps were looked at
    double rounded = -1;  // the rounded percentage last written
};

static void show_step(progress &p, int64_t step_end) {
    double v = 100.0 * static_cast<double>(ftpinfo.restart_at + step_end) /
               static_cast<double>(ftpinfo.local_size);
    double rounded = std::nearbyint(v);
    if (rounded == p.rounded) return;
    p.rounded = rounded;
    std::printf("%.0f%%\r", v);
}

static void show_progress(progress &p, int64_t sent, bool at_end) {
    // On a terminal the line is redrawn in place, a few times a second.
    if (screen_on()) return;
    // Files sent side by side would mix their percentages on one line.
    if (ftpinfo.run->quiet || ftpinfo.session.session_no > 0) return;
    double before = p.rounded;
    for (int64_t step = p.shown_to + PROGRESS_STEP; step <= sent; step += PROGRESS_STEP)
        show_step(p, step);
    p.shown_to = sent - sent % PROGRESS_STEP;
    if (at_end && sent > p.shown_to) {
        show_step(p, sent);
        p.shown_to = sent;
    }
    if (p.rounded != before) std::fflush(stdout);
}

// The percentage the pieces end on, as the last line of show_progress
// gives it, for a terminal's line to end on too.
struct percent_text {
    char text[32];
};
static percent_text final_percent(int64_t sent) {
    percent_text t{};
    if (ftpinfo.local_size > 0 || sent > 0)
        std::snprintf(t.text, sizeof t.text, "%.0f%%",
                      100.0 * static_cast<double>(ftpinfo.restart_at + sent) /
                          static_cast<double>(ftpinfo.local_size));
    return t;
}

// A peer that takes fewer bytes than this within the stall time holds the
// transfer up as surely as one that takes none.
constexpr int64_t STALL_FLOOR = 64 * 1024;

// The stall time runs from the start and again each time the peer has
// taken STALL_FLOOR more bytes. What the peer took is what the system
// handed on and saw acknowledged where it tells, else what it accepted
// from us: a large send buffer fills and empties in large steps, which
// must not look like a stall on a slow but steady connection.
struct stall_clock {
    deadline end{0};      // when the stall time runs out
    int64_t taken_at = 0; // bytes the peer had taken when it started
    int64_t floor = 0;    // what the peer must take within the stall time
};

// Under a rate limit the floor is what the limit lets through in half the
// stall time, or a slow run would look stalled.
static int64_t stall_floor() {
    int64_t floor = rate_bytes_in(ftpinfo.run->data_stall_timeout_ms) / 2;
    if (floor > STALL_FLOOR) floor = STALL_FLOOR;
    return floor < 1 ? 1 : floor;
}

static int64_t taken(int64_t sent) {
    int64_t queued = conn_unacked(ftpinfo.data_sock);
    return queued < 0 || queued > sent ? sent : sent - queued;
}

static void restart(stall_clock &c, int64_t taken_now) {
    c.end = deadline_in(ftpinfo.run->data_stall_timeout_ms);
    c.taken_at = taken_now;
}

// How long one send may wait before the peer's progress is looked at
// again: a clock restarted late would stretch the stall time.
static int probe_ms(const stall_clock &c) {
    int left = ms_left(c.end), probe = ftpinfo.run->data_stall_timeout_ms / 8 + 1;
    return left < probe ? left : probe;
}

// 0 while the peer keeps up; -1 once the stall time ran out first.
static int check(stall_clock &c, int64_t sent) {
    int64_t t = taken(sent);
    if (t - c.taken_at >= c.floor) {
        restart(c, t);
        return 0;
    }
    return passed(c.end) ? -1 : 0;
}

// Sends the file from restart_at to its end; the count sent, or -1 when a
// read or a send failed or the peer stalled (the message is written here).
static int64_t send_pieces(int fd) {
    progress shown;
    stall_clock clock;
    clock.floor = stall_floor();
    restart(clock, 0);
    // What went before the server's reply to STOR, and with it maybe the
    // end of the data.
    int64_t sent = ftpinfo.attempt.sent_ahead;
    ftpinfo.file.file_bytes_sent += sent;
    ftpinfo.file.file_restart_at = ftpinfo.restart_at;
    // Unlimited, a call may send the whole file; under a rate limit it
    // sends a small piece and waits its turn.
    int64_t piece = rate_piece();
    while (!ftpinfo.data_sock.send_ended) {
        int64_t want = INT64_MAX - ftpinfo.restart_at - sent;
        if (piece < want) want = piece;
        int64_t n =
            conn_send_file(ftpinfo.data_sock, fd, ftpinfo.restart_at + sent, want, probe_ms(clock));
        if (n == SEND_FILE_END) break;
        if (n == SEND_FILE_READ_FAILED) {
            report("Error reading local file", ftpinfo.local_file, file_error_text());
            return -1;
        }
        if (n > 0) {
            sent += n;
            ftpinfo.file.file_bytes_sent += n;
            screen_progress(ftpinfo.session.session_no, ftpinfo.restart_at + sent, n);
            show_progress(shown, sent, false);
            if (piece != INT64_MAX) rate_take(n);
        }
        if (n == -1 || check(clock, sent) == -1) {
            report("Error encountered during uploading data", ftpinfo.local_file);
            ftp_abort();
            return -1;
        }
    }
    show_progress(shown, sent, true);
    // What is still queued must keep moving too; the last few KiB and the
    // server's close are the end-of-transfer check's to wait for.
    for (uint32_t pause = 1; conn_unacked(ftpinfo.data_sock) >= STALL_FLOOR;
         pause = pause < 32 ? 2 * pause : 50) {
        if (check(clock, sent) == -1) {
            report("Error encountered during uploading data", ftpinfo.local_file);
            ftp_abort();
            return -1;
        }
        sleep_ms(pause);
    }
    return sent;
}

// The file's path on the server as the commands named it, for messages.
static message_line remote_path() {
    message_line m;
    // A tree's directories come without their final '/'.
    size_t n = std::strlen(ftpinfo.remote_dir);
    const char *sep = n > 0 && ftpinfo.remote_dir[n - 1] != '/' ? "/" : "";
    int len = std::snprintf(m.text, sizeof m.text, "%s%s%s", ftpinfo.remote_dir, sep,
                            ftpinfo.remote_file);
    // A message may be cut where a command never is; the cut shows.
    if (len < 0 || static_cast<size_t>(len) >= sizeof m.text)
        std::memcpy(m.text + sizeof m.text - 4, "...", 4);
    return m;
}

// The file this session uploads next starts with the end of this one: its
// SIZE and, passive, its PASV; when it lies in another directory, the move
// there with its first commands, where the move can go ahead. Judged first
// (-N), its SIZE and MDTM go before them where no listing tells, and
// nothing goes where its copy is there or not known yet. Whatever the
// replies before them say, theirs are read: a failed check ends the
// session, and on any other way they are passed over.
void queue_next_file() {
    const char *next = ftpinfo.session.next_file;
    if (!ftpinfo.session.session_open || next[0] == '\0' || !may_go_ahead(AHEAD_OF_FILE_BEFORE))
        return;
    bool elsewhere = ftpinfo.session.next_dir[0] != '\0' &&
                     std::strcmp(ftpinfo.session.next_dir, ftpinfo.remote_dir) != 0;
    bool judged = ftpinfo.run->newer_only, temp = ftpinfo.run->temp_names;
    char temp_name[PATH_ROOM + 1];
    if (temp && temp_name_of(next, temp_name, sizeof temp_name) == -1) return;
    const char *store = temp ? temp_name : next;
    if (elsewhere) {
        // The session's move there goes too; judged first, only where its
        // directory's listing shows no copy (it is judged there then).
        if (judged && ftp_next_judgement(ftpinfo.session.next_dir, next) != NEXT_NO_COPY) return;
        queue_move_ahead(ftpinfo.session.next_dir, store);
        return;
    }
    if (judged) {
        next_judgement j = ftp_next_judgement(ftpinfo.remote_dir, next);
        if (j == NEXT_UNKNOWN) return;
        if (j == NEXT_ASKED) {
            queue_cmd("SIZE", next);
            queue_cmd("MDTM", next);
        }
    }
    queue_cmd("SIZE", store);
    if (ftpinfo.passive) queue_cmd("PASV");
}

// What goes with the check of the copy: the server told its time (-N), and
// the next file's first commands, unless a step between waits for its
// reply alone (a digest, the server's clock learnt) or the rename (-T)
// takes them: the time set goes with the rename then, once the check has
// answered.
static void queue_with_check() {
    if (ftpinfo.session.hash_way != HASH_WAY_NONE || ftpinfo.run->temp_names) return;
    int64_t offset;
    if (ftpinfo.run->newer_only) {
        if (!ftpinfo.session.feat_mfmt && !server_clock_known(&offset)) return;
        queue_set_time();
    }
    queue_next_file();
}

// Whether nothing goes with the check of the copy (queue_with_check): no
// time to set, and no next file's commands.
static bool check_goes_alone() {
    if (ftpinfo.session.hash_way != HASH_WAY_NONE || ftpinfo.run->temp_names) return true;
    if (ftpinfo.run->newer_only) {
        if (ftpinfo.session.feat_mfmt) return false;
        // Nothing goes with it until the server's clock is known.
        int64_t offset;
        if (!server_clock_known(&offset)) return true;
    }
    return !ftpinfo.session.session_open || ftpinfo.session.next_file[0] == '\0' ||
           !may_go_ahead(AHEAD_OF_FILE_BEFORE);
}

// The size check written as the data connection closes, before the final
// reply: it is the command that follows the transfer whatever its end, so
// it saves the wait for that reply where it goes alone (one file, the last
// one, or one whose rename waits for the check). What goes with it waits
// for the final reply as before, which costs no more than the check
// written then would: a server that reads commands while it still takes
// the data may act on them at once, and one that opens a data connection
// (PASV) then drops the transfer's. Not where nothing may go ahead, nor on
// a server that answered every check before the transfer's end.
// Whether the size check may be written before the final reply at all:
// the session still groups, has not seen every check answered too soon,
// holds nothing unanswered, and the rule lets the file's own step go ahead.
static bool check_may_precede_end() {
    return !ftpinfo.session.one_at_a_time && !ftpinfo.session.check_late && queued_count() == 0 &&
           may_go_ahead(AHEAD_OF_OWN_STEP);
}

static bool check_goes_early() {
    return check_may_precede_end() && check_goes_alone();
}

// The check with the next file's first commands (queue_with_check), before
// the final reply too, once the server has closed the data connection
// (server_closed): the transfer has ended on its side, so a PASV can no
// longer cut into it, and a server that replies only after its close is
// acknowledged (vsftpd) answers them all behind the final reply, in the
// same round trip. The commands and their order stay those written after
// the final reply; only a time set (-N where the server sets times, MFMT)
// still waits for it, since a copy the final reply refuses must not take
// the local file's time. A relay in
// between may close our side before the server has seen the data's end:
// until the session has seen ENDS_BEFORE_GROUPS checks written so answered
// after the final reply, the check goes alone, and the rest after the
// final reply as before.
constexpr int ENDS_BEFORE_GROUPS = 2;
static bool group_goes_early(bool server_closed) {
    return server_closed && check_may_precede_end() &&
           !(ftpinfo.run->newer_only && ftpinfo.session.feat_mfmt) && !check_goes_alone();
}

static void note_check_late() {
    if (!ftpinfo.session.check_late)
        dbg_print("The server answered the size check before the transfer's end: the check "
                  "waits for the final reply from now on\n");
    ftpinfo.session.check_late = 1;
}

// How long the size check waits, after our end of the data, for the
// server's end before it goes on its own. A server that closes its side
// once it has taken ours (pyftpdlib) does so a round trip later over a
// slow link: the check written after that close would wait a round trip
// more for its answer. Written this long after our end instead, it reaches
// the server as long after the end of the data, time enough for a server
// that reads both connections at once to take the end first (bench/README.md
// has the measurement); on a near link, and from a server that closes its
// side at once (vsftpd), the close comes first and the check follows it as
// before.
constexpr int CHECK_GRACE_MS = 4;

// Not after more than this was sent: a server may still be taking a larger
// file's last bytes from its socket when the check comes (one slow to
// write them, or a reader as slow as the scripted one of the tests), and
// the check must reach it after the end of the data, not in the middle of
// the transfer. A larger file takes long enough for the round trip saved
// to matter little.
constexpr int64_t CHECK_BEFORE_CLOSE_MAX = 64 * 1024;

// Ends our side of the data connection, and writes the size check if the
// server's end is slow to come after a small file: whether it was written.
static bool check_with_data_end(int64_t sent) {
    if (sent > CHECK_BEFORE_CLOSE_MAX || tcp_end_send(ftpinfo.data_sock) == -1) return false;
    if (conn_wait_readable(ftpinfo.data_sock, CHECK_GRACE_MS) != 0) return false;
    queue_cmd("SIZE", store_name());
    send_queued();
    return true;
}

// A check answered too soon costs what the check after the final reply
// does, and one answered in order saves a round trip: only a server that
// has answered every one too soon, three of them, gets its checks after
// the final reply from then on.
constexpr int CHECKS_TOO_SOON_MAX = 3;

static void note_check_too_soon() {
    dbg_print("The server answered the size check before the transfer's end: it is asked again\n");
    ftpinfo.session.checks_too_soon++;
    if (ftpinfo.session.check_in_order || ftpinfo.session.checks_too_soon < CHECKS_TOO_SOON_MAX)
        return;
    if (!ftpinfo.session.check_late)
        dbg_print("The size check waits for the final reply from now on\n");
    ftpinfo.session.check_late = 1;
}

// Whether replybuf holds what a transfer's good end gets, not a size.
static bool reads_as_transfer_end() {
    return std::strncmp(ftpinfo.replybuf, "226", 3) == 0 ||
           std::strncmp(ftpinfo.replybuf, "250", 3) == 0;
}

// The final reply of the transfer. A size that comes before it was told
// before the copy's last bytes may have been written: it is passed over
// and *early_trusted cleared.
static char final_reply(bool early, bool grouped, bool *early_trusted) {
    *early_trusted = early;
    char c = get_reply();
    if (grouped && c == '2' && !reads_as_transfer_end()) {
        // Answered before its final reply, the group leaves no way to tell
        // which of the replies that follow is the final one.
        note_check_late();
        groups_misplaced();
        return '\0';
    }
    if (early && c == '2' && std::strncmp(ftpinfo.replybuf, "213", 3) == 0) {
        answered_ahead();
        *early_trusted = false;
        note_check_too_soon();
        c = get_reply();
    }
    return c;
}

// Asks the size of the server's copy after the final reply.
static char ask_size() {
    queue_cmd("SIZE", store_name());
    queue_with_check();
    send_queued();
    return exchange("SIZE", store_name());
}

// The size of the copy, asked with the data connection's close or after the
// final reply. An early answer that came after the final reply is judged
// as the one asked after it would be; one that came before it is passed
// over and the size asked again. *final_class is mended where the early
// check's refusal came in the final reply's place.
static char size_of_copy(char *final_class, bool early, bool grouped, bool early_trusted) {
    if (!early || !early_trusted) return ask_size();
    // What goes with the check follows it, as it would without it.
    if (!grouped) {
        queue_with_check();
        send_queued();
    }
    char c = exchange("SIZE", store_name());
    if (*final_class != '2' && reads_as_transfer_end()) {
        *final_class = '2';
        note_check_too_soon();
        // The commands held behind it are passed over: their own steps
        // write them again.
        return exchange("SIZE", store_name());
    }
    if (c != '\0') ftpinfo.session.check_in_order = 1;
    return c;
}

// Decides whether the file has arrived from the size of the server's copy:
// only when the server holds as many bytes as the local file has, whatever
// the final reply said. A server that cannot tell sizes leaves the final
// reply to decide. The attempt's result.
static int check_arrival(char final_class, int64_t sent, bool early, bool grouped,
                         bool early_trusted) {
    char c = size_of_copy(&final_class, early, grouped, early_trusted);
    // The local file changed while it was sent: not this copy's fault, and
    // the next attempt, at once, looks at the file again.
    bool all_sent = ftpinfo.restart_at + sent == ftpinfo.local_size;
    int changed = final_class == '2' ? 1 : -1;
    if (c == '2') {
        int64_t held = parse_size_reply(ftpinfo.replybuf);
        if (!all_sent) return changed;
        if (held == ftpinfo.local_size) {
            int digest = ftp_verify_copy(remote_path().text);
            if (digest != 0) return -1;
            ftpinfo.done = 1;
            ftpinfo.attempt.size_checked = 1;
            return 0;
        }
        if (ftpinfo.restart_at > 0 && final_class == '2') {
            // The server called a restarted upload complete and holds a copy
            // of the wrong size: its restarts cannot be trusted. The next
            // attempt, at once, replaces the copy whole.
            ftpinfo.resume = 0;
            say_errf("The server did not restart the upload correctly: sending "
                     "whole files from now on\n");
            return 1;
        }
        char text[100];
        std::snprintf(text, sizeof text, "The server holds %lld of %lld bytes",
                      static_cast<long long>(held), static_cast<long long>(ftpinfo.local_size));
        report(text, remote_path().text);
        return -1;
    }
    // No reply at all (the connection is gone) checks nothing either.
    if (c == '\0' || reply_not_implemented()) {
        if (!ftpinfo.session.size_unchecked_noted)
            dbg_print("The server cannot tell the file's size: the upload could not be checked\n");
        ftpinfo.session.size_unchecked_noted = 1;
        if (!all_sent || final_class != '2') return changed;
        ftpinfo.done = 1;
        return 0;
    }
    if (!all_sent) return changed;
    report("The server did not confirm the file's size", remote_path().text, {}, reply_line().text);
    return -1;
}

// The reply in replybuf when it refused something, else nothing: a data
// connection that failed by itself leaves a good reply there.
static reply_text refusal_line() {
    char c = reply_class();
    if (c == '4' || c == '5') return reply_line();
    return reply_text{};
}

static int send_open_file(int fd);

int send_file() {
    ftpinfo.attempt.stored_at_ms = 0;
    // The file is opened, and moved to its offset, before any command that
    // can touch the server's copy: a file that cannot be read must not cost
    // the server a good copy (a STOR would empty it).
    int fd = file_open_read(ftpinfo.local_file);
    if (fd == -1) {
        report("Can't open local source file to read", ftpinfo.local_file, file_error_text());
        // A file we may not read, or that is gone, stays so: it is passed
        // over at once, not retried for ever.
        if (file_error_lasting()) ftpinfo.file.file_refused = 1;
        return -1;
    }
    if (ftpinfo.restart_at > 0 && file_seek(fd, ftpinfo.restart_at) == -1) {
        report("Error reading local file", ftpinfo.local_file, file_error_text());
        file_close(fd);
        return -1;
    }
    // The whole file's digest, from its first byte whatever the restart,
    // is made while it is sent; any way out of here stops it.
    local_digest_start();
    int result = send_open_file(fd);
    local_digest_stop();
    return result;
}

// send_file once the local file is open (fd, at restart_at): the data
// connection, the transfer, its final reply and the checks of the copy.
static int send_open_file(int fd) {
    // A refused marker sets restart_at back to 0 here; the pieces are sent
    // from restart_at as it then stands.
    ftpinfo.attempt.data_file = fd;
    int opened = open_data();
    ftpinfo.attempt.data_file = -1;
    if (opened == -1) {
        // A run that must end says why itself.
        if (ftpinfo.file.file_refused)
            report("The server refused to store the file", remote_path().text, {},
                   reply_line().text);
        else if (!ftpinfo.session.end_run &&
                 ftpinfo.attempt.closing_reply[0] == '\0') // the 421 says why
            report("Cannot create data socket", {}, {}, refusal_line().text);
        file_close(fd);
        return -1;
    }
    // From here on the server's copy holds what this attempt sends.
    ftpinfo.file.copy_ours = 1;
    ftpinfo.file.ours_mtime_ms = ftpinfo.file.local_mtime_ms;
    ftpinfo.file.ours_size = ftpinfo.local_size;
    // The monotonic clock: a system clock set back or forward mid-transfer
    // must not show a rate that never was.
    uint64_t start_us = monotonic_us();
    if (!ftpinfo.run->quiet && ftpinfo.session.session_no == 0)
        say("File is being uploaded, please wait...\n");
    screen_file(ftpinfo.session.session_no, ftpinfo.local_file, ftpinfo.local_size,
                ftpinfo.restart_at);
    int64_t sent = send_pieces(fd);
    file_close(fd);
    screen_file_end(ftpinfo.session.session_no, sent == -1, final_percent(sent).text);
    if (sent == -1) return -1;
    bool early = check_goes_early(), check_written = early && check_with_data_end(sent);
    // A connection reset after the last send would otherwise go unnoticed:
    // the bytes may still have been in our own buffer when it broke. On a
    // plain connection its end is the server's close.
    bool server_closed = ftpinfo.data_sock.tls == nullptr;
    if (tcp_finish_send(ftpinfo.data_sock, ftpinfo.run->data_stall_timeout_ms) == -1) {
        report("Error encountered during uploading data", ftpinfo.local_file);
        ftp_abort();
        return -1;
    }

    double ms = static_cast<double>(monotonic_us() - start_us) / 1000.0;
    if (ms == 0.0) ms = 1.0;
    // Lines of files sent side by side say which file they are about.
    if (!ftpinfo.run->quiet)
        say("%s\t%12lld bytes, %.2f kByte/s [Upload finished]\n",
            ftpinfo.session.session_no > 0 ? escaped(ftpinfo.local_file).c_str() : "",
            static_cast<long long>(sent), static_cast<double>(sent) / ms);
    conn_close(ftpinfo.data_sock);

    bool early_trusted = false;
    bool with_group = !early && group_goes_early(server_closed);
    bool grouped = with_group && ftpinfo.session.ends_seen >= ENDS_BEFORE_GROUPS;
    if ((early && !check_written) || with_group) {
        queue_cmd("SIZE", store_name());
        if (grouped) queue_with_check();
        send_queued();
        early = true;
    }
    char c = final_reply(early, grouped, &early_trusted);
    if (early && early_trusted && server_closed && !check_written) ftpinfo.session.ends_seen++;
    // The server wrote the copy's last bytes before this reply: its time
    // for the copy is this moment, told in its zone.
    ftpinfo.attempt.stored_at_ms = wall_clock_ms();
    if (tls_check_data_refusal("") == -1) return -1;
    if (c == '\0' && grouped && ftpinfo.session.one_at_a_time) {
        report("Error encountered during uploading data", ftpinfo.local_file);
        return -1;
    }
    return check_arrival(c, sent, early, grouped, early_trusted);
}

void ftp_abort() {
    // The data connection goes first: a server answers ABOR only once its
    // transfer has ended, and one that keeps the connection open would hold
    // the reply back for as long as we wait. It is reset, not closed in
    // order, so that the server cannot take the bytes it has for a whole
    // file.
    conn_abort(ftpinfo.data_sock);
    send_cmd(ftpinfo.ctrl_sock, "ABOR\r\n");
    // The attempt has failed already; its reply only tells the server's
    // side, so it is not worth a whole reply bound.
    int bound = ftpinfo.run->abort_reply_ms < ftpinfo.run->reply_timeout_ms
                    ? ftpinfo.run->abort_reply_ms
                    : ftpinfo.run->reply_timeout_ms;
    get_reply(bound);
    tls_check_data_refusal("\n");
    conn_close(ftpinfo.ctrl_sock);
}

void close_sockets() {
    close_socket(&ftpinfo.listen_sock);
    conn_close(ftpinfo.data_sock);
    conn_close(ftpinfo.ctrl_sock);
}

void ftp_quit() {
    // Replies still owed to commands written ahead come before QUIT's.
    exchange("QUIT");
    close_sockets();
}

} // namespace dorv
