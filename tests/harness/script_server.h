// A scripted FTP server for tests that need an exact conversation or a
// fault at a chosen step. It listens on 127.0.0.1:21 of the test's own
// network namespace, serves each control connection in a background thread,
// answers from a script (rules over built-in defaults), and records what
// the client sent: every control line, and every byte of every data
// connection together with the REST offset that applied to it.
//
// Writing a case: add rules, start, run the client, stop, assert.
//
//     script_server s;
//     s.rules = {{.cmd = "PASS", .conn = 1, .reply = "530 no"},     // 1st attempt refused
//                {.cmd = "REST", .conn = 2, .nth = 1, .reply = "500 no"}};
//     ASSERT_EQ(script_start(s), 0) << s.error;
//     run_result r;
//     run_dorv({"-u", "anna", "-p", "pw", "-h", "127.0.0.1", "-i", path, "-d", "in", "-w", "0"},
//     r); script_stop(s); ASSERT_EQ(s.conns.size(), 2u) << script_dialog(s);
//     EXPECT_EQ(s.conns[0].lines, (std::vector<std::string>{"USER anna", "PASS pw", "QUIT"}));
//     ASSERT_EQ(s.uploads.size(), 1u);
//     EXPECT_EQ(s.uploads[0].bytes, file_bytes);
//
// Transcript: each line the client sent, in order, with its terminating
// CR LF removed. A line ended by a bare LF keeps that "\n" (so it never
// equals a well-formed line); bytes left without any LF when the client
// closed are recorded as a last line as they are.
//
// Defaults (when no rule matches): greeting "220 dorv scripted server";
// USER 331, PASS 230, SYST 215, TYPE 200, REST 350, CWD 250, MKD 257,
// SIZE "213 N" with the size of the server's copy (see Files) or
// "550 not found" when it has none, NOOP 200, ABOR 226, QUIT 221 and
// close, PASV "227 Entering Passive Mode (%PASV%)", PORT 200 (501 when its
// argument is not h1,h2,h3,h4,p1,p2), STOR "150 go" then, after the data
// connection ends, "226 done"; RETR "150 here" then the server's copy (see
// Files) from the restart marker on, "226 done" once it was all taken
// ("426 connection closed" when the client stopped reading), "550 not
// found" without a copy; anything else (MDTM among them) "500 unknown
// command". So a plain successful upload needs no rules at all.
//
// Files: the server keeps a copy of what each STOR stored, by path (the
// directory the CWD commands answered with '2' led to, from "/", then the
// STOR argument: "/in/f.bin"), across control connections, as a real
// server's disk does, once its data connection was made. A STOR without a
// restart marker replaces the copy; one after an accepted REST writes over
// it from that offset on (zeros fill a gap), keeping whatever lay beyond.
// The copies can be set before the start (earlier uploads) and are read
// after the stop. Without keep_bytes no copies are kept (SIZE then answers
// 550 unless a rule says more).
//
// Restart markers (rest_handling): by default an accepted REST applies to the
// next STOR, whatever commands come between (and a refused STOR spends it).
// REST_DROPPED forgets it on any other command in between, as RFC 959 lets a
// server do; REST_IGNORED answers REST but writes every STOR from byte 0.
//
// Data connections: PASV opens a listener on an ephemeral port of
// 127.0.0.1 (%PASV% in a reply becomes "127,0,0,1,p1,p2", %PASVPORT% only
// "p1,p2"); at STOR the server accepts it (waiting at most data_wait_ms,
// else "425"), then sends the STOR reply. After PORT, STOR sends its reply
// first and then connects to the address given. A STOR whose reply does
// not begin with '1' opens no data connection. The data phase ends when the
// client closes the data connection (then the final reply is sent), when
// the server closes it (DATA_CLOSE_AFTER; final reply sent too), or when a
// control line arrives or the control connection ends (then no final
// reply: the line, e.g. ABOR, is answered by its own rule).
//
// The server never hangs: every wait is sliced and bounded by limit_ms, and
// script_stop() (also safe as the last line of a test) closes everything.
//
// Large uploads: with keep_bytes off, an upload records only how many bytes
// came and their digest (compare with digest_of, or digest_add piece by
// piece for data too large to hold).
#pragma once

#include "harness/run.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace dorv::test {

// The rule name that stands for the greeting (occurrence 1 of every connection).
inline constexpr const char *GREETING = "(greeting)";

