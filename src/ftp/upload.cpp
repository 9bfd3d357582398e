#include "console/console.h"
#include "console/events.h"
#include "console/screen.h"
#include "ftp/ftp.h"
#include "net/net.h"
#include "state/dir_set.h"
#include "state/ftpinfo.h"
#include "text/text.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace dorv {

uint32_t restart_wait_ms() {
    int64_t ms = static_cast<int64_t>(ftpinfo.wait_min) * 60 * 1000;
    if (ms < 0) ms = 0;
    if (ms > INT32_MAX) ms = INT32_MAX;
    return static_cast<uint32_t>(ms);
}

static void reached_remote_dir() {
    set_field(ftpinfo.session.reached_dir, ftpinfo.remote_dir);
    dir_set_add(ftpinfo.run->dirs_reached, ftpinfo.remote_dir);
}

// The SIZE that follows the directory step to dir may go with its CWD when
// the rule lets it go behind a CWD that may be refused, or when the CWD is
// all but sure to be taken: this run has been in that directory before, or
// (sure) the directory was just made.
static bool size_follows_cwd(const char *dir, bool sure) {
    if (!may_go_ahead(AHEAD_OF_OWN_STEP)) return false;
    return sure || std::strcmp(ftpinfo.session.reached_dir, dir) == 0 ||
           dir_set_has(ftpinfo.run->dirs_reached, dir) || may_go_ahead(AHEAD_OF_CWD);
}

// Whether the local file opens: one that cannot be read is refused before
// any data connection is asked for.
static bool local_file_opens() {
    int fd = file_open_read(ftpinfo.local_file);
    if (fd == -1) return false;
    file_close(fd);
    return true;
}

// The file's PASV may go behind its SIZE: nothing between them depends on
// the size the server names. Over IPv6 the passive way asks EPSV, which
// is not written ahead.
static bool pasv_follows_size() {
    if (!ftpinfo.passive || !may_go_ahead(AHEAD_OF_SIZE)) return false;
    return ftpinfo.session.session_open || (!server_over_ipv6() && local_file_opens());
}

static void queue_directory_step_to(const char *dir, const char *file, bool sure = false) {
    queue_cmd("CWD", dir);
    if (!size_follows_cwd(dir, sure)) return;
    queue_cmd("SIZE", file);
    if (pasv_follows_size()) queue_cmd("PASV");
}

static void queue_directory_step() {
    queue_directory_step_to(ftpinfo.remote_dir, store_name());
}

// Sessions side by side come to a tree's new directories together, and a
// session that comes second is refused the MKD and goes on. So each one
// asks for every directory on the way that the run has not stood in, by
// its whole name, and then for the CWD and the file's first commands, all
// in one write: whatever the MKDs were answered, the CWD tells whether the
// directory is there. A way too long for one write (more than
// WAY_AHEAD_MAX commands) is walked instead.
constexpr size_t WAY_AHEAD_MAX = 8;

// Whether a single session's refused CWD leaves only the directory itself
// to make: the run has stood in its parent, so the walk from the root
// would find every level above it and then make it, and its one MKD may go
// by the whole name, with the CWD and the file's first commands.
static bool only_last_missing(std::string_view dir) {
    size_t cut = dir.rfind('/');
    if (cut == std::string_view::npos || cut == 0 || cut + 1 == dir.size()) return false;
    return dir_set_has(ftpinfo.run->dirs_reached, dir.substr(0, cut));
}

