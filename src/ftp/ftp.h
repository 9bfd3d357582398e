// The client side of the FTP conversation for one file, and its driver.
#pragma once

#include "state/connection.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dorv {

// --- control channel ------------------------------------------------------

// Formats "NAME ARG\r\n" (or "NAME\r\n" without arg) into cmdbuf; -1 when
// the line would not fit.
int make_cmd(const char *name, const char *arg = nullptr);
// Sends a command text in one call, tracing all but the password line.
long send_cmd(connection &c, const char *text);
// Reads one whole reply into buf: a line "ddd text", or from a "ddd-" line
// through the line that begins with the same code and a blank. buf keeps
// what fits of it (size - 1 bytes) and a NUL; the rest is read and
// dropped. Bytes after the reply stay in c for the next one. The whole
// reply must arrive within timeout_ms. The reply's length, or -1 with buf
// empty when the connection closed, failed or timed out first.
long read_reply(connection &c, char *buf, size_t size, int timeout_ms);
// One reply on the control connection into replybuf, within the reply
// timeout (or timeout_ms when given); its class.
char get_reply(int timeout_ms = -1);
// make_cmd, send_cmd and get_reply on the control connection; the class
// of the reply ('1', '2', '3', '5', or '\0' for none).
char exchange(const char *name, const char *arg = nullptr);

// Commands that do not wait for each other's replies go to the server in
// one write, and their replies are read and judged one by one, in order:
// queue_cmd formats one and holds it, send_queued writes all that are held,
// next_reply reads the reply to the oldest unanswered one (tracing the
// command first, as exchange does). After a server lost or misplaced such
// commands, each is written only when its reply is about to be read.
// queue_cmd: -1 when the line does not fit (its reply is then empty).
int queue_cmd(const char *name, const char *arg = nullptr);
// before_greeting: the greeting has not been read yet.
void send_queued(bool before_greeting = false);
char next_reply();
// Forgets the commands held: a new control connection starts with none.
void clear_queued();
// Commands held whose replies were not read yet.
size_t queued_count();
// Reads the replies of every command held, judging none: what they did is
// done, and the next step starts from there.
void pass_over_queued();
// Forgets the commands held that were not written yet (one at a time, a
// reply said they are not needed): they never go.
void drop_unwritten();
// The reply in replybuf, read where another was awaited, is the one the
// oldest command held gets: that command counts as answered.
void answered_ahead();
// A reply came where it cannot belong to the command awaited: which reply
// answers which command can no longer be told. The session goes one
// command at a time, and the attempt ends as if the connection were lost.
void groups_misplaced();
// Whether the oldest command held whose reply was not read is this one.
bool held_next(const char *name, const char *arg = nullptr);

// What a command may be written ahead of: a reply of the same file's steps
// (its SIZE behind its CWD, its PASV behind its SIZE), or the last replies
// of the file before (the next file's first commands, taken early). The
// CWD and the SIZE have kinds of their own: a refused CWD may lead
// elsewhere, and only a session that is kept, or carries one file, sends
// the PASV whatever the size.
enum ahead_of {
    AHEAD_OF_OWN_STEP,
    AHEAD_OF_FILE_BEFORE,
    AHEAD_OF_CWD,  // the file's SIZE (and PASV) behind a CWD not known to be taken
    AHEAD_OF_SIZE, // the file's PASV behind its SIZE
};
// The one rule for what may go ahead of a reply: only where the reply
// cannot change which commands follow.
bool may_go_ahead(ahead_of what);

// The class of the last reply read into replybuf.
char reply_class();
// The first line of a reply (that in replybuf by default), for a message;
// by value, so each session's message is its own.
struct reply_text {
    char text[200];
};
reply_text reply_line(const char *reply = nullptr);
// Whether the server's words in the reply say a refusal is for now only
// ("try again", "later", "busy", "overloaded", or a limit on sessions).
bool reply_says_temporary(const char *reply);
// Whether they name a limit on sessions ("too many", "maximum number of
// clients", "connection limit", ...): the server turns this one away only.
bool reply_says_limit(const char *reply);
// Whether the reply refuses for want of TLS (it names TLS, SSL or encryption).
bool reply_wants_tls(const char *reply);
// Whether the last reply says the command is not implemented (500, 502),
// as opposed to refused for this file (550 and the like).
bool reply_not_implemented();

