#include "harness/script_server.h"

#include "state/ftpinfo.h"
#include "text/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace dorv::test {

// Shared by the acceptor and all sessions. The settings above mu are filled in before the first
// thread starts and only read by the threads, so they need no lock; stopping changes while they
// run and is atomic for that reason.
struct script_state {
    std::vector<script_rule> rules;
    int limit_ms = 0;
    int data_wait_ms = 0;
    bool keep_bytes = true;
    int data_mss = 0;
    rest_handling rest = REST_KEPT;
    bool drop_pipelined = false;
    int listen_fd = -1;
    std::atomic<bool> stopping{false};
    std::mutex mu; // guards everything below
    std::condition_variable cv;
    std::thread acceptor;
    std::vector<std::thread> sessions;
    // Raised by the acceptor in the same locked step that adds the connection, lowered by the
    // session as its last act. script_wait and script_stop wait on cv for it to reach 0.
    int running = 0; // sessions not yet ended
    // Connection number n is at index n - 1. Sessions look their entry up again under the lock
    // each time, since a new connection may move the whole vector.
    std::vector<script_conn> conns;
    std::vector<script_upload> uploads;
    // The server's copies, keyed by the path copy_path gives. SIZE and RETR answer from them, STOR
    // updates them.
    std::map<std::string, std::string> files;
};

namespace {

// Every wait is cut into slices this long so that stop is seen promptly.
constexpr int SLICE_MS = 20;
// Bounds the single poll in connect_from, which is not cut into slices.
constexpr int CONNECT_LIMIT_MS = 5000;

using clock_type = std::chrono::steady_clock;

// Deadlines use the steady clock, so a change of the system time does not move them.
clock_type::time_point after_ms(int ms) {
    return clock_type::now() + std::chrono::milliseconds(ms);
}

bool passed(clock_type::time_point t) {
    return clock_type::now() >= t;
}

// What the next transfer will use: pasv_fd listens in MODE_PASV, port_addr is valid in MODE_PORT.
// Each transfer sets the mode back to MODE_NONE, so the next one needs its own PASV or PORT.
enum data_mode { MODE_NONE, MODE_PASV, MODE_PORT };

// Belongs to one session thread and needs no lock; only what is reached through st is shared.
struct session {
    script_state *st = nullptr;
    int conn = 0; // 1-based
    int fd = -1;
    std::string in; // received control bytes not yet taken as lines
    bool eof = false;
    int replies = 0;                 // control replies sent so far, the greeting included
    // Holds one entry per '\n' in the buffer: read_control adds them and next_line removes one
    // with each whole line.
    std::deque<int> replies_at;      // for each whole line in in: replies sent when it came
    std::map<std::string, int> seen; // occurrences per command name
    long long rest = 0;              // restart offset for the next STOR
    std::string cwd = "/";           // where the CWD commands led, never ending in '/' but "/"
    data_mode mode = MODE_NONE;
    int pasv_fd = -1;
    int pasv_port = 0;
    sockaddr_in port_addr{};
};

// Sleeps in slices; -1 when the server is stopping.
int pause_ms(script_state *st, int ms) {
    auto until = after_ms(ms);
    while (!passed(until)) {
        if (st->stopping) return -1;
        // Short pauses (replies a byte at a time) must stay short.
        std::this_thread::sleep_for(std::min<clock_type::duration>(
            std::chrono::milliseconds(SLICE_MS), until - clock_type::now()));
    }
    // Looked at once more, as stop may have come during the last slice or with a pause of 0.
    return st->stopping ? -1 : 0;
}

// Makes bytes readable for the dialog, at most the first 300. The backslash itself is written as
// \x5c, so an escape in the output cannot be confused with the same characters in the data.
std::string printable(const std::string &bytes) {
    std::string out;
    size_t shown = std::min<size_t>(bytes.size(), 300);
    for (size_t i = 0; i < shown; i++) {
        // Through unsigned char, or a byte such as 0xff would be negative and print as ffffffff.
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c < 0x20 || c >= 0x7f || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
            out += static_cast<char>(c);
    }
    if (shown < bytes.size()) out += "...(" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

// Locks mu, which is not recursive, so a caller must not hold it already. next_line has the lock
// when it records a line and therefore appends to the dialog itself.
void note(session &ss, const std::string &text) {
    std::lock_guard<std::mutex> lock(ss.st->mu);
    ss.st->conns[ss.conn - 1].dialog += text + "\n";
}

// Leaves -1 behind, so closing the same variable twice does nothing the second time.
void close_fd(int &fd) {
    if (fd != -1) ::close(fd);
    fd = -1;
}

// Sends everything, waiting (bounded) while the peer's window is full.
int send_all(session &ss, int fd, const std::string &bytes) {
    // The sockets are non-blocking: a full window shows as EAGAIN and leads to a short wait for
    // POLLOUT. MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
    // SIGPIPE that would end the test program. Returns -1 on error, stop or limit, possibly with
    // part of the bytes sent.
    size_t done = 0;
    auto until = after_ms(ss.st->limit_ms);
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == -1 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
        if (ss.st->stopping || passed(until)) return -1;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, SLICE_MS);
    }
    return 0;
}

std::string substitute(const session &ss, std::string text) {
    char port[32], full[48];
    // The port goes out as its high and low byte: 50000 becomes "195,80", since 195 * 256 + 80 =
    // 50000.
    std::snprintf(port, sizeof port, "%d,%d", ss.pasv_port / 256, ss.pasv_port % 256);
    std::snprintf(full, sizeof full, "127,0,0,1,%s", port);
    for (auto [key, value] : {std::pair<const char *, const char *>{"%PASV%", full},
                              std::pair<const char *, const char *>{"%PASVPORT%", port}}) {
        // The search resumes at the start of the inserted value, which holds no '%', so the loop
        // ends. "%PASV%" does not occur inside "%PASVPORT%", so the order of the two keys does not
        // matter.
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at))
            text.replace(at, std::strlen(key), value);
    }
    return text;
}

void read_control(session &ss);