static int make_whole_way() {
    std::string_view dir = dir_set_key(ftpinfo.remote_dir);
    if (ftpinfo.session.session_no == 0 && !only_last_missing(dir)) return -1;
    // The SIZE that went with the refused CWD has its answer on the way.
    pass_over_queued();
    // The MKDs go with the CWD, SIZE and PASV.
    size_t bytes = sizeof "CWD \r\n" + dir.size() + sizeof "SIZE \r\n" + std::strlen(store_name()) +
                   sizeof "PASV\r\n";
    size_t n = 0;
    size_t made_at[WAY_AHEAD_MAX]; // where each MKD's name ends in dir
    for (size_t at = 1; at <= dir.size(); at++) {
        if (at < dir.size() && dir[at] != '/') continue;
        if (dir[at - 1] == '/' || dir_set_has(ftpinfo.run->dirs_reached, dir.substr(0, at)))
            continue;
        // One session makes the directory itself only: it is racing no one.
        if (ftpinfo.session.session_no == 0 && at < dir.size()) continue;
        bytes += sizeof "MKD \r\n" + at;
        if (n + 4 > WAY_AHEAD_MAX || bytes > AHEAD_ROOM) {
            clear_queued();
            return -1;
        }
        char name[sizeof ftpinfo.remote_dir];
        set_field(name, dir.substr(0, at));
        queue_cmd("MKD", name);
        made_at[n] = at;
        n++;
    }
    queue_directory_step_to(ftpinfo.remote_dir, store_name(), true);
    send_queued();
    for (size_t k = 0; k < n; k++) {
        char c = next_reply();
        if (c == '\0') return -1;
        if (c == '2') note_made_dir(dir.substr(0, made_at[k]));
    }
    return ftp_cwd();
}

// Changes to the file's remote directory, creating it when allowed. -1
// when the connection was lost on the way (no reply at all): that is a
// failed attempt, not a refused directory, and a later attempt may succeed.
static int prepare_remote() {
    ftpinfo.session.dir_missing = 0;
    if (ftp_cwd() == 0) {
        reached_remote_dir();
        return 0;
    }
    if (reply_class() == '\0') return -1;
    if (!ftpinfo.aggressive) return 0; // stay where the login left us
    // What went behind the refused CWD asked about the wrong directory.
    pass_over_queued();
    if (ftpinfo.run->dry_run) {
        // A real run would make it: nothing in it can be on the server yet.
        ftpinfo.session.dir_missing = 1;
        dbg_print("Missing, a real run would make it: %s\n", ftpinfo.remote_dir);
        return 0;
    }
    if (make_whole_way() == 0 || ftp_mkdirs() == 0) {
        reached_remote_dir();
        return 0;
    }
    if (reply_class() == '\0') return -1;
    return end_run(
        compose("Failed to change to target directory", ftpinfo.remote_dir, {}, reply_line().text)
            .text);
}

// After the login of a kept session: where it stands, then the directory.
static void queue_session_steps() {
    queue_cmd("PWD");
    // Judging copies (-N) asks the server's features before the session
    // moves, whatever PWD says: both go with the login's commands (unless
    // --verify asked for them there already).
    if (!ftpinfo.run->newer_only)
        queue_directory_step();
    else if (!ftpinfo.session.feat_known && !ftpinfo.run->verify)
        queue_cmd("FEAT");
}

// The local file may have changed since it was first examined; comparing
// against a stale size would never let a changed file count as whole.
// Its time tells a partial upload from an older version of the file;
// unknown, no copy can be shown to be a partial upload.
static void refresh_local_size() {
    file_stat st;
    ftpinfo.file.local_mtime_ms = INT64_MAX;
    if (path_stat(ftpinfo.local_file, &st) == 0 && st.kind == KIND_FILE) {
        ftpinfo.local_size = st.size;
        ftpinfo.file.local_mtime_ms = st.mtime_ms;
    }
    // What -M compares the file with before removing it.
    ftpinfo.attempt.sent_size = ftpinfo.local_size;
    ftpinfo.attempt.sent_mtime_ms = ftpinfo.file.local_mtime_ms;
}

// Connects to the host's first address that answers, which from then on
// is the one the data connections go to and come from. *refused: every
// address tried refused the connection.
static void connect_server(bool *refused) {
    net_addr given;
    const net_addr *addrs = ftpinfo.run->addrs;
    int n = ftpinfo.run->addr_count;
    if (n == 0) {
        addr_from_text(ftpinfo.server_ip, &given);
        addrs = &given;
        n = 1;
    }
    int used = 0;
    conn_attach(ftpinfo.ctrl_sock,
                tcp_connect_any(addrs, n, ftpinfo.run->port, ftpinfo.run->connect_timeout_ms, &used,
                                refused));
    if (n > 1) addr_to_text(addrs[used], ftpinfo.server_ip);
}

