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
// SIZE "550 not found" (no earlier copy), NOOP 200, ABOR 226, QUIT 221 and
// close, PASV "227 Entering Passive Mode (%PASV%)", PORT 200 (501 when its
// argument is not h1,h2,h3,h4,p1,p2), STOR "150 go" then, after the data
// connection ends, "226 done"; anything else "500 unknown command". So a
// plain successful upload needs no rules at all.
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
#pragma once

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
};

enum active_fault {
    ACTIVE_CONNECT,          // connect back from 127.0.0.1, the control connection's address
    ACTIVE_NEVER,            // never connect back
    ACTIVE_WRONG_SOURCE,     // connect back only from 127.0.0.2, a third party's address
    ACTIVE_WRONG_THEN_RIGHT, // first from 127.0.0.2, then (data on it) from 127.0.0.1
};

// One answer of the script. The most specific matching rule wins (conn and
// nth > conn > nth > neither); among equals the one added last.
struct script_rule {
    std::string cmd{};   // command name, case-insensitive ("PASS"), or GREETING
    int conn = 0;        // control connection, 1 = first accepted; 0 = every one
    int nth = 0;         // occurrence of cmd on that connection, 1 = first; 0 = every one
    std::string reply{}; // reply without CR LF; "" = the default text for cmd
    reply_action action = REPLY;
    int delay_ms = 0;               // wait before answering (or before closing)
    std::vector<size_t> split_at{}; // send the bytes (CR LF included) cut at these offsets...
    int pause_ms = 200;             // ...with this pause between the pieces
    bool raw = false; // send reply byte for byte: no CR LF added, no %PASV% (NULs allowed)
    // STOR only, for a reply that begins with '1':
    std::string final_reply{}; // after the data connection ends; "" = "226 done"
    reply_action final_action = REPLY;
    int final_delay_ms = 0;
    data_fault data = DATA_READ;
    size_t close_after = 0;               // for DATA_CLOSE_AFTER
    active_fault active = ACTIVE_CONNECT; // after PORT
};

// One STOR answered with a preliminary ('1') reply.
struct script_upload {
    int conn = 0;              // its control connection, 1-based
    std::string name{};        // the STOR argument
    long long rest = 0;        // offset of the last accepted REST before it (0 when none)
    bool passive = false;      // after PASV (else after PORT)
    bool connected = false;    // a data connection was made
    bool eof = false;          // the client closed the data connection (not the server, no abort)
    bool stray_closed = false; // ACTIVE_WRONG_*: the client closed the connection from 127.0.0.2
    std::string stray_bytes{}; // ...and what it sent on it (should be nothing)
    std::string bytes{};       // every byte received on the data connection
};

struct script_conn {
    std::vector<std::string> lines{}; // the transcript, see above
    bool client_closed = false;       // the client ended it (not the script, not stop)
    std::string port_ip{};            // the last PORT argument accepted, as address...
    int port_port = 0;                // ...and port
    std::string dialog{};             // readable log of both sides, for failure messages
};

struct script_state; // the running server, private to script_server.cpp

struct script_server {
    std::vector<script_rule> rules{}; // the script: set before script_start
    int limit_ms = 120000;            // the longest any single wait of the server lasts
    int data_wait_ms = 10000;         // how long STOR waits for the passive data connection
    int grace_ms = 3000; // script_stop waits this long for sessions to end by themselves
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
// Every connection's dialog, for a failure message: EXPECT_...(...) << script_dialog(s).
std::string script_dialog(const script_server &s);

} // namespace dorv::test