enum reply_action {
    REPLY,            // send the reply
    REPLY_SILENT,     // send nothing; keep the connection open and go on reading
    REPLY_CLOSE,      // close the control connection instead of answering
    REPLY_THEN_CLOSE, // send the reply, then close the control connection
};

enum data_fault {
    DATA_READ,        // read until the client closes it
    DATA_NO_READ,     // never read: the client's sends fill the window and block
    DATA_CLOSE_AFTER, // close it once close_after bytes were received (0: at once)
    DATA_TRICKLE,     // read until the client's end, then send a byte every trickle_ms, never close
};

enum rest_handling {
    REST_KEPT,    // the marker waits for the next STOR
    REST_DROPPED, // any command but STOR after REST drops the marker
    REST_IGNORED, // REST is answered as scripted, the marker never used
};

enum active_fault {
    ACTIVE_CONNECT,          // connect back from 127.0.0.1, the control connection's address
    ACTIVE_NEVER,            // never connect back
    ACTIVE_WRONG_SOURCE,     // connect back only from 127.0.0.2, a third party's address
    ACTIVE_WRONG_THEN_RIGHT, // first from 127.0.0.2, then (data on it) from 127.0.0.1
};

// One answer of the script. The most specific matching rule wins (an arg
// first, then conn and nth > conn > nth > neither); among equals the one
// added last.
struct script_rule {
    std::string cmd{};   // command name, case-insensitive ("PASS"), or GREETING
    int conn = 0;        // control connection, 1 = first accepted; 0 = every one
    int nth = 0;         // occurrence of cmd on that connection, 1 = first; 0 = every one
    std::string arg{};   // only for this argument, exactly (then the most specific); "" = any
    std::string reply{}; // reply without CR LF; "" = the default text for cmd
    reply_action action = REPLY;
    int delay_ms = 0;               // wait before answering (or before closing)
    std::vector<size_t> split_at{}; // send the bytes (CR LF included) cut at these offsets...
    int pause_ms = 200;             // ...with this pause between the pieces
    bool raw = false; // send reply byte for byte: no CR LF added, no %PASV% (NULs allowed)
    // MLSD or LIST, for a reply that begins with '1': the bytes sent on the
    // data connection, which the server then closes (final_reply follows).
    std::string listing{};
    // STOR (final_reply also MLSD and LIST), for a reply that begins with '1':
    std::string final_reply{}; // after the data connection ends; "" = "226 done"
    reply_action final_action = REPLY;
    int final_delay_ms = 0;
    data_fault data = DATA_READ;
    size_t close_after = 0; // for DATA_CLOSE_AFTER
    // DATA_READ only: a slow reader that takes at most slow_read_bytes
    // every slow_read_ms (0: all there is, at once), through a receive
    // buffer of rcvbuf bytes (0: the system's own, which grows to many MiB).
    size_t slow_read_bytes = 0;
    int slow_read_ms = 0;
    int rcvbuf = 0;
    // Passive only: once the data connection is taken, wait up to this long
    // for the client to send its data and end it, and only then send the
    // '1' reply (0: the reply at once). Shows what a client sends ahead.
    int data_first_ms = 0;
    active_fault active = ACTIVE_CONNECT; // after PORT
    int trickle_ms = 50;                  // for DATA_TRICKLE
    // DATA_READ: after the client's end of the data, the data connection
    // stays open this long before the server closes it and answers, as a
    // server that closes its side only once it has taken the client's end
    // is seen over a slow link; control lines are read meanwhile.
    int close_delay_ms = 0;
    // DATA_TRICKLE: while the data connection is open, control lines wait
    // (as on a server busy with its transfer); they are read once the
    // client has closed it.
    bool control_waits = false;
    // Called on the session's thread when this rule matches, before the
    // answer: lets a test act on the client at an exact step.
    std::function<void()> before{};
    // Of the bytes received, the server's copy keeps only this many (a
    // full disk that still answers with final_reply).
    size_t stored_at_most = static_cast<size_t>(-1);
};

// A running digest of a byte stream, the same however the stream is cut:
// large uploads are compared by it instead of being held in memory.
struct data_digest {
    uint64_t state = 0x6a09e667f3bcc908ULL;
    uint64_t count = 0;   // bytes added
    uint64_t pending = 0; // the bytes of an unfinished 8-byte word...
    int npending = 0;     // ...and how many there are
};
void digest_add(data_digest &d, const char *bytes, size_t n);
// The digest of everything added so far (its count included).
uint64_t digest_value(const data_digest &d);
uint64_t digest_of(const std::string &bytes);