// What an attempt whose steps ended with result came to.
static attempt_outcome outcome_of(int result) {
    if (ftpinfo.session.end_run) return ATTEMPT_RUN_ENDS;
    if (ftpinfo.done) return ATTEMPT_ARRIVED;
    if (ftpinfo.file.file_refused) return result == 1 ? ATTEMPT_NOT_PUBLISHED : ATTEMPT_REFUSED;
    // A completion reply for a file that is not whole.
    if (result != -1) return ATTEMPT_RETRY_NOW;
    if (ftpinfo.attempt.server_closing) return ATTEMPT_CLOSED;
    return ATTEMPT_RETRY_LATER;
}

int outcome_status(attempt_outcome o) {
    switch (o) {
    case ATTEMPT_ARRIVED:
    case ATTEMPT_UP_TO_DATE:
        return 0;
    case ATTEMPT_RETRY_NOW:
    case ATTEMPT_NOT_PUBLISHED:
        return 1;
    default:
        return -1;
    }
}

// A new control connection, logged in; -1 (after QUIT) when the login
// failed, *failed saying how.
static int connect_and_login(void (*then)(), attempt_outcome *failed) {
    bool refused = false;
    ftpinfo.attempt.server_closing = 0;
    clear_queued();
    ftpinfo.session.moved_ahead_to[0] = '\0';
    connect_server(&refused);
    // Commands are short and each waits for its reply: none may wait for
    // an acknowledgement of the one before.
    sock_set_nodelay(ftpinfo.ctrl_sock.sock);
    if (get_local_addr(ftpinfo.ctrl_sock.sock, &ftpinfo.session.local_addr) == -1) {
        close_sockets();
        *failed = ATTEMPT_RUN_ENDS;
        return end_run("Cannot determine local IP address");
    }
    // PORT names our address by its four octets; EPRT and the trace by its text.
    if (ftpinfo.session.local_addr.family == 4)
        std::memcpy(ftpinfo.local_ip, ftpinfo.session.local_addr.ip, sizeof ftpinfo.local_ip);
    else
        std::memset(ftpinfo.local_ip, 0, sizeof ftpinfo.local_ip);
    char text[ADDR_TEXT_ROOM];
    addr_to_text(ftpinfo.session.local_addr, text);
    dbg_print("Local IP: %s\n", text);
    bool turned_away = false;
    if (ftp_login(then, &turned_away) == -1) {
        // A login that must not go on sends nothing more, not even QUIT:
        // with -e that would go in the clear.
        if (ftpinfo.session.end_run)
            close_sockets();
        else
            ftp_quit();
        // A server that turns this login away may still take the others.
        if (ftpinfo.session.end_run)
            *failed = ATTEMPT_RUN_ENDS;
        else if (turned_away || refused || ftpinfo.attempt.server_closing)
            *failed = ATTEMPT_TURNED_AWAY;
        else
            *failed = ATTEMPT_RETRY_LATER;
        return -1;
    }
    return 0;
}

// -N found the server's copy as long and not older: nothing is sent.
static attempt_outcome leave_alone() {
    ftpinfo.done = 1;
    if (!ftpinfo.run->quiet)
        say("%s is up to date on the server\n", escaped(ftpinfo.local_file).c_str());
    return ATTEMPT_UP_TO_DATE;
}