// 0: go on; 1: the session ends here (closed by the script, or a send failed).
int answer(session &ss, const std::string &text, bool raw, reply_action action, int delay_ms,
           const std::vector<size_t> &split_at, int pause) {
    if (delay_ms > 0 && pause_ms(ss.st, delay_ms) == -1) return 1;
    // What came while the answer was held back came before it.
    if (delay_ms > 0) read_control(ss);
    if (action == REPLY_SILENT) {
        note(ss, "S: (stays silent)");
        return 0;
    }
    if (action == REPLY_CLOSE) {
        note(ss, "S: (closes the connection instead of answering)");
        return 1;
    }
    // A raw text goes out exactly as given, with neither placeholders filled in nor a line end
    // added.
    std::string bytes = raw ? text : substitute(ss, text) + "\r\n";
    note(ss, "S: " + printable(bytes));
    // Offsets count in the final bytes, line end included. With cuts 3 and 8, "200 ok\r\n" (8
    // bytes) leaves as "200" and " ok\r\n". The cut at 8 is skipped, as are 0 and duplicates,
    // because no piece may be empty.
    std::vector<size_t> cuts = split_at;
    std::sort(cuts.begin(), cuts.end());
    size_t from = 0;
    for (size_t cut : cuts) {
        if (cut <= from || cut >= bytes.size()) continue;
        if (send_all(ss, ss.fd, bytes.substr(from, cut - from)) == -1) return 1;
        if (pause_ms(ss.st, pause) == -1) return 1;
        from = cut;
    }
    if (send_all(ss, ss.fd, bytes.substr(from)) == -1) return 1;
    // Counted once the whole reply is sent. read_control stamps incoming lines with this number,
    // which shows whether the client waited for a reply or sent ahead of it.
    ss.replies++;
    if (action == REPLY_THEN_CLOSE) {
        note(ss, "S: (closes the connection)");
        return 1;
    }
    return 0;
}

int answer_rule(session &ss, const script_rule &r) {
    return answer(ss, r.reply, r.raw, r.action, r.delay_ms, r.split_at, r.pause_ms);
}

int answer_text(session &ss, const std::string &text) {
    return answer(ss, text, false, REPLY, 0, {}, 0);
}

std::string upper(std::string s) {
    for (auto &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Names must be in upper case to be found. MLSD and LIST have no entry, so they get the 500 unless
// a rule supplies a reply.
const char *default_reply(const std::string &cmd) {
    static const std::map<std::string, const char *> table = {
        {GREETING, "220 dorv scripted server"},
        {"USER", "331 ok"},
        {"PASS", "230 ok"},
        {"SYST", "215 UNIX Type: L8"},
        {"TYPE", "200 ok"},
        {"REST", "350 ok"},
        {"CWD", "250 ok"},
        {"MKD", "257 ok"},
        {"SIZE", "550 not found"},
        {"NOOP", "200 ok"},
        {"ABOR", "226 aborted"},
        {"QUIT", "221 bye"},
        {"PASV", "227 Entering Passive Mode (%PASV%)"},
        {"PORT", "200 ok"},
        {"STOR", "150 go"},
        {"RETR", "150 here"},
    };
    auto it = table.find(cmd);
    return it == table.end() ? "500 unknown command" : it->second;
}

// The rule that answers occurrence nth of cmd on connection conn, with the
// defaults filled in; scripted says whether a rule (not a default) gave
// the reply's text (a rule that only cuts or delays the default does not).
script_rule resolve(const script_state &st, const std::string &cmd, int conn, int nth,
                    bool &scripted, const std::string &arg = {}) {
    const script_rule *best = nullptr;
    int best_score = -1;
    std::string key = upper(cmd);
    for (const auto &r : st.rules) {
        if (upper(r.cmd) != key) continue;
        if ((r.conn != 0 && r.conn != conn) || (r.nth != 0 && r.nth != nth)) continue;
        if (!r.arg.empty() && r.arg != arg) continue;
        // The weights rank a match on the argument (4) above one on connection and occurrence
        // together (2 + 1 = 3). Among rules of equal score the later one wins, because the
        // comparison is >=.
        int score = (r.arg.empty() ? 0 : 4) + (r.conn != 0 ? 2 : 0) + (r.nth != 0 ? 1 : 0);
        if (score >= best_score) {
            best = &r;
            best_score = score;
        }
    }
    scripted = best != nullptr && !best->reply.empty();
    // A copy, so that callers may change the reply or the action for this one command. Its reply
    // is not empty once the default is filled in, which is why the handlers can look at reply[0]
    // without a check.
    script_rule out = best ? *best : script_rule{};
    out.cmd = cmd;
    if (out.reply.empty()) {
        out.reply = default_reply(cmd);
        out.raw = false;
    }
    // The default final reply is a well-formed line even after a raw STOR reply.
    if (out.final_reply.empty()) out.final_reply = out.raw ? "226 done\r\n" : "226 done";
    return out;
}

// Reads what the control connection has now, without waiting.
void read_control(session &ss) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(ss.fd, buf, sizeof buf, 0);
        if (n > 0) {
            std::string got(buf, static_cast<size_t>(n));
            size_t lf = got.find('\n');
            // Works on one received chunk: of "USER a\r\nPASS b\r\n" arriving together only "USER
            // a\r\n" is kept. The cut comes before the stamping below, so dropped lines leave no
            // entry in replies_at.
            if (ss.st->drop_pipelined && lf != std::string::npos && lf + 1 < got.size()) {
                note(ss, "S: (drops what came after the first line: " +
                             printable(got.substr(lf + 1)) + ")");
                got.resize(lf + 1);
            }
            for (char ch : got)
                if (ch == '\n') ss.replies_at.push_back(ss.replies);
            ss.in += got;
            continue;
        }
        if (n == -1 && errno == EINTR) continue;
        // Any error other than "nothing there now", a reset for example, counts as the end of the
        // connection too.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ss.eof = true;
        return;
    }
}