// --- login and remote preparation ----------------------------------------

// Logs in on the fresh control connection. then, when given, queues the
// commands that follow the login whatever its last replies say; they go
// in one write with the login's own last commands, and their replies wait
// for the steps that send them (exchange takes a queued command's reply).
// *turned_away (when given) is set when the server turned this login away:
// a 421, a limit on sessions in its words, or a 530 to the name and
// password a login of this run got through with.
int ftp_login(void (*then)() = nullptr, bool *turned_away = nullptr);
// Asks where the login stands (PWD) and keeps it in home; 0, or -1 when the
// server does not say (home_known is 0 then).
int ftp_pwd();
// The directory a 257 reply names, quotes undoubled, into out; -1 when
// there is none or it does not fit.
int parse_pwd_reply(const char *reply, char *out, size_t room);
int ftp_cwd();
int ftp_mkdirs();
int ftp_size();
// Exchanges REST with the decimal text of offset; the class of the reply.
char ftp_rest(int64_t offset);
// The number after the "213 " of a SIZE reply, as strtoll with base 0
// reads it; never negative (a negative size names no usable offset).
int64_t parse_size_reply(const char *reply);
// The time of an MDTM reply ("213 YYYYMMDDHHMMSS", optionally followed by
// "." and fractions of a second, in UTC) as milliseconds since 1970; 0, or
// -1 when the reply holds no valid time.
int parse_mdtm_reply(const char *reply, int64_t *ms);
// A time of RFC 3659's form, "YYYYMMDDHHMMSS" with optional "." and
// fractions of a second, UTC, the whole of t; 0 with ms since 1970, or -1.
int parse_ftp_time(std::string_view t, int64_t *ms);
// The same form of ms since 1970 (whole seconds, rounded down) into out.
void format_ftp_time(int64_t ms, char *out, size_t room);
// How much later than the local file's last change the remote copy must
// have been written for a restart: clocks may differ a little, and a copy
// of uncertain age is sent again whole rather than spliced.
constexpr int64_t COPY_AGE_MARGIN_MS = 2000;

// --- the server's clock -------------------------------------------------------

// Servers set to local time tell file times in their zone, not in UTC: a
// time told is UTC plus the zone's offset, which lies within these bounds
// (the zones of the world) and is a whole number of quarter hours.
constexpr int64_t OFFSET_STEP_MS = 15 * 60 * 1000;
constexpr int64_t OFFSET_MIN_MS = -12 * 3600 * 1000LL;
constexpr int64_t OFFSET_MAX_MS = 14 * 3600 * 1000LL;
// The offset of a server's times from the time it tells for a file stored
// when the local clock read stored_ms: their difference to the nearest
// quarter hour. 0 with *offset_ms; -1 when that lies outside the bounds
// (a clock that is wrong, not a zone).
int clock_offset_from(int64_t told_ms, int64_t stored_ms, int64_t *offset_ms);
// The offset in words, "9 h ahead of", "5 h 30 min behind", "45 min ahead of".
void describe_offset(int64_t offset_ms, char *out, size_t room);
// How a time the server told stands against local_ms + margin_ms.
enum time_verdict {
    TIME_LATER,     // later, whatever the server's zone
    TIME_NOT_LATER, // not later, whatever the server's zone
    TIME_UNSURE,    // it depends on a zone the run does not know
};
// With offset_ms given (the run knows the server's offset) the told time
// is corrected by it; without, it must hold under every offset within the
// bounds.
time_verdict compare_told_time(int64_t told_ms, int64_t local_ms, int64_t margin_ms,
                               const int64_t *offset_ms);