// What follows a verified transfer: the server told the file's time (-N),
// the temporary copy renamed (-T). The attempt's result; the file is done
// only once all of it went through.
static int publish_steps() {
    ftpinfo.done = 0;
    // Where no copy carries the local file's own time, -N judges by the
    // server's clock: the first file stored tells its offset.
    if (ftpinfo.run->newer_only && !ftpinfo.session.feat_mfmt && ftp_learn_clock() == -1) return -1;
    if (!ftpinfo.run->temp_names) {
        if (ftpinfo.run->newer_only && ftp_set_time() == -1) return -1;
    } else {
        // The time set (-N), the rename and the next file's first commands
        // go in one write, their replies read in order: a refused rename is
        // answered and the rest passed over.
        if (ftpinfo.run->newer_only) queue_set_time();
        queue_cmd("RNFR", ftpinfo.file.temp_name);
        queue_cmd("RNTO", ftpinfo.remote_file);
        queue_next_file();
        send_queued();
        if (ftpinfo.run->newer_only && ftp_set_time() == -1) return -1;
        int r = ftp_rename_temp();
        if (r != 0) return r == 1 && ftpinfo.file.file_refused ? 1 : -1;
    }
    ftpinfo.done = 1;
    return 0;
}

// On a kept session a file's SIZE and, passive, its PASV go in one write
// (unless the file before sent them already): only a copy to be restarted
// needs MDTM in between, and then the PASV sent ahead is answered and
// passed over, and another one follows.
static void queue_file_start() {
    if (!pasv_follows_size() || queued_count() > 0) return;
    queue_cmd("SIZE", store_name());
    queue_cmd("PASV");
    send_queued();
}

// A path on the server as the messages show it: dir, then name.
static std::string remote_path(std::string_view dir, std::string_view name) {
    std::string path(dir);
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
}

// What a real run would do with the file from here, one line for each
// change it would make on the server; the file counts as arrived.
static attempt_outcome dry_steps() {
    std::string final_path = remote_path(ftpinfo.remote_dir, ftpinfo.remote_file);
    if (ftpinfo.run->temp_names) {
        std::string temp_path = remote_path(ftpinfo.remote_dir, ftpinfo.file.temp_name);
        say("Would send %s to %s\n", escaped(ftpinfo.local_file).c_str(),
            escaped(temp_path).c_str());
        say("Would rename %s to %s\n", escaped(temp_path).c_str(), escaped(final_path).c_str());
    } else {
        say("Would send %s to %s\n", escaped(ftpinfo.local_file).c_str(),
            escaped(final_path).c_str());
    }
    ftpinfo.done = 1;
    return ATTEMPT_ARRIVED;
}

// The steps of one file once the session stands in its directory: the size
// of an earlier copy, the data connection, the transfer and its final
// reply. What the attempt came to; when it failed (but for a refused file)
// nothing of its connections is left open, and no QUIT was sent.
static attempt_outcome send_steps() {
    // A copy whose digest was wrong is sent again, however it looks; a
    // directory a dry run found missing holds no copy to judge.
    if (ftpinfo.run->newer_only && !ftpinfo.file.whole_next &&
        !(ftpinfo.run->dry_run && ftpinfo.session.dir_missing)) {
        int verdict = ftp_judge_copy(false);
        if (verdict == -1) {
            close_sockets();
            return outcome_of(-1);
        }
        if (verdict == 1) return leave_alone();
    }
    if (ftpinfo.run->dry_run) return dry_steps();
    queue_file_start();
    if (ftp_size() == -1) ftpinfo.remote_size = 0;
    int result = send_file();
    if (result == 0 && ftpinfo.done && (ftpinfo.run->newer_only || ftpinfo.run->temp_names))
        result = publish_steps();
    // A refused file leaves the session standing, fit for QUIT or the next file.
    if (result == -1 && !ftpinfo.file.file_refused) close_sockets();
    return outcome_of(result);
}

// One attempt on a new control connection; it ends with QUIT unless it
// failed on the way and left nothing open.
static attempt_outcome attempt(void *) {
    refresh_local_size();
    ftpinfo.attempt.one_file = 1;
    attempt_outcome failed;
    if (connect_and_login(queue_directory_step, &failed) == -1) return failed;
    if (prepare_remote() == -1) {
        close_sockets();
        return outcome_of(-1);
    }
    attempt_outcome o = send_steps();
    if (conn_open(ftpinfo.ctrl_sock)) ftp_quit();
    return o;
}

