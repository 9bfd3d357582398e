// The one record of options, buffers, sockets and transfer state.
#pragma once

#include "platform/platform.h"
#include "platform/tls.h"
#include "state/connection.h"

#include <cstddef>
#include <cstdint>

namespace dorv {

struct dir_set;
struct listing_set;

// The rooms of the record's text fields, terminator included unless named _MAX.
constexpr size_t PATH_ROOM = PATH_LIMIT - 1; // characters of any local or remote path
constexpr size_t CMD_ROOM = PATH_ROOM + 16;  // one command line naming a path, CR LF included
constexpr size_t REPLY_ROOM = 4096;          // one reply as far as it fits
constexpr size_t NUM_ROOM = 64;              // a number as decimal text
constexpr size_t USER_MAX = 32;              // characters of a user name
constexpr size_t PASS_MAX = 64;              // characters of a password
constexpr size_t PASS_ROOM = 128;
constexpr size_t IP_TEXT_ROOM = ADDR_TEXT_ROOM;        // an IPv4 or IPv6 address as text
constexpr size_t HOST_MAX = 253;                       // characters of a DNS name
constexpr size_t END_TEXT_ROOM = 2 * PATH_LIMIT + 512; // the message that ends a run
constexpr int SESSIONS_MAX = 16;                       // sessions side by side at most
constexpr size_t AHEAD_MAX = 12;                       // commands written ahead of their replies
// Their lines: two that name a path, and short ones.
constexpr size_t AHEAD_ROOM = 3 * CMD_ROOM + 32;

// How a command of a group stands behind what comes before it on the wire.
enum ahead_place {
    AHEAD_FIRST,         // nothing was unanswered when it was written
    AHEAD_OF_GREETING,   // written before the server's greeting came
    AHEAD_BEHIND_OTHERS, // written together with, or behind, other commands
};

// Commands written on the control connection ahead of their replies, the
// oldest unanswered one first: each is traced when its reply is read, so
// the trace reads as if they went one at a time.
struct ahead_queue {
    char bytes[AHEAD_ROOM]; // the command lines, one after the other
    size_t used = 0;        // bytes of them held
    size_t written = 0;     // bytes of them written to the server
    struct line {
        size_t at, len;    // where it lies in bytes; len 0: it did not fit, nothing sent
        ahead_place place; // set when it was written
    } cmd[AHEAD_MAX];
    size_t count = 0; // commands held
    size_t next = 0;  // the one whose reply comes next
};

// What the run shares: the options beyond the record's own, the bounds of
// every wait, the host's addresses, the trust. main sets them (runinfo)
// before any session starts; from then on they are read only, through
// ftpinfo.run, by every session alike. What is shared and changes
// (dirs_reached, listings) keeps its own lock.
struct run_info {
    net_addr addrs[HOST_ADDRS_MAX];  // every address of the host, tried in order
    int addr_count = 0;              // how many addrs holds
    char server_name[HOST_MAX + 1];  // the host as given, what its certificate must name
    int port = 21;                   // the server's control port
    int tls = 0;                     // 1: explicit FTPS, never plain text
    char ca_file[PATH_ROOM + 1];     // PEM certificates trusted instead of the system's
    tls_client *trust = nullptr;     // the trust settings, made once per run
    int quiet = 0;                   // 1: no upload, progress or summary lines
    dir_set *dirs_reached = nullptr; // every directory the run's sessions stood in; null: not kept
    // The run's server listings (-N); null: each thread keeps its own.
    listing_set *listings = nullptr;