// After a file was stored and checked: when the run does not know the
// server's offset yet, learns it from the time the server tells for the
// copy (MDTM) against the local clock when the transfer ended, and says
// once when the server's times are off. -1 when the connection was lost.
int ftp_learn_clock();
// How a time a directory listing (LIST) told, somewhere within span_min
// minutes from listed_ms (0: that time), stands against local_ms: later
// than it or the same, earlier, or unsure. Corrected where the run knows
// both the server's offset and how the listing's times stand to MDTM's;
// else it must hold under every offset within the bounds.
time_verdict compare_listed_time(int64_t listed_ms, int span_min, int64_t local_ms);
// Whether the run knows the zone of the server's listings (the offset
// and how the listings stand to MDTM).
bool listed_zone_known();
// A copy listed to the minute at listed_ms, whose MDTM told told_ms: when
// the two agree but for a whole number of quarter hours, the run learns
// that difference between the listing's zone and MDTM's (the first
// finding stands).
void ftp_learn_list_zone(int64_t listed_ms, int span_min, int64_t told_ms);
// How many bytes at the end of a copy a restart reads back to prove the
// copy is the beginning of the local file.
constexpr int64_t PROOF_BYTES = 64 * 1024;

// --- publishing: only what changed, temporary names, times kept -------------

// What SIZE, REST and STOR name: remote_file, or with -T its temporary name.
const char *store_name();
// The temporary name of remote_file into temp_name: a dot, the name and
// TEMP_SUFFIX, so the next run finds it again. -1 when it does not fit.
constexpr const char *TEMP_SUFFIX = ".dorv-part";
int make_temp_name();
// What a FEAT reply offers of what -N uses: MLST (listings with MLSD) and
// MFMT (setting a file's time).
void parse_feat_reply(const char *reply, int *mlst, int *mfmt);
// Asks FEAT once per run of the session; -1 when the connection was lost.
int ftp_feat();

// One file of a listing, as MLSD gives it.
enum listed_kind { LISTED_FILE, LISTED_DIR, LISTED_OTHER };
struct listed_entry {
    std::string_view name;
    listed_kind kind = LISTED_OTHER;
    int64_t size = -1;     // -1: not given
    int64_t mtime_ms = -1; // -1: not given
    int span_min = 0;      // 0: mtime_ms is the time; else it lies within this many minutes from it
    bool self = false;     // the directory listed, or its parent (cdir, pdir)
};
// One line of an MLSD listing ("fact=value;...; name", without CR LF); 0,
// or -1 when it is not one.
int parse_mlsd_line(std::string_view line, listed_entry *e);

// Decides whether the server's copy of the current file can stay (-N): a
// copy of the same size whose time is not older than the local file's
// (in whole seconds, as servers tell times). With list_path set, the
// listing of that directory is used and nothing else is asked (0 with
// judged 0 when it cannot be listed there); without, the current
// directory's. 1: the copy stays; 0: the file is to be sent (or was judged
// so before); -1 when the connection was lost.
int ftp_judge_copy(bool listing_only);
// Sets the server's time of store_name() to the local file's (MFMT), where
// the server offers it; a refusal is only traced.
int ftp_set_time();
// Holds the MFMT ftp_set_time would send, if any: it goes with the check of
// the copy.
void queue_set_time();
// What -N needs to judge the next file (name in the server's directory
// dir) before it is sent, as far as this session can tell now.
enum next_judgement {
    NEXT_UNKNOWN, // not known yet, or a copy is there: it waits for its turn
    NEXT_NO_COPY, // the directory's listing has no copy: it is sent
    NEXT_ASKED,   // no listing: its SIZE and MDTM tell
};
next_judgement ftp_next_judgement(const char *dir, const char *name);
// The temporary name (-T) of a file named name; -1 when it does not fit.
int temp_name_of(const char *name, char *out, size_t room);
// Holds the next file's first commands (a kept session), where they may
// go with the last ones of the file being finished.
void queue_next_file();
// The move to the file's remote directory, written before its judgement
// (-N) has its answer, where the move follows whatever the answer is (the
// way home when the session stands elsewhere, and the CWD); false when
// nothing was written (the session stands there, commands are held, or
// the way home is not known).
bool queue_move_before_judgement();
// Renames the temporary copy to its final name; 0; -1 when the connection
// was lost; 1 when the server refused (file_refused is set, with the
// message written).
int ftp_rename_temp();
// Forgets what was listed (a new run in the same process, as tests do).
void forget_listings();
// The run made dir (MKD was answered 257): -N needs no listing of it, nor
// of any directory below it.
void note_made_dir(std::string_view dir);