int open_session(attempt_outcome *failed) {
    if (ftpinfo.session.session_open) return 0;
    if (connect_and_login(queue_session_steps, failed) == -1) return -1;
    if (ftp_pwd() == -1 && reply_class() == '\0') {
        close_sockets();
        *failed = outcome_of(-1);
        return -1;
    }
    ftpinfo.session.session_open = 1;
    ftpinfo.session.session_moved = 0;
    return 0;
}

static void drop_session() {
    close_sockets();
    ftpinfo.session.session_open = 0;
}

// Puts the session where a fresh login would stand: the directory PWD
// named after the login. Without that name, or when the server refuses it,
// a new login is the way back. -1 when the connection was lost.
static int go_home() {
    if (ftpinfo.session.home_known) {
        char c = exchange("CWD", ftpinfo.session.home);
        if (c == '2') return 0;
        if (c == '\0') return -1;
    }
    ftp_quit();
    ftpinfo.session.session_open = 0;
    attempt_outcome failed;
    return open_session(&failed);
}

// Whether a move of the session to dir starts with the way home.
static bool way_back_to(const char *dir) {
    bool from_anywhere = dir[0] == '/' && ftpinfo.aggressive;
    return ftpinfo.session.session_moved && !from_anywhere;
}

// The way home and the CWD go in one write: a refused way home ends in a
// new login whatever the CWD did. To a directory the run stood in before,
// the file's first commands go with them, as the CWD is all but sure to be
// taken; a refusal is read and handled in its turn as before. False when
// nothing could be written ahead (the way home is not known, or dir may
// need making).
static bool queue_move(const char *dir, const char *file) {
    bool way_back = way_back_to(dir);
    if (!(way_back ? ftpinfo.session.home_known : dir_set_has(ftpinfo.run->dirs_reached, dir)))
        return false;
    if (way_back) queue_cmd("CWD", ftpinfo.session.home);
    queue_directory_step_to(dir, file);
    return true;
}

bool queue_move_before_judgement() {
    const char *dir = ftpinfo.remote_dir;
    if (ftpinfo.session.session_moved && std::strcmp(ftpinfo.session.cwd_dir, dir) == 0)
        return false;
    bool way_back = way_back_to(dir);
    if (queued_count() > 0 || (way_back && !ftpinfo.session.home_known)) return false;
    if (way_back) queue_cmd("CWD", ftpinfo.session.home);
    // Nothing of the file goes with it: it is not judged yet.
    queue_cmd("CWD", dir);
    send_queued();
    ftpinfo.session.cwd_dir[0] = '\0';
    set_field(ftpinfo.session.moved_ahead_to, dir);
    return true;
}

void queue_move_ahead(const char *dir, const char *file) {
    if (!queue_move(dir, file)) return;
    // Once these are answered the session stands elsewhere: where it stood
    // is forgotten, and the move is the next file's only.
    ftpinfo.session.cwd_dir[0] = '\0';
    set_field(ftpinfo.session.moved_ahead_to, dir);
}