    // Bounds on every blocking wait, so a silent peer never hangs a run.
    int reply_timeout_ms = 120 * 1000;  // longest wait for one reply, and for active accept
    int connect_timeout_ms = 30 * 1000; // longest wait for a TCP connect
    // The data connection must take 64 KiB within it, again and again.
    int data_stall_timeout_ms = 120 * 1000;
    int extra_reply_ms = 3 * 1000; // wait for the second reply after USER answered 2xx
    int abort_reply_ms = 3 * 1000; // wait for the reply to ABOR, at most the reply bound
    // Wait for the next reply of commands written together, until proven.
    int group_grace_ms = 3 * 1000;
    int file_pause_ms = 3 * 1000;         // pause after each file of a directory upload
    int64_t hash_rate = 16 * 1024 * 1024; // bytes per second a server digests at, at the least

    int one_session = 0;   // 1: a directory upload logs in once (-s)
    int sessions = 0;      // sessions to run at once (-j); 0 or 1: one at a time
    int newer_only = 0;    // 1: a server copy of the same size, not older, is kept (-N)
    int temp_names = 0;    // 1: STOR to a temporary name, then RNFR and RNTO (-T)
    int move_files = 0;    // 1: remove the local file once its upload is verified (-M)
    int delete_extras = 0; // 1: after a whole directory upload, remove the server's extra files
    int dry_run = 0;       // 1: no command that changes the server is sent (-n)
    int verify = 0;        // 1: the server's digest of its copy is compared (--verify)
    char log_path[PATH_ROOM + 1]; // --log: the file the run appends its record to; empty: none
};

// What a session knows, kept from file to file while it lasts: where it
// stands and what it learned about its server. A session starts with none
// of it (ftpinfo_start_session).
struct session_info {
    int session_no = 0;    // 0: the main thread's session; 1 on: sessions of their own
    net_addr local_addr{}; // the local address of the control connection, of either family
    int data_resumed = 0;  // 1: the last data connection resumed the TLS session

    // Commands written together: the server reads them in order and answers
    // each in turn, so one wait serves them all. A server seen to lose or
    // misplace them gets one command at a time for the rest of the session.
    ahead_queue ahead;
    int one_at_a_time = 0; // 1: never write a command before the last one was answered
    int groups_taken = 0;  // 1: the server answered commands written together, in order
    int early_taken = 0;   // 1: the server answered a command written before its greeting
    int pass_asked = 0;    // 1: a login of this session was asked for the password after USER
    int list_plain = 0;    // 1: the server refused "LIST -a": plain LIST
    int dir_missing = 0;   // 1: -n found the remote directory the session stands for missing
    // 1: the size check waits for the final reply of its transfer: the server
    // answered every one written before that reply too soon.
    int check_late = 0;
    // Size checks written at the server's close of the data connection and
    // answered after the final reply: proof that its close is the end of
    // the transfer on its side, not that of a relay in between.
    int ends_seen = 0;
    int checks_too_soon = 0; // size checks the server answered before their final reply
    int check_in_order = 0;  // 1: it answered one after its final reply
    // 1: a STOR of this session was answered 150, from a server that takes
    // the passive connection only then (a 125 is the run's: note_stor_took_before)
    int stor_took_after = 0;

    // Where it stands: with -s the login is kept from file to file.
    int session_open = 0;            // 1: ctrl_sock is logged in and may carry the next file
    int home_known = 0;              // 1: home holds where the login put the session
    int session_moved = 0;           // 1: the session left home (cwd_dir says for where)
    char home[PATH_ROOM + 1];        // the login's directory, as PWD named it
    char cwd_dir[PATH_ROOM + 2];     // the remote_dir the session was last moved for
    char reached_dir[PATH_ROOM + 2]; // the remote_dir a directory step of this session last reached
    // Where the move written with the check of the file before leads;
    // empty: no move ahead.
    char moved_ahead_to[PATH_ROOM + 2];
    // The file this session uploads after this one: the walk's next in the
    // same directory, or under sessions side by side the one taken ahead
    // from the queue; empty when not known. Its first commands may go with
    // the end of this one.
    char next_file[PATH_ROOM + 1];
    // Its directory, when it was taken from the queue; empty when the walk
    // named it (the same directory).
    char next_dir[PATH_ROOM + 2];