// --- the server's digest of its copy (--verify) -----------------------------

// How a login asks the server for a digest of a file.
enum hash_way { HASH_WAY_NONE, HASH_WAY_HASH, HASH_WAY_X };
// The bit of hash_offers for a way and an algorithm (a digest_kind).
constexpr int hash_offer_bit(hash_way way, int kind) {
    return 1 << ((way == HASH_WAY_X ? 8 : 0) + kind);
}
// What a FEAT reply offers of digests: HASH with its algorithms (and the
// one marked current, '*'), XSHA256, XSHA1, XMD5, XCRC.
void parse_hash_feat(const char *reply, int *offers, int *current);
// The way and algorithm to ask for, the strongest offered first (HASH
// before an X command of the same algorithm); HASH only with an algorithm
// that is current or that OPTS chose (SHA-256, opts_taken).
void choose_hash(int offers, int current, bool opts_taken, int *way, int *kind);
// The digest a reply to HASH (way HASH_WAY_HASH) or an X command gives of
// kind, as lower-case hex into out (room DIGEST_TEXT_ROOM); -1 when the
// reply holds none of that algorithm over the whole file.
int parse_hash_reply(const char *reply, int way, int kind, char *out);
// After the login's own commands: FEAT (once a run) and OPTS HASH go in
// the same write when --verify asks; their replies read in their turn.
void queue_hash_setup();
int read_hash_setup();
// Starts digesting the local file beside its transfer (nothing without a
// way to compare); stops it, or waits for its result.
void local_digest_start();
void local_digest_stop();
// The server's digest of its copy of name in this login's way (end < 0),
// or of the bytes from start to end (not included) by the strongest X
// command offered, as lower-case hex into out (room DIGEST_TEXT_ROOM),
// its algorithm in *kind. The wait for the reply grows with the bytes
// digested. 0; 1 when the server gives none (none offered, refused, a
// reply without one); -1 when the connection was lost.
int ftp_server_digest(const char *name, int64_t start, int64_t end, int *kind, char *out);
// Compares the server's digest of store_name() with the local file's,
// once the size check passed (shown names the copy in a message). 0: the same, or no digest to
// compare (the size check stands); 1: they differ (the message is written, the next attempt sends
// the file whole); -1: the connection was lost.
int ftp_verify_copy(const char *shown);
// Whether the server's digest of the first n bytes of store_name(), by the
// strongest X command FEAT offered (not a CRC), is the local file's: 1 the
// same, 0 they differ, -1 no such digest (FEAT not asked, none offered, a
// refusal, a reply that gives none), -2 the connection was lost.
int ftp_prove_prefix(int64_t n);

// --- removing what is gone here (--delete) ----------------------------------