// Moves the session to the file's remote directory, exactly as a fresh
// login per file would get there: from the login's directory, with the
// same CWD and the same creation from the root (sessions side by side try
// the whole names first). Nothing is sent when the session already stands
// where this directory led the file before. An absolute directory needs no
// way back when a refused CWD leads to the creation from the root; without
// that, a refusal leaves the file where the login stands, so home it is
// first.
static int move_session() {
    // A move written ahead to another directory (the file it was for was
    // passed over) has moved the session all the same: its replies are read
    // before this move starts, from wherever it left the session, lest one
    // of its CWDs pass for this move's own.
    if (ftpinfo.session.moved_ahead_to[0] != '\0' &&
        std::strcmp(ftpinfo.session.moved_ahead_to, ftpinfo.remote_dir) != 0)
        pass_over_queued();
    ftpinfo.session.moved_ahead_to[0] = '\0';
    if (ftpinfo.session.session_moved &&
        std::strcmp(ftpinfo.session.cwd_dir, ftpinfo.remote_dir) == 0)
        return 0;
    bool way_back = way_back_to(ftpinfo.remote_dir);
    // Sent already when the file before was checked.
    if (queued_count() == 0 && queue_move(ftpinfo.remote_dir, store_name())) send_queued();
    if (way_back && go_home() == -1) return -1;
    // Until the directory step has answered, the session's place is unknown.
    ftpinfo.session.session_moved = 0;
    if (prepare_remote() == -1) return -1;
    set_field(ftpinfo.session.cwd_dir, ftpinfo.remote_dir);
    ftpinfo.session.session_moved = 1;
    return 0;
}

// -N on a kept session judges the file from its directory's listing before
// going there: a file left alone then costs no CWD, and a directory whose
// files are all up to date none at all. The listing names the directory as
// seen from where the session stands. As ftp_judge_copy.
static int judge_from_afar() {
    ftpinfo.attempt.list_path[0] = '\0';
    bool from_home = !ftpinfo.session.session_moved;
    if (ftpinfo.remote_dir[0] == '/' || from_home) {
        set_field(ftpinfo.attempt.list_path, ftpinfo.remote_dir);
    } else if (ftpinfo.session.home_known) {
        set_field(ftpinfo.attempt.list_path, ftpinfo.session.home);
        size_t n = std::strlen(ftpinfo.attempt.list_path);
        if (n == 0 || ftpinfo.attempt.list_path[n - 1] != '/')
            add_field(ftpinfo.attempt.list_path, "/");
        add_field(ftpinfo.attempt.list_path, ftpinfo.remote_dir);
    } else {
        return 0; // judged once there
    }
    int r = ftp_judge_copy(true);
    ftpinfo.attempt.list_path[0] = '\0';
    return r;
}

attempt_outcome session_attempt() {
    refresh_local_size();
    // A 421 read for an earlier file of the session is no news of this attempt.
    ftpinfo.attempt.server_closing = 0;
    attempt_outcome failed;
    if (open_session(&failed) == -1) return failed;
    if (ftpinfo.run->newer_only && !ftpinfo.file.whole_next) {
        int verdict = judge_from_afar();
        if (verdict == -1) {
            drop_session();
            return outcome_of(-1);
        }
        if (verdict == 1) return leave_alone();
    }
    if (move_session() == -1) {
        drop_session();
        return outcome_of(-1);
    }
    attempt_outcome o = send_steps();
    if (!conn_open(ftpinfo.ctrl_sock)) {
        drop_session();
    } else if (ftpinfo.listen_sock != NO_SOCKET) {
        // A failed active way leaves its listener open until its attempt
        // ends, lest the server end that STOR's data phase and answer the
        // next command with its final reply. Here the attempt ends with the
        // session, as it does in the default mode: the next file logs in.
        ftp_quit();
        ftpinfo.session.session_open = 0;
    }
    return o;
}

void announce_upload() {
    ftpinfo.file.file_started_us = monotonic_us();
    dbg_print("%s : %s : %s : %s : %s\n", dbg_name{ftpinfo.local_dir}, dbg_name{ftpinfo.local_file},
              dbg_name{ftpinfo.remote_base}, dbg_name{ftpinfo.remote_dir},
              dbg_name{ftpinfo.remote_file});
    if (!ftpinfo.run->quiet && !ftpinfo.run->dry_run)
        say("Upload %s to %s\n", escaped(ftpinfo.local_file).c_str(), ftpinfo.server_ip);
    screen_file_taken(ftpinfo.session.session_no, ftpinfo.local_file, ftpinfo.local_size);
}