// Removes "\r\n" as a pair: "USER a\r\n" (8 characters) is cut to 6. A line ended by '\n' alone
// keeps it, so the transcript shows the missing '\r'. run_session strips what is left before it
// parses the command.
bool take_line(session &ss, std::string &line) {
    size_t lf = ss.in.find('\n');
    if (lf == std::string::npos) {
        if (!ss.eof || ss.in.empty()) return false;
        line = ss.in; // unterminated tail at the end
        ss.in.clear();
        return true;
    }
    line = ss.in.substr(0, lf + 1);
    ss.in.erase(0, lf + 1);
    if (line.size() >= 2 && line[line.size() - 2] == '\r') line.resize(line.size() - 2);
    return true;
}

// 1 with the next line (recorded), 0 when the client closed, -1 on stop or limit.
int next_line(session &ss, std::string &line) {
    auto until = after_ms(ss.st->limit_ms);
    for (;;) {
        // Tried before eof is looked at, so commands that arrived just ahead of the client's close
        // are still carried out.
        if (take_line(ss, line)) {
            std::lock_guard<std::mutex> lock(ss.st->mu);
            auto &c = ss.st->conns[ss.conn - 1];
            c.lines.push_back(line);
            // Whole lines come in the order they were counted; only an
            // unterminated last one has no count.
            int at = -1;
            if (!ss.replies_at.empty()) {
                at = ss.replies_at.front();
                ss.replies_at.pop_front();
            }
            c.replies_before.push_back(at);
            c.dialog += "C: " + printable(line) + "\n";
            return 1;
        }
        if (ss.eof) return 0;
        if (ss.st->stopping) return -1;
        if (passed(until)) {
            note(ss, "S: (no command within the limit; closing)");
            return -1;
        }
        pollfd p{ss.fd, POLLIN, 0};
        if (::poll(&p, 1, SLICE_MS) > 0) read_control(ss);
    }
}

} // namespace

// With port 0 the system picks a free port, and getsockname then tells which one. The caller owns
// the returned descriptor; bound_port is left alone on failure.
int listen_tcp(const char *ip, int port, int backlog, int &bound_port, bool nonblocking) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (fd == -1) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == -1 ||
        ::listen(fd, backlog) == -1 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == -1) {
        ::close(fd);
        return -1;
    }
    bound_port = ntohs(a.sin_port);
    return fd;
}