// One STOR answered with a preliminary ('1') reply.
struct script_upload {
    int conn = 0;           // its control connection, 1-based
    std::string name{};     // the STOR argument
    std::string path{};     // the server's copy it wrote, as keyed in script_server::files
    long long rest = 0;     // the offset the server wrote it at (0 without a marker in force)
    bool passive = false;   // after PASV (else after PORT)
    bool connected = false; // a data connection was made
    bool eof = false;       // the client closed the data connection (not the server, no abort)
    bool ended_before_reply = false;    // data_first_ms: the client ended it before the '1' reply
    uint64_t received_before_reply = 0; // data_first_ms: bytes that came before the '1' reply
    bool stray_closed = false; // ACTIVE_WRONG_*: the client closed the connection from 127.0.0.2
    std::string stray_bytes{}; // ...and what it sent on it (should be nothing)
    std::string bytes{};       // every byte received on the data connection (see keep_bytes)
    uint64_t received = 0;     // how many bytes that was, kept or not
    data_digest digest{};      // of those bytes, kept or not
    int trickled = 0;          // DATA_TRICKLE: bytes sent after the client's end
    bool line_before_close = false; // close_delay_ms: a control line came while it was held
};

struct script_conn {
    std::vector<std::string> lines{}; // the transcript, see above
    // For each line, how many replies the server had sent on the connection
    // (the greeting included) when the line came in: lines written together,
    // ahead of their replies, share a count. -1 for an unterminated last line.
    std::vector<int> replies_before{};
    bool client_closed = false; // the client ended it (not the script, not stop)
    std::string port_ip{};      // the last PORT argument accepted, as address...
    int port_port = 0;          // ...and port
    std::string dialog{};       // readable log of both sides, for failure messages
};

struct script_state; // the running server, private to script_server.cpp

struct script_server {
    std::vector<script_rule> rules{}; // the script: set before script_start
    int limit_ms = 120000;            // the longest any single wait of the server lasts
    int data_wait_ms = 10000;         // how long STOR waits for the passive data connection
    int grace_ms = 3000;    // script_stop waits this long for sessions to end by themselves
    bool keep_bytes = true; // false: uploads record received and digest only, not bytes
    int data_mss = 0;       // largest segment of passive data connections (0: the system's, 64 KiB)
    rest_handling rest = REST_KEPT;
    // Reads one command a read: whatever the same read brought after the
    // first line is dropped, as a server that cannot take commands written
    // together does.
    bool drop_pipelined = false;
    // The server's copies by path ("/in/f.bin"): set before script_start for
    // copies left by earlier uploads; after script_stop, what the server holds.
    std::map<std::string, std::string> files{};
    // Filled by script_stop (read them after it):
    std::vector<script_conn> conns{};
    std::vector<script_upload> uploads{};
    std::string error{}; // why script_start failed
    script_state *state = nullptr;

    script_server() = default;
    script_server(const script_server &) = delete;
    script_server &operator=(const script_server &) = delete;
    // A test that stops early (a failed ASSERT) must not leave threads behind.
    ~script_server();
};

// A TCP listener on ip:port (port 0: any; SO_REUSEADDR) with its port in
// bound_port; the socket, or -1.
int listen_tcp(const char *ip, int port, int backlog, int &bound_port, bool nonblocking);

// Listens on 127.0.0.1:21 (SO_REUSEADDR) and starts serving. 0, or -1 with s.error.
int script_start(script_server &s);
// Waits until at least conns control connections were accepted and every
// accepted one has ended; 0, or -1 when timeout_ms passed first.
int script_wait(script_server &s, int conns, int timeout_ms);
// Control connections accepted so far (while running, or after the stop).
int script_conn_count(const script_server &s);
// Waits up to grace_ms for the sessions to end, then closes every socket,
// joins every thread and fills s.conns and s.uploads. Safe to call twice.
void script_stop(script_server &s);
// script_stop, then forgets what the server saw (connections, uploads,
// files): the next script_start begins a case of a table afresh.
void script_forget(script_server &s);
// A run of the client and the server's side of it, for a failure message.
std::string describe(const run_result &r, const script_server &s);
// Every connection's dialog, for a failure message: EXPECT_...(...) << script_dialog(s).
std::string script_dialog(const script_server &s);

// This thread's record made afresh for one upload in this process of the
// local file path (size bytes) to in/f.bin on the scripted server, as its
// user anna: one attempt, no wait after a failed one.
void record_scripted_upload(const std::string &path, int64_t size);

} // namespace dorv::test