attempt_outcome run_attempts(const attempt_ways &w) {
    attempt_outcome o = ATTEMPT_RETRY_LATER;
    for (;;) {
        if (w.stopped != nullptr && w.stopped(w.ctx)) return ATTEMPT_RUN_ENDS;
        if (ftpinfo.retries_left <= 0 && ftpinfo.retries_left != -1) return o;
        if (ftpinfo.retries_left != -1) ftpinfo.retries_left--;
        ftpinfo.file.file_attempts++;
        ftpinfo_begin_attempt();
        o = w.one(w.ctx);
        if (o == ATTEMPT_RUN_ENDS) return o;
        // The server's limit is not the file's fault: the others take it.
        if (o == ATTEMPT_TURNED_AWAY && w.leave != nullptr && w.leave(w.ctx)) return o;
        if (ftpinfo.attempt.closing_reply[0] != '\0')
            report("The server ended the session", {}, {},
                   reply_line(ftpinfo.attempt.closing_reply).text);
        if (o == ATTEMPT_ARRIVED || o == ATTEMPT_UP_TO_DATE) return o;
        // Every attempt would meet the same refusal.
        if (o == ATTEMPT_REFUSED || o == ATTEMPT_NOT_PUBLISHED) return o;
        bool put_back = o == ATTEMPT_CLOSED && w.put_back != nullptr && w.put_back(w.ctx);
        // A completion reply for a file that is not whole retries at once;
        // after the last attempt there is nothing to wait for.
        if (o != ATTEMPT_RETRY_NOW && ftpinfo.retries_left != 0) {
            say_err("Waiting to restart...\n");
            if (w.wait != nullptr)
                w.wait(w.ctx, restart_wait_ms());
            else
                sleep_ms(restart_wait_ms());
        }
        if (put_back) return o;
    }
}

int begin_file() {
    if (ftpinfo.run->temp_names && make_temp_name() == -1) {
        say_errf("The temporary name of %s is too long\n", escaped(ftpinfo.remote_file).c_str());
        return -1;
    }
    return 0;
}

int move_local(attempt_outcome o, int result) {
    if (!ftpinfo.run->move_files || o == ATTEMPT_RUN_ENDS || ftpinfo.run->dry_run) return result;
    const char *why = nullptr;
    file_stat st;
    if (o != ATTEMPT_ARRIVED && o != ATTEMPT_UP_TO_DATE)
        why = "not uploaded";
    else if (o == ATTEMPT_UP_TO_DATE)
        why = "not uploaded, the server's copy is up to date";
    else if (!ftpinfo.attempt.size_checked)
        why = "the server could not confirm its size";
    else if (path_stat(ftpinfo.local_file, &st) == -1 || st.kind != KIND_FILE ||
             st.size != ftpinfo.attempt.sent_size || st.mtime_ms != ftpinfo.attempt.sent_mtime_ms)
        why = "it changed while it was sent";
    if (why != nullptr) {
        ftpinfo.file.local_kept = 1;
        if (!ftpinfo.run->quiet) say("Kept %s: %s\n", escaped(ftpinfo.local_file).c_str(), why);
        return result;
    }
    if (file_remove(ftpinfo.local_file) == -1) {
        say_errf("Cannot remove %s\n", escaped(ftpinfo.local_file).c_str());
        return 1;
    }
    dbg_print("Removed %s\n", dbg_name{ftpinfo.local_file});
    return result;
}