    // What the login's FEAT offered.
    int feat_known = 0;      // 1: FEAT was asked on this session (its later logins ask no more)
    int feat_mlst = 0;       // 1: the server lists directories with MLSD
    int feat_mfmt = 0;       // 1: the server sets a file's time (MFMT)
    int feat_listed = 0;     // 1: FEAT was answered with the server's features
    int hash_offers = 0;     // what FEAT offered: hash_offer_bit of each way and algorithm
    int hash_current = 0;    // the digest_kind FEAT marked as HASH's current one, or 0
    int hash_opts_taken = 0; // 1: this login's OPTS HASH SHA-256 was accepted
    int hash_way = 0;        // hash_way: how this login asks for a digest
    int hash_kind = 0;       // the digest_kind it asks for
    // The trace said it once for the session: uploads checked by size only,
    // an upload that could not be checked.
    int hash_unchecked_noted = 0;
    int size_unchecked_noted = 0;

    // A step that meets what no later attempt can get past (TLS refused, a
    // certificate not trusted, a target that cannot be made) says so here
    // and fails; the driver then ends the run with the message.
    int end_run = 0;              // 1: the run must end, with end_text
    char end_text[END_TEXT_ROOM]; // the message, written as it stands
    int end_status = 0;           // the run's exit status then
};

// What belongs to the file being uploaded, over all its attempts: set
// afresh when a file is taken (ftpinfo_begin_file). What its "Upload" line
// starts (attempts, bytes, start) goes with it when it moves to another
// session.
struct file_info {
    int64_t local_mtime_ms = 0;    // last change of the local file, ms since 1970 UTC
    char temp_name[PATH_ROOM + 1]; // with -T: what SIZE and STOR name instead of remote_file
    int file_refused = 0;          // 1: no retry can get this file through (a 5xx to STOR or
                                   // RNTO, a local file unreadable or gone)
    int judged = 0;                // 1: -N has decided about the file: it is sent
    int whole_next = 0;            // 1: the server's copy of this file failed its digest
    // An earlier attempt at the file wrote the server's copy from the local
    // file as it was then (its time and size): while the file stays so, the
    // copy is its beginning, whatever the server's clock.
    int copy_ours = 0;
    int64_t ours_mtime_ms = 0;
    int64_t ours_size = 0;

    // What its attempts have come to so far, for the record of its end.
    int file_attempts = 0;          // attempts made
    int64_t file_bytes_sent = 0;    // bytes sent over all of them
    int64_t file_restart_at = 0;    // where the last transfer started
    uint64_t file_started_us = 0;   // monotonic_us() at its first attempt
    int local_kept = 0;             // 1: -M kept the local file of a file that arrived
    char last_reply[200];           // the last server reply a message named, or empty
    char last_error[END_TEXT_ROOM]; // the last message reported for it, or empty
};

// What belongs to one attempt at the file: set afresh as each begins
// (ftpinfo_begin_attempt).
struct attempt_info {
    int send_rest = 0;         // 1: REST with restart_at goes right before each STOR
    int data_file = -1;        // the file being sent while its data way is set up, else -1
    int64_t sent_ahead = 0;    // bytes of it sent before the server's reply to STOR
    int64_t sent_mtime_ms = 0; // the local file's time when its transfer began
    int64_t sent_size = 0;     // ...and its size
    int size_checked = 0;      // 1: SIZE after the transfer gave the local size
    int one_file = 0;      // 1: the login of this attempt carries this file only, and ends with it
    int reply_wait_ms = 0; // longer than the run's reply bound for this command's reply; 0: not so
    // What a restart and -N know of the server's copy beyond its size.
    int64_t stored_at_ms = 0; // the local clock (UTC) when the last transfer's final reply came
    int64_t readback_at = 0; // where a read-back of the copy starts (REST before RETR); -1: refused
    // A listing asked for.
    char list_path[2 * PATH_ROOM + 4]; // the directory MLSD names; empty: the current one
    int list_verb = 0;                 // how a listing is asked for (a list_verb, ftp.h)
    int listing_refused = 0;           // 1: the server refused MLSD itself (5xx): no other data way