namespace {

// Connects to to, from from_ip when given; a non-blocking socket or -1.
int connect_from(const char *from_ip, const sockaddr_in &to) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd == -1) return -1;
    // Only the source address is fixed here; the port stays 0 and is chosen by the system.
    if (from_ip) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, from_ip, &a.sin_addr);
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == -1) {
            ::close(fd);
            return -1;
        }
    }
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0) return fd;
    if (errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // Writable only means that the attempt is over. SO_ERROR tells whether it succeeded, so both
    // are needed before the socket is handed out.
    if (::poll(&p, 1, CONNECT_LIMIT_MS) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == -1 || err != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The directory arg leads to from ss.cwd: "." and empty components stay,
// ".." goes up (never above "/").
void change_dir(session &ss, const std::string &arg) {
    // Works on a list of components: from "/in/a" the argument "../b" turns {in, a} into {in} and
    // then {in, b}, giving "/in/b". An absolute argument starts from an empty list.
    std::vector<std::string> parts;
    if (arg.empty() || arg[0] != '/') {
        for (size_t at = 1; at < ss.cwd.size();) {
            size_t end = ss.cwd.find('/', at);
            if (end == std::string::npos) end = ss.cwd.size();
            parts.push_back(ss.cwd.substr(at, end - at));
            at = end + 1;
        }
    }
    for (size_t at = 0; at <= arg.size();) {
        size_t end = arg.find('/', at);
        if (end == std::string::npos) end = arg.size();
        std::string part = arg.substr(at, end - at);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    ss.cwd.clear();
    for (const auto &p : parts)
        ss.cwd += "/" + p;
    if (ss.cwd.empty()) ss.cwd = "/";
}

// A relative name is joined to the working directory: "f" gives "/f" in "/" and "/in/f" in "/in".
// Unlike change_dir, this leaves ".." in the name as it is, so the same file must be named the
// same way to be found again.
std::string copy_path(const session &ss, const std::string &name) {
    if (!name.empty() && name[0] == '/') return name;
    return (ss.cwd == "/" ? "" : ss.cwd) + "/" + name;
}

// What a real server's disk would hold after this upload.
void store(script_state *st, const script_upload &up, const script_rule &r) {
    // The caller holds mu. Only the first stored_at_most bytes reach the copy, so it can end up
    // shorter than what was received.
    std::string kept = up.bytes.substr(0, std::min(up.bytes.size(), r.stored_at_most));
    std::string &copy = st->files[up.path];
    if (up.rest == 0) {
        copy = kept;
        return;
    }
    // Overwrites in place, so bytes behind the new part stay: "abcdef" with rest 2 and "XY"
    // becomes "abXYef". A marker beyond the end is reached by filling up with zero bytes.
    size_t at = static_cast<size_t>(up.rest);
    if (copy.size() < at) copy.resize(at, '\0');
    copy.replace(at, kept.size(), kept);
}

int on_pasv(session &ss, const script_rule &r) {
    // A new PASV replaces the previous listener. The socket listens before the reply names its
    // port, since the client may connect the moment it reads the reply.
    close_fd(ss.pasv_fd);
    ss.mode = MODE_NONE;
    ss.pasv_fd = listen_tcp("127.0.0.1", 0, 4, ss.pasv_port, true);
    if (ss.pasv_fd == -1) return answer_text(ss, "425 cannot listen");
    // Announced in the handshake, so it must be set before the connection.
    if (ss.st->data_mss > 0)
        ::setsockopt(ss.pasv_fd, IPPROTO_TCP, TCP_MAXSEG, &ss.st->data_mss, sizeof ss.st->data_mss);
    int end = answer_rule(ss, r);
    if (r.reply[0] == '2')
        ss.mode = MODE_PASV;
    else
        close_fd(ss.pasv_fd);
    return end;
}

// "h1,h2,h3,h4,p1,p2", each 0..255.
bool parse_port(const std::string &arg, sockaddr_in &out) {
    int v[6];
    const char *p = arg.c_str();
    for (int i = 0; i < 6; i++) {
        char *end = nullptr;
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
        long n = std::strtol(p, &end, 10);
        if (n < 0 || n > 255 || *end != (i < 5 ? ',' : '\0')) return false;
        v[i] = static_cast<int>(n);
        p = end + (i < 5 ? 1 : 0);
    }
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_addr.s_addr = htonl(static_cast<uint32_t>(v[0] << 24 | v[1] << 16 | v[2] << 8 | v[3]));
    out.sin_port = htons(static_cast<uint16_t>(v[4] * 256 + v[5]));
    return true;
}

// Takes the rule by value, as it may replace the reply. A malformed argument gets the 501 only
// when no rule set the text; the address is taken over only if it parsed and a 2xx reply was
// really sent.
int on_port(session &ss, script_rule r, bool scripted, const std::string &arg) {
    sockaddr_in a{};
    bool ok = parse_port(arg, a);
    if (!ok && !scripted) r.reply = "501 bad PORT argument";
    int end = answer_rule(ss, r);
    if (ok && r.reply[0] == '2' && (r.action == REPLY || r.action == REPLY_THEN_CLOSE)) {
        close_fd(ss.pasv_fd);
        ss.mode = MODE_PORT;
        ss.port_addr = a;
        char ip[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
        std::lock_guard<std::mutex> lock(ss.st->mu);
        ss.st->conns[ss.conn - 1].port_ip = ip;
        ss.st->conns[ss.conn - 1].port_port = ntohs(a.sin_port);
    }
    return end;
}

// Decides how on_stor goes on: after an end by client or server it sends the final reply, after
// ENDED_BY_CONTROL it returns to the command loop without one, and ENDED_BY_STOP ends the session.
enum phase_end { ENDED_BY_CLIENT, ENDED_BY_SERVER, ENDED_BY_CONTROL, ENDED_BY_STOP };

// Receives one chunk into up; 1 more may come, 0 the connection ended
// (eof set when the client closed it), 2 the close_after budget is used up.
int receive(session &ss, int fd, const script_rule &r, script_upload &up) {
    char buf[65536];
    // The read is kept within the budget: with close_after at 100000 the first read takes at most
    // 65536 bytes and, if that came in full, the next at most 34464.
    size_t room = sizeof buf;
    if (r.data == DATA_CLOSE_AFTER)
        room = std::min<size_t>(room, r.close_after - static_cast<size_t>(up.received));
    if (r.data == DATA_READ && r.slow_read_bytes > 0) room = std::min(room, r.slow_read_bytes);
    ssize_t n = ::recv(fd, buf, room, 0);
    if (n > 0) {
        // Without keep_bytes only the count and the digest are kept, so a large upload does not
        // have to fit in memory.
        if (ss.st->keep_bytes) up.bytes.append(buf, static_cast<size_t>(n));
        up.received += static_cast<uint64_t>(n);
        digest_add(up.digest, buf, static_cast<size_t>(n));
        return r.data == DATA_CLOSE_AFTER && up.received >= r.close_after ? 2 : 1;
    }
    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 1;
    // A reset also returns 0 but leaves eof false; that is how the callers tell a clean end from a
    // broken one.
    if (n == 0) up.eof = true;
    return 0;
}

// What is still on its way (the client may close control and data together):
// read until the data connection ends or is quiet for quiet_ms.
void drain(session &ss, int fd, const script_rule &r, script_upload &up, int quiet_ms) {
    // With quiet_ms at 0 this takes only what has already arrived. The overall limit keeps a
    // client that goes on sending from holding it here.
    auto until = after_ms(ss.st->limit_ms);
    while (!ss.st->stopping && !passed(until)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, quiet_ms) <= 0) return;
        if (receive(ss, fd, r, up) != 1) return;
    }
}

// The stray is the connection made from the wrong address. Bytes on it are collected separately
// from the upload, and a close or a reset by the client is recorded as its refusal.
void watch_stray(int &stray, script_upload &up) {
    char buf[4096];
    ssize_t n = ::recv(stray, buf, sizeof buf, 0);
    if (n > 0) {
        up.stray_bytes.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        up.stray_closed = n == 0 || errno == ECONNRESET;
        close_fd(stray);
    }
}

// DATA_TRICKLE after the client's end: one byte when the next is due. The
// connection is closed here only when the client has closed it.
void trickle(session &ss, const script_rule &r, int &data, script_upload &up,
             clock_type::time_point &next) {
    if (data == -1 || !passed(next)) return;
    if (::send(data, ".", 1, MSG_NOSIGNAL) != 1) {
        note(ss, "D: (trickle ended: " + std::to_string(up.trickled) + " bytes sent)");
        close_fd(data);
        return;
    }
    up.trickled++;
    next = after_ms(r.trickle_ms);
}

phase_end data_phase(session &ss, const script_rule &r, int &data, int &stray, script_upload &up) {
    // A budget of 0 means closing before any read, so it cannot wait for receive to report it as
    // used up.
    if (data != -1 && r.data == DATA_CLOSE_AFTER && r.close_after == 0) return ENDED_BY_SERVER;
    bool slow = r.data == DATA_READ && r.slow_read_bytes > 0;
    if (r.data == DATA_READ && r.rcvbuf > 0 && data != -1)
        ::setsockopt(data, SOL_SOCKET, SO_RCVBUF, &r.rcvbuf, sizeof r.rcvbuf);
    auto next_read = clock_type::now();
    auto until = after_ms(ss.st->limit_ms);
    bool trickling = false; // DATA_TRICKLE once the client ended its side
    auto next_trickle = clock_type::now();
    for (;;) {
        if (ss.st->stopping) return ENDED_BY_STOP;
        if (passed(until)) {
            note(ss, "S: (data phase reached the limit)");
            return ENDED_BY_STOP;
        }
        // Comes before the test below: a failed send makes trickle close data and set it to -1,
        // and that is the sign that control lines may be read again.
        if (trickling) trickle(ss, r, data, up, next_trickle);
        if (trickling && r.control_waits && data == -1) {
            note(ss, "D: (client closed the data connection; control lines are read again)");
            return ENDED_BY_CONTROL;
        }
        // Built anew in each round, as data and stray can go away in between. The control
        // connection is at index 0; di and si hold the places of the others or stay -1.
        pollfd p[3];
        int n = 0, di = -1, si = -1;
        // With no events asked for, poll still reports a hang-up or an error, so the control
        // branch further down tests control_held again.
        bool control_held = trickling && r.control_waits;
        p[n++] = {ss.fd, static_cast<short>(control_held ? 0 : POLLIN), 0};
        if (data != -1) {
            di = n;
            // While reading is held back, the bytes stay in the socket buffer until the client's
            // sending stalls. A slow reader looks for its next turn only once per round, so a
            // pause shorter than SLICE_MS can last up to a slice.
            bool reads =
                r.data != DATA_NO_READ && !trickling && (!slow || clock_type::now() >= next_read);
            p[n++] = {data, static_cast<short>(reads ? POLLIN : 0), 0};
        }
        if (stray != -1) {
            si = n;
            p[n++] = {stray, POLLIN, 0};
        }
        if (::poll(p, static_cast<nfds_t>(n), SLICE_MS) <= 0) continue;
        if (si != -1 && p[si].revents) watch_stray(stray, up);
        if (di != -1 && p[di].revents) {
            if (r.data == DATA_NO_READ || trickling) {
                // Only a reset or hang-up wakes an unread connection: it is gone.
                close_fd(data);
            } else {
                int got = receive(ss, data, r, up);
                if (slow) next_read = after_ms(r.slow_read_ms);
                if (got == 0 && r.data == DATA_TRICKLE && up.eof) {
                    note(ss, "D: (client ended its side after " + std::to_string(up.received) +
                                 " bytes; trickling)");
                    trickling = true;
                } else if (got == 0) {
                    return ENDED_BY_CLIENT;
                }
                if (got == 2) return ENDED_BY_SERVER;
            }
        }
        if (p[0].revents && !control_held) {
            read_control(ss);
            // A partial line does not interrupt the transfer; a whole one or the end of the
            // connection does. The line stays in ss.in for next_line to take.
            if (ss.eof || ss.in.find('\n') != std::string::npos) {
                if (data != -1 && r.data != DATA_NO_READ && !trickling)
                    drain(ss, data, r, up, ss.eof ? 200 : 0);
                // A line written right after the client's clean end of the
                // data is read once the transfer is done, as a server that
                // takes one thing at a time does: it gets the final reply.
                if (up.eof && !ss.eof) return ENDED_BY_CLIENT;
                return ENDED_BY_CONTROL;
            }
        }
    }
}

// close_delay_ms: the data connection held open after the client's end,
// what comes on the control connection meanwhile read.
void hold_before_close(session &ss, const script_rule &r, script_upload &up) {
    // Shows whether the client sends its next command before the server has closed the data
    // connection. The short poll keeps the loop going even when a line is already waiting, so the
    // hold lasts its full time unless the client leaves or the server stops.
    auto until = after_ms(std::min(r.close_delay_ms, ss.st->limit_ms));
    while (!ss.st->stopping && !passed(until)) {
        pollfd p{ss.fd, POLLIN, 0};
        if (::poll(&p, 1, 1) > 0) read_control(ss);
        if (ss.eof) break;
        if (ss.in.find('\n') != std::string::npos) up.line_before_close = true;
    }
    note(ss, std::string("D: (held open after the client's end") +
                 (up.line_before_close ? ", a control line came meanwhile)" : ")"));
}

int on_stor(session &ss, const script_rule &r, const std::string &arg) {
    // With REST_IGNORED the marker was accepted but the data is still stored from the start, as if
    // none had been sent.
    long long rest = ss.st->rest == REST_IGNORED ? 0 : ss.rest;
    ss.rest = 0; // a restart marker applies to one transfer only
    // A transfer starts only with a 1xx reply that is really sent; refusals, silence and a plain
    // close are handled by answer_rule alone.
    bool opens = r.reply[0] == '1' && (r.action == REPLY || r.action == REPLY_THEN_CLOSE);
    if (!opens) return answer_rule(ss, r);
    if (ss.mode == MODE_NONE) return answer_text(ss, "425 Use PASV or PORT first");

    script_upload up;
    up.conn = ss.conn;
    up.name = arg;
    up.path = copy_path(ss, arg);
    up.rest = rest;
    up.passive = ss.mode == MODE_PASV;
    int data = -1, stray = -1;
    int end = 0;
    if (up.passive) {
        auto until = after_ms(ss.st->data_wait_ms);
        // In passive mode the data connection is awaited before the 150 goes out, so a client that
        // connects only after that reply gets the 425 once data_wait_ms is over. Such an attempt
        // is not added to uploads.
        while (data == -1 && !ss.st->stopping && !passed(until)) {
            pollfd p{ss.pasv_fd, POLLIN, 0};
            if (::poll(&p, 1, SLICE_MS) > 0)
                data = ::accept4(ss.pasv_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        }
        close_fd(ss.pasv_fd);
        ss.mode = MODE_NONE;
        if (data == -1) return answer_text(ss, "425 no data connection");
        up.connected = true;
        // Reads ahead of the preliminary reply for at most data_first_ms, to record how much the
        // client sends, and whether it finishes, without waiting for that reply.
        if (r.data_first_ms > 0) {
            auto first = after_ms(std::min(r.data_first_ms, ss.st->limit_ms));
            while (!up.eof && !ss.st->stopping && !passed(first)) {
                pollfd p{data, POLLIN, 0};
                if (::poll(&p, 1, SLICE_MS) > 0 && receive(ss, data, r, up) == 0) break;
            }
            up.ended_before_reply = up.eof;
            up.received_before_reply = up.received;
            note(ss, "D: (" + std::to_string(up.received) + " bytes before the reply" +
                         (up.eof ? ", then the client's end)" : ")"));
        }
        end = answer_rule(ss, r);
    } else {
        ss.mode = MODE_NONE;
        end = answer_rule(ss, r);
        if (end == 0 && (r.active == ACTIVE_WRONG_SOURCE || r.active == ACTIVE_WRONG_THEN_RIGHT))
            stray = connect_from("127.0.0.2", ss.port_addr);
        if (end == 0 && (r.active == ACTIVE_CONNECT || r.active == ACTIVE_WRONG_THEN_RIGHT)) {
            data = connect_from(nullptr, ss.port_addr);
            if (data == -1) {
                close_fd(stray);
                return answer_text(ss, "425 cannot connect back");
            }
        }
        up.connected = data != -1;
    }
    phase_end how = end == 0 ? data_phase(ss, r, data, stray, up) : ENDED_BY_STOP;
    if (how == ENDED_BY_CLIENT && up.eof && r.close_delay_ms > 0) hold_before_close(ss, r, up);
    if (stray != -1) { // it may be closed by the client just now
        // Gives the client a last chance to act on the stray connection: ends when it is closed or
        // has been quiet for 200 ms.
        pollfd p{stray, POLLIN, 0};
        while (stray != -1 && ::poll(&p, 1, 200) > 0)
            watch_stray(stray, up);
    }
    close_fd(data);
    close_fd(stray);
    note(ss, "D: (" + std::to_string(up.received) + " bytes received, rest " +
                 std::to_string(up.rest) +
                 (how == ENDED_BY_CLIENT    ? ", closed by the client)"
                  : how == ENDED_BY_SERVER  ? ", closed by the server)"
                  : how == ENDED_BY_CONTROL ? ", ended by a control line or close)"
                                            : ", ended by stop or limit)"));
    {
        // Recorded before the final reply, so a client that has read this reply finds the copy
        // even over another connection.
        std::lock_guard<std::mutex> lock(ss.st->mu);
        ss.st->uploads.push_back(up);
        if (up.connected && ss.st->keep_bytes) store(ss.st, up, r);
    }
    if (end != 0) return end;
    if (how == ENDED_BY_CLIENT || how == ENDED_BY_SERVER)
        return answer(ss, r.final_reply, r.raw, r.final_action, r.final_delay_ms, {}, 0);
    // After a control line the session goes on, and that line, ABOR for example, is the next
    // command run_session handles.
    return how == ENDED_BY_STOP ? 1 : 0;
}

// A listing (MLSD, LIST) answered with a preliminary reply: the rule's
// listing goes on the data connection, which the server then closes,
// and the final reply follows.
int on_listing(session &ss, const script_rule &r) {
    // The same opening test and connection order as in on_stor: in passive mode accept first and
    // then reply, in active mode reply first and then connect.
    bool opens = r.reply[0] == '1' && (r.action == REPLY || r.action == REPLY_THEN_CLOSE);
    if (!opens) return answer_rule(ss, r);
    if (ss.mode == MODE_NONE) return answer_text(ss, "425 Use PASV or PORT first");
    int data = -1, end = 0;
    if (ss.mode == MODE_PASV) {
        auto until = after_ms(ss.st->data_wait_ms);
        while (data == -1 && !ss.st->stopping && !passed(until)) {
            pollfd p{ss.pasv_fd, POLLIN, 0};
            if (::poll(&p, 1, SLICE_MS) > 0)
                data = ::accept4(ss.pasv_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        }
        close_fd(ss.pasv_fd);
        ss.mode = MODE_NONE;
        if (data == -1) return answer_text(ss, "425 no data connection");
        end = answer_rule(ss, r);
    } else {
        ss.mode = MODE_NONE;
        end = answer_rule(ss, r);
        if (end == 0) data = connect_from(nullptr, ss.port_addr);
        if (end == 0 && data == -1) return answer_text(ss, "425 cannot connect back");
    }
    size_t sent = 0;
    auto until = after_ms(ss.st->limit_ms);
    // A failed send only ends the loop, so the final reply goes out even when the client took just
    // part of the listing; the dialog shows how much was sent.
    while (end == 0 && sent < r.listing.size() && !ss.st->stopping && !passed(until)) {
        pollfd p{data, POLLOUT, 0};
        if (::poll(&p, 1, SLICE_MS) <= 0) continue;
        ssize_t n = ::send(data, r.listing.data() + sent, r.listing.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    note(ss, "D: (" + std::to_string(sent) + " listing bytes sent)");
    close_fd(data);
    if (end != 0) return end;
    return answer(ss, r.final_reply, r.raw, r.final_action, r.final_delay_ms, {}, 0);
}

// Sends the server's copy named arg from the restart marker on, as a real
// server does for RETR; no copy: 550. The client may stop reading early.
int on_retr(session &ss, const script_rule &r, const std::string &arg) {
    long long rest = ss.st->rest == REST_IGNORED ? 0 : ss.rest;
    ss.rest = 0;
    bool opens = r.reply[0] == '1' && (r.action == REPLY || r.action == REPLY_THEN_CLOSE);
    if (!opens) return answer_rule(ss, r);
    std::string bytes;
    bool found = false;
    {
        // The bytes are copied under the lock and sent without it, so a slow reader does not hold
        // up other sessions. A marker at or beyond the end leaves nothing to send, which still
        // counts as a complete transfer.
        std::lock_guard<std::mutex> lock(ss.st->mu);
        auto it = ss.st->files.find(copy_path(ss, arg));
        found = it != ss.st->files.end();
        if (found && static_cast<size_t>(rest) < it->second.size())
            bytes = it->second.substr(static_cast<size_t>(rest));
    }
    if (!found) return answer_text(ss, "550 not found");
    if (ss.mode == MODE_NONE) return answer_text(ss, "425 Use PASV or PORT first");
    int data = -1, end = 0;
    if (ss.mode == MODE_PASV) {
        auto until = after_ms(ss.st->data_wait_ms);
        while (data == -1 && !ss.st->stopping && !passed(until)) {
            pollfd p{ss.pasv_fd, POLLIN, 0};
            if (::poll(&p, 1, SLICE_MS) > 0)
                data = ::accept4(ss.pasv_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        }
        close_fd(ss.pasv_fd);
        ss.mode = MODE_NONE;
        if (data == -1) return answer_text(ss, "425 no data connection");
        end = answer_rule(ss, r);
    } else {
        ss.mode = MODE_NONE;
        end = answer_rule(ss, r);
        if (end == 0) data = connect_from(nullptr, ss.port_addr);
        if (end == 0 && data == -1) return answer_text(ss, "425 cannot connect back");
    }
    if (end != 0) {
        close_fd(data);
        return end;
    }
    // A client that closes early, or stops reading until the limit, makes this false and gets a
    // 426 in place of the rule's final reply.
    bool whole = send_all(ss, data, bytes) == 0;
    close_fd(data);
    note(ss, "D: (" + std::to_string(bytes.size()) + " bytes of " + arg + " from " +
                 std::to_string(rest) + (whole ? " sent)" : " not all taken)"));
    return answer(ss, whole ? r.final_reply : "426 connection closed", r.raw, r.final_action,
                  r.final_delay_ms, {}, 0);
}

// The body of one session thread. It owns fd and, through ss, the passive listener, and closes
// both on its single way out.
void run_session(script_state *st, int conn, int fd) {
    session ss;
    ss.st = st;
    ss.conn = conn;
    ss.fd = fd;
    bool scripted = false;
    script_rule greeting = resolve(*st, GREETING, conn, 1, scripted);
    if (greeting.before) greeting.before();
    int end = answer_rule(ss, greeting);
    while (end == 0) {
        std::string line;
        if (next_line(ss, line) != 1) break;
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        // Split at the first blank only, so file names may contain blanks: "STOR a b.txt" gives
        // "STOR" and "a b.txt".
        size_t blank = text.find(' ');
        std::string cmd = upper(text.substr(0, blank));
        std::string arg = blank == std::string::npos ? "" : text.substr(blank + 1);
        // Counts from 1 for each command name on this connection, whatever the argument.
        int nth = ++ss.seen[cmd];
        script_rule r = resolve(*st, cmd, conn, nth, scripted, arg);
        // The hook runs on this thread with mu not held, after the command is recorded and before
        // it is answered.
        if (r.before) r.before();
        // With REST_DROPPED the marker survives only if the transfer follows REST directly; a PASV
        // in between clears it.
        if (cmd != "STOR" && cmd != "RETR" && cmd != "REST" && st->rest == REST_DROPPED)
            ss.rest = 0;
        // The 550 from the table stands only when there is no copy; a text given by a rule is left
        // alone.
        if (cmd == "SIZE" && !scripted) {
            std::lock_guard<std::mutex> lock(st->mu);
            auto it = st->files.find(copy_path(ss, arg));
            if (it != st->files.end()) r.reply = "213 " + std::to_string(it->second.size());
        }
        if (cmd == "PASV") {
            end = on_pasv(ss, r);
        } else if (cmd == "PORT") {
            end = on_port(ss, r, scripted, arg);
        } else if (cmd == "STOR") {
            end = on_stor(ss, r, arg);
        } else if (cmd == "MLSD" || cmd == "LIST") {
            end = on_listing(ss, r);
        } else if (cmd == "RETR") {
            end = on_retr(ss, r, arg);
        } else if (cmd == "REST") {
            end = answer_rule(ss, r);
            if (r.reply[0] == '3' && (r.action == REPLY || r.action == REPLY_THEN_CLOSE))
                ss.rest = std::strtoll(arg.c_str(), nullptr, 10);
        } else {
            // Only the plain action is changed, so a rule that makes QUIT silent keeps its effect.
            if (cmd == "QUIT" && r.action == REPLY) r.action = REPLY_THEN_CLOSE;
            end = answer_rule(ss, r);
            if (cmd == "CWD" && r.reply[0] == '2' &&
                (r.action == REPLY || r.action == REPLY_THEN_CLOSE))
                change_dir(ss, arg);
        }
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    close_fd(ss.pasv_fd);
    // Comes after the sockets are closed, so whoever waits for running to reach 0 finds the
    // connection really ended.
    std::lock_guard<std::mutex> lock(st->mu);
    st->conns[conn - 1].client_closed = ss.eof;
    st->running--;
    st->cv.notify_all();
}

void run_acceptor(script_state *st) {
    while (!st->stopping) {
        pollfd p{st->listen_fd, POLLIN, 0};
        if (::poll(&p, 1, SLICE_MS) <= 0) continue;
        int fd = ::accept4(st->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd == -1) continue;
        // Each piece of a split reply leaves at once, not held back until
        // the client acknowledges the piece before it.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Held while the thread is created: the new session's first note needs this lock, so it
        // cannot look for its entry before conns, running and sessions are all up to date.
        std::lock_guard<std::mutex> lock(st->mu);
        st->conns.emplace_back();
        st->running++;
        st->sessions.emplace_back(run_session, st, static_cast<int>(st->conns.size()), fd);
        st->cv.notify_all();
    }
}

} // namespace

// Needs the right to bind port 21, which on Linux normally means root. The file copies left by an
// earlier run are handed in again, while its connections and uploads are cleared.
int script_start(script_server &s) {
    if (s.state) {
        s.error = "already started";
        return -1;
    }
    int port = 0;
    int fd = listen_tcp("127.0.0.1", 21, 16, port, true);
    if (fd == -1) {
        s.error = std::string("cannot listen on 127.0.0.1:21: ") + std::strerror(errno);
        return -1;
    }
    auto *st = new script_state;
    st->rules = s.rules;
    st->limit_ms = s.limit_ms;
    st->data_wait_ms = s.data_wait_ms;
    st->keep_bytes = s.keep_bytes;
    st->data_mss = s.data_mss;
    st->rest = s.rest;
    st->drop_pipelined = s.drop_pipelined;
    st->files = s.files;
    st->listen_fd = fd;
    s.conns.clear();
    s.uploads.clear();
    s.state = st;
    // Started last, since the acceptor reads the state without a lock and must find it filled in.
    st->acceptor = std::thread(run_acceptor, st);
    return 0;
}

int script_wait(script_server &s, int conns, int timeout_ms) {
    script_state *st = s.state;
    if (!st) return static_cast<int>(s.conns.size()) >= conns ? 0 : -1;
    std::unique_lock<std::mutex> lock(st->mu);
    // Both conditions are tested under one lock: enough connections were made and none is still
    // open. Returns -1 when that does not happen within timeout_ms.
    bool ok = st->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        return static_cast<int>(st->conns.size()) >= conns && st->running == 0;
    });
    return ok ? 0 : -1;
}

// Also works while the server runs, when the records are still in the shared state.
int script_conn_count(const script_server &s) {
    script_state *st = s.state;
    if (!st) return static_cast<int>(s.conns.size());
    std::lock_guard<std::mutex> lock(st->mu);
    return static_cast<int>(st->conns.size());
}

// Must not be called on a session's own thread, for example from a before hook, because it joins
// those threads. A second call finds no state and returns at once.
void script_stop(script_server &s) {
    script_state *st = s.state;
    if (!st) return;
    {
        std::unique_lock<std::mutex> lock(st->mu);
        // Sessions get grace_ms to finish by themselves, so their dialogs are complete; after that
        // stopping cuts off their waits.
        st->cv.wait_for(lock, std::chrono::milliseconds(s.grace_ms),
                        [&] { return st->running == 0; });
    }
    st->stopping = true;
    st->acceptor.join();
    // The acceptor has ended: no session is added any more.
    for (auto &t : st->sessions)
        t.join();
    ::close(st->listen_fd);
    // All threads have ended, so no lock is needed to move the records out.
    s.conns = std::move(st->conns);
    s.uploads = std::move(st->uploads);
    s.files = std::move(st->files);
    delete st;
    s.state = nullptr;
}

void script_forget(script_server &s) {
    script_stop(s);
    s.conns.clear();
    s.uploads.clear();
    s.files.clear();
}

std::string script_dialog(const script_server &s) {
    std::vector<script_conn> copy;
    // While the server runs the connections are copied under the lock, so the text is built from a
    // steady state without holding up the sessions.
    if (s.state) {
        std::lock_guard<std::mutex> lock(s.state->mu);
        copy = s.state->conns;
    }
    const auto &conns = s.state ? copy : s.conns;
    std::string out;
    for (size_t i = 0; i < conns.size(); i++)
        out += "--- control connection " + std::to_string(i + 1) + " ---\n" + conns[i].dialog;
    return out.empty() ? "(no control connection)\n" : out;
}

void digest_add(data_digest &d, const char *bytes, size_t n) {
    // Whole 8-byte words are mixed in one step each (a 512 MiB upload is
    // fed through here in a build without optimisation); a word cut
    // between two calls is finished with the bytes of the next.
    constexpr uint64_t PRIME = 0x100000001b3ULL;
    auto mix = [&d](uint64_t word) {
        d.state = (d.state ^ word) * PRIME;
        d.state ^= d.state >> 29;
    };
    d.count += n;
    size_t i = 0;
    // Finishes a word begun in an earlier call. After 3 bytes and then 13, the first 5 of the 13
    // complete the word and the other 8 form the next, just as if all 16 had come at once.
    while (d.npending != 0 && i < n) {
        d.pending |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i++]))
                     << (8 * d.npending);
        if (++d.npending == 8) {
            mix(d.pending);
            d.pending = 0;
            d.npending = 0;
        }
    }
    for (; i + 8 <= n; i += 8) {
        uint64_t word = 0;
        // Runs from the last byte to the first, so byte 0 lands in the lowest bits. That is the
        // same layout the pending bytes use, and the digest would otherwise depend on how the data
        // was cut.
        for (int k = 7; k >= 0; k--)
            word = word << 8 | static_cast<unsigned char>(bytes[i + static_cast<size_t>(k)]);
        mix(word);
    }
    for (; i < n; i++)
        d.pending |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i]))
                     << (8 * d.npending++);
}