// One entry of a server's listing, as --delete judges it.
struct remote_entry {
    std::string name;
    listed_kind kind;
};
// One line of a LIST reply, the Unix "ls -l" form or the DOS form; a link
// is LISTED_OTHER, its name without " -> target". 0, or -1 when the line
// cannot be read.
int parse_list_line(std::string_view line, listed_entry *e);
// The same, and for the Unix form the time it tells, in the server's zone:
// "Jan  2 13:05" to the minute, of the year that puts it within the half
// year before now_ms (UTC; the zone moves it by less than a day), and
// "Jan  2  2025" to the day. The DOS form's order of day and month is the
// server's locale, so it tells no time.
int parse_list_line_dated(std::string_view line, int64_t now_ms, listed_entry *e);
// Whether a listed name can only name an entry of the directory listed:
// not empty, not "." or "..", no '/' or '\\', no control character, no
// blank at either end.
bool listed_name_safe(std::string_view name);
// Lists the current directory with MLSD, or without mlsd with "LIST -a"
// (a plain LIST where that is refused). The entries whose lines could be
// read and whose names are safe into out; *kept counts the rest (a
// directory holding them is never emptied). 0; 1 when the server refused
// or broke off the listing; -1 when the connection was lost.
int ftp_list_here(std::vector<remote_entry> &out, int *kept, bool mlsd);

// --- explicit FTPS ----------------------------------------------------------

// Makes the run's trust settings once; -1 (the run to end: end_run) when
// -c's file is unusable.
int ftp_tls_prepare();
// AUTH TLS and the handshake on the control connection, right after the
// greeting. 0; -1 for a failed attempt (connection lost, a transient 4xx
// refusal, handshake broken); a refusal or an untrusted certificate also
// asks for the end of the run (end_run).
int ftp_auth_tls();
// PBSZ 0 and PROT P after the login; 0, -1 when the connection is gone; a
// refusal also asks for the end of the run.
int ftp_protect();
// TLS on the data connection, offering the control connection's session.
int data_start_tls();
// -1, asking for the end of the run, when the reply in replybuf is the
// server's refusal of the data connection's TLS (522): every later attempt
// would meet it too. lead goes first, a line break after an error written
// without one. 0 otherwise.
int tls_check_data_refusal(const char *lead);

// --- data connection -----------------------------------------------------

// Whether the server is reached over IPv6, where the data ways are EPSV and EPRT.
bool server_over_ipv6();
int open_data();
// The same for MLSD of list_path (the current directory when empty); the
// data connection then carries the listing to us.
int open_listing();
// How open_listing asks: MLSD (the default), "LIST -a" (hidden names
// too), a plain LIST for a server that refuses "-a", or LIST of list_path
// (the current directory when empty).
enum list_verb { LIST_MLSD, LIST_ALL, LIST_PLAIN, LIST_PATH };
// The passive way for a file: PASV, the connection to the port it names,
// STOR on its way meanwhile.
int ftp_pasv_stor();
// The same for RETR of store_name() from readback_at on (REST before it);
// the data connection then carries the copy's bytes to us.
int open_readback();
// The data port of a 227 reply, from the first run of six comma-separated
// numbers in it (h1,h2,h3,h4,p1,p2); -1 when there is none.
int parse_pasv_port(const char *reply);
// The port of an extended passive reply, "229 ... (|||port|)" with any
// one delimiter in place of '|'; -1 when it holds none.
int parse_epsv_port(const char *reply);

// --- transfer --------------------------------------------------------------

int send_file();
void ftp_abort();
void ftp_quit();
// Closes the listening, data and control sockets that are still open.
void close_sockets();

// --- driver ----------------------------------------------------------------

// What one attempt at a file came to; the loop of attempts decides by it.
enum attempt_outcome {
    ATTEMPT_ARRIVED,       // the file reached the server whole (done is set)
    ATTEMPT_UP_TO_DATE,    // -N: the server's copy stays; nothing was sent
    ATTEMPT_RETRY_LATER,   // failed: the wait, then the next attempt
    ATTEMPT_RETRY_NOW,     // the copy is not the file as it is now: again at once
    ATTEMPT_REFUSED,       // no attempt can get this file through
    ATTEMPT_NOT_PUBLISHED, // -T: the copy arrived, its final name was refused for good
    ATTEMPT_CLOSED,        // the server closed the session mid-way (421)
    ATTEMPT_TURNED_AWAY,   // the server turned the login away (a limit, 421, connect refused)
    ATTEMPT_RUN_ENDS,      // no later attempt can get past it: end_text says why
};
// The status a file's attempts give the run when they ended so: 0 for a
// file on the server, 1 where a step said so (the copy not renamed, not
// the file as it is now), -1 for a failure.
int outcome_status(attempt_outcome o);