    // What the server said when it ended or refused something, for the
    // messages of the attempt it ends. A server may limit logins; a session
    // turned away ends while the others carry the tree.
    int server_closing = 0; // 1: a reply on this connection said 421 (the server closes it)
    // A login turned away so on a session side by side: the line that
    // says so, not shown yet (the session may end instead of retrying).
    char turned_away_text[512];
    char closing_reply[REPLY_ROOM]; // the last 421 of this attempt not yet shown, or empty
};

// The run's one instance, written only while the options are taken in.
extern run_info runinfo;

struct ftp_info {
    char cmdbuf[CMD_ROOM];           // last command line formatted, CR LF included
    char replybuf[REPLY_ROOM];       // last reply read, always NUL-terminated
    char numbuf[NUM_ROOM];           // decimal text of the restart offset
    connection ctrl_sock;            // control connection to the server
    sock_t listen_sock;              // listening socket of active mode
    connection data_sock;            // data connection
    char user[USER_MAX + 1];         // login user name
    char pass[PASS_ROOM];            // login password, PASS_MAX characters at most
    char server_ip[IP_TEXT_ROOM];    // the server's address in use, as text
    unsigned char local_ip[4];       // local address of the control connection
    char local_dir[PATH_ROOM + 1];   // the directory named by -i
    char local_file[PATH_ROOM + 1];  // path of the local file being uploaded
    char remote_base[PATH_ROOM + 2]; // target directory from -d, with a final '/'
    char remote_dir[PATH_ROOM + 2];  // remote directory of the current file
    char remote_file[PATH_ROOM + 1]; // remote file name used with SIZE and STOR
    int64_t local_size;              // size of the local file in bytes
    int64_t remote_size;             // size of the remote copy reported by SIZE
    int retries_left;                // attempts left for this file; -1: no limit
    int retries;                     // attempts configured per file; -1: no limit
    int wait_min;                    // minutes to wait after a failed attempt
    int passive;                     // 1: passive data connection first; 0: active
    int resume;                      // 1: restart partial uploads (off once a server refused REST)
    int aggressive;                  // 1: create the target directory when missing
    int overwrite;                   // 1: never ask for the size of an earlier copy
    int done;                        // 1: the current file reached the server whole
    int debug;                       // 1: dbg_print writes the trace
    int64_t restart_at;              // offset where this attempt's transfer starts

    const run_info *run = &runinfo; // shared by every session, never copied
    session_info session;
    file_info file;
    attempt_info attempt;
};

// The record of the session running on this thread. The main thread's is
// the run's own, filled by the options; a session started on a thread of
// its own begins with a copy of its fields (ftpinfo_start_session), and
// shares its run.
extern thread_local ftp_info ftpinfo;

// Clears the record and sets its defaults (and forgets any accepted login).
void ftpinfo_reset();

// A login of this run (any session's) was accepted: the name and password
// are right, so a later refusal of the same ones is the server's limit on
// sessions. Shared by the run's sessions; safe from any thread.
void note_login_accepted();
bool login_was_accepted();
// A STOR of this run (any session's) was answered 125: the server takes
// passive connections before STOR, and no file's bytes may go ahead of
// the reply from then on. Shared like the login's; safe from any thread.
void note_stor_took_before();
bool stor_took_before_seen();
// Makes this thread's record a new session numbered no (from 1) with the
// options in main's record: nothing of its connections, its session, file
// or attempt is taken; the run's part is shared.
void ftpinfo_start_session(const ftp_info &main, int no);
// A new file in this thread's record: nothing of the file before, nor of
// its last attempt, is left.
void ftpinfo_begin_file();
// A new attempt at the file: nothing of the attempt before is left.
void ftpinfo_begin_attempt();

} // namespace dorv