// Leaves d unchanged, so it can be called in the middle of an upload and more bytes added
// afterwards.
uint64_t digest_value(const data_digest &d) {
    // The count goes in too, so trailing zero bytes are not lost.
    uint64_t h =
        (d.state ^ d.pending ^ (static_cast<uint64_t>(d.npending) << 61)) * 0x100000001b3ULL;
    h ^= d.count;
    h *= 0x9e3779b97f4a7c15ULL;
    return h ^ (h >> 31);
}

uint64_t digest_of(const std::string &bytes) {
    data_digest d;
    digest_add(d, bytes.data(), bytes.size());
    return digest_value(d);
}

// Joins the threads even when a test returns early; a std::thread destroyed while still joinable
// would end the program.
script_server::~script_server() {
    script_stop(*this);
}

std::string describe(const run_result &r, const script_server &s) {
    return describe(r) + "\n--- dialog:\n" + script_dialog(s);
}

// Fills the global ftpinfo with one fixed account, server and target. The reset comes first so
// that nothing from an earlier test remains. Only the local path and the size vary.
void record_scripted_upload(const std::string &path, int64_t size) {
    ftpinfo_reset();
    set_field(ftpinfo.user, "anna");
    set_field(ftpinfo.pass, "pw");
    set_field(ftpinfo.server_ip, "127.0.0.1");
    set_field(ftpinfo.local_file, path);
    set_field(ftpinfo.remote_file, "f.bin");
    set_field(ftpinfo.remote_base, "in/");
    set_field(ftpinfo.remote_dir, "in/");
    ftpinfo.local_size = size;
    ftpinfo.wait_min = 0;
    ftpinfo.retries = ftpinfo.retries_left = 1;
}

} // namespace dorv::test