// How the loop of attempts runs for its caller: the attempt, and what the
// caller does where a session of its own differs from the main thread's
// one. The hooks may be null: the run is never stopped from elsewhere, the
// wait sleeps, nothing is put back and no session leaves.
struct attempt_ways {
    attempt_outcome (*one)(void *ctx);
    void *ctx = nullptr;
    // The run was stopped elsewhere: no attempt more (the loop gives ATTEMPT_RUN_ENDS).
    bool (*stopped)(void *ctx) = nullptr;
    // The wait after a failed attempt, ms long or cut short.
    void (*wait)(void *ctx, uint32_t ms) = nullptr;
    // The server closed the session: true when the file went to another
    // session (this one still waits, then the loop ends).
    bool (*put_back)(void *ctx) = nullptr;
    // The login was turned away: true when this session leaves the run,
    // its file handed on (the loop ends at once).
    bool (*leave)(void *ctx) = nullptr;
};
// Attempts at the current file until one gets it through or can tell it
// never will, or the attempts run out: what the last one came to
// (ATTEMPT_RETRY_LATER when none was made).
attempt_outcome run_attempts(const attempt_ways &ways);

// Uploads the file the per-file fields of ftpinfo describe; 0 when it
// arrived whole.
int upload_file();
// The same over the session kept from file to file (-s): logs in only
// when no session is open, and a failed attempt drops the session.
int upload_file_on_session();
// One file of a directory upload, its per-file fields set: over the kept
// session with -s, where next (the name of the file that follows it in the
// same directory, or "") may start with this one's end; otherwise with a
// login of its own and the pause after it. 0 when it arrived whole (and
// -M moved it), -1 otherwise.
int upload_walked_file(std::string_view next);
// Ends the kept session with QUIT, when one is open.
void end_session();
// Puts the kept session where a fresh login stands, logging in when none
// is open (or when the way back is not known); 0, or -1 when the login
// failed or the connection was lost (nothing is left open then).
int session_at_home();
// Closes the kept session without QUIT: its connection was lost.
void drop_kept_session();
// What every file's attempts begin and end with, whichever loop runs them:
// -T's temporary name made (-1 when it does not fit, the file failed; the
// record's file fields start afresh before, ftpinfo_begin_file), and -M's
// removal of the local file once its upload is verified (the file's
// result, 1 when it could not be removed).
int begin_file();
int move_local(attempt_outcome o, int result);
// The file's end, recorded for the run's totals and its log: what became
// of it, from what its attempts came to (o) and its result (0 when it
// arrived and all after it went through).
void record_file_end(attempt_outcome o, int result);
// move_local, then the file's end recorded; move_local's result.
int end_file(attempt_outcome o, int result);

// The steps of the driver, for a caller that runs the attempts of its own
// (sessions side by side, where a file may move to another session):
// the trace's file fields and the "Upload" line, once per file;
void announce_upload();
// logs the kept session in when none is open, and learns where the login
// put it; -1 when the login failed, *failed saying how (turned away, the
// run to end, or a failed attempt);
int open_session(attempt_outcome *failed);
// one attempt over the kept session; a failed one drops it, so the next
// attempt logs in again;
attempt_outcome session_attempt();
// the wait after a failed attempt, cut to what 32-bit milliseconds hold.
uint32_t restart_wait_ms();

// Holds, where it can go ahead of its turn, the move of a kept session
// from the current file's directory to dir, for the next file, named file;
// the session's next move checks that it was for its directory.
void queue_move_ahead(const char *dir, const char *file);

} // namespace dorv