void record_file_end(attempt_outcome o, int result) {
    // A dry run sent nothing: nothing of it is a file's end.
    if (ftpinfo.run->dry_run) return;
    file_event e;
    bool arrived = (o == ATTEMPT_ARRIVED || o == ATTEMPT_UP_TO_DATE) && result == 0;
    if (arrived && o == ATTEMPT_UP_TO_DATE)
        e.outcome = OUTCOME_UP_TO_DATE;
    else if (arrived && ftpinfo.file.local_kept && ftpinfo.run->move_files)
        e.outcome = OUTCOME_KEPT;
    else if (arrived && ftpinfo.run->temp_names)
        e.outcome = OUTCOME_RENAMED;
    else if (arrived)
        e.outcome = OUTCOME_SENT;
    else if (o == ATTEMPT_REFUSED || o == ATTEMPT_NOT_PUBLISHED)
        e.outcome = OUTCOME_REFUSED;
    else
        e.outcome = OUTCOME_FAILED;
    // The file's path on the server as its commands named it.
    std::string remote = ftpinfo.remote_dir;
    if (!remote.empty() && remote.back() != '/') remote += '/';
    remote += ftpinfo.remote_file;
    e.local_path = ftpinfo.local_file;
    e.remote_path = remote;
    e.size = ftpinfo.local_size;
    e.bytes_sent = ftpinfo.file.file_bytes_sent;
    e.restart_at = ftpinfo.file.file_restart_at;
    e.attempts = ftpinfo.file.file_attempts;
    e.seconds = static_cast<double>(monotonic_us() - ftpinfo.file.file_started_us) / 1e6;
    if (!arrived) {
        e.reply = ftpinfo.file.last_reply;
        e.error = ftpinfo.session.end_run ? ftpinfo.session.end_text : ftpinfo.file.last_error;
    }
    record_file(e);
}

int end_file(attempt_outcome o, int result) {
    int r = move_local(o, result);
    record_file_end(o, r);
    return r;
}

static attempt_outcome attempt_on_session(void *) {
    return session_attempt();
}

// The attempts of a file on this thread's session. What ends the run ends
// it here.
static int attempts_here(attempt_outcome (*one)(void *)) {
    ftpinfo_begin_file();
    announce_upload();
    // No attempt was made: the file failed.
    if (begin_file() == -1) return end_file(ATTEMPT_RETRY_LATER, 1);
    attempt_ways ways;
    ways.one = one;
    attempt_outcome o = run_attempts(ways);
    if (o == ATTEMPT_RUN_ENDS) {
        record_file_end(o, -1);
        fatal_with(ftpinfo.session.end_text, ftpinfo.session.end_status);
    }
    return end_file(o, outcome_status(o));
}

int upload_file() {
    return attempts_here(attempt);
}

int upload_file_on_session() {
    return attempts_here(attempt_on_session);
}

int upload_walked_file(std::string_view next) {
    int result;
    if (ftpinfo.run->one_session) {
        set_field(ftpinfo.session.next_file, next);
        // One login for the whole tree: no pause is needed between files.
        result = upload_file_on_session();
    } else {
        result = upload_file();
        sleep_ms(static_cast<uint32_t>(ftpinfo.run->file_pause_ms));
    }
    // A file that arrived but could not be moved (-M) failed too.
    return ftpinfo.done && result == 0 ? 0 : -1;
}

static void queue_pwd() {
    queue_cmd("PWD");
}

int session_at_home() {
    if (ftpinfo.session.session_open) {
        // Whatever was written ahead for a file is answered first: its
        // CWDs may have moved the session.
        pass_over_queued();
        if (ftpinfo.session.home_known) {
            char c = exchange("CWD", ftpinfo.session.home);
            if (c == '2') {
                ftpinfo.session.session_moved = 0;
                ftpinfo.session.cwd_dir[0] = '\0';
                return 0;
            }
            if (c == '\0') {
                drop_session();
                return -1;
            }
        }
        // Without the way back, a new login stands where a login stands.
        ftp_quit();
        ftpinfo.session.session_open = 0;
    }
    attempt_outcome failed;
    if (connect_and_login(queue_pwd, &failed) == -1) return -1;
    if (ftp_pwd() == -1 && reply_class() == '\0') {
        close_sockets();
        return -1;
    }
    ftpinfo.session.session_open = 1;
    ftpinfo.session.session_moved = 0;
    ftpinfo.session.cwd_dir[0] = '\0';
    return 0;
}

void drop_kept_session() {
    drop_session();
}

void end_session() {
    if (!ftpinfo.session.session_open) return;
    ftp_quit();
    ftpinfo.session.session_open = 0;
}

} // namespace dorv
