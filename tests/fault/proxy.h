// A fault-injecting FTP proxy for the tests: it listens on 127.0.0.1:21,
// relays each control connection to a real server elsewhere on loopback,
// rewrites every 227 reply so the data connection passes through it too,
// and resets the n-th data connection once the file offset it carries
// reaches the n-th cut offset. It records what each control connection
// said (SIZE replies, REST commands) next to the size of the server's copy
// on disk at that moment, so a test can check every restart point. It can
// also pass every reply on a byte at a time, as a slow or segmenting path
// delivers it.
//
// Header-only so any test can include it; one thread, one poll loop.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dorv::fault {

// What one control connection through the proxy carried.
struct session_record {
    std::vector<std::string> commands; // as sent by the client (PASS masked), no CR LF
    int64_t size_reply = -1;           // number in the first SIZE's 213 reply, -1 when none
    int64_t disk_at_size = -1;         // server's copy on disk when that 213 passed
    int64_t rest = -1;                 // last REST before STOR, -1 when none
    int64_t disk_at_rest = -1;         // server's copy on disk when that REST passed
    int64_t start = -1;                // offset the data connection started at
    int64_t forwarded = 0;             // data bytes passed on to the server
    bool cut = false;                  // the data connection was reset by the proxy
    int sizes_while_held = 0;          // hold_data_end_ms: SIZE commands passed while held
};

struct proxy_config {
    // Where the proxy listens and takes passive data connections.
    std::string listen_ip = "127.0.0.1";
    int listen_port = 21;
    std::string upstream_ip = "127.0.0.2";
    int upstream_port = 2121;
    // Offsets in the file at which the 1st, 2nd, ... data connection is
    // reset; data connections beyond the list pass untouched.
    std::vector<int64_t> cuts;
    // The server's copy on disk, stat'ed whenever a SIZE reply or a REST
    // passes; empty: not watched.
    std::string watch_file;
    // Every byte of every reply in a send of its own (TCP_NODELAY towards
    // the client), with this pause after each so that the bytes arrive
    // apart; 0: whole lines as they came.
    int reply_byte_pause_us = 0;
    // Faults on the control connections, by the STOR commands the client
    // sends, counted over the whole run (1 = the first): at these, the
    // control connection is reset instead of the STOR passing on.
    std::vector<int> drop_at_stor;
    // Every STOR of this name is answered "553" by the proxy and never
    // reaches the server; empty: none.
    std::string refuse_stor_of;
    // Every STOR while the session stands in this directory ("/up/dir",
    // from the CWD commands it sent) is answered "553" in the same way;
    // empty: none.
    std::string refuse_stor_in;
    // After the client's end of an upload, passed on at once, the client's
    // side of the data connection stays open until the server has closed
    // its own and this long after: the server's close reaches the client
    // late, as over a slow link. 0: closed at once.
    int hold_data_end_ms = 0;
    // The client's end of an upload passed on to the server only this long
    // after it came, its side held as above: what the client writes on the
    // control connection meanwhile reaches the server before the end of
    // the data. 0: at once.
    int delay_data_end_ms = 0;
};

namespace detail {

inline int64_t disk_size(const std::string &path) {
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) == -1) return -1;
    return st.st_size;
}

inline int listen_on(const char *ip, int port, int *bound_port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = ::inet_addr(ip);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == -1 || ::listen(fd, 8) == -1 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == -1) {
        ::close(fd);
        return -1;
    }
    if (bound_port) *bound_port = ntohs(a.sin_port);
    return fd;
}

inline int connect_to(const std::string &ip, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = ::inet_addr(ip.c_str());
    // Loopback connects at once or is refused; no wait to bound here.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == -1) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool send_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w == -1 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Closes with a reset, as a broken network would end it, rather than with
// the orderly end that a server takes for the end of the file.
inline void reset_close(int fd) {
    if (fd == -1) return;
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
}

} // namespace detail

struct proxy {
    proxy_config cfg;
    std::thread loop;
    int stop_pipe[2] = {-1, -1};
    int listen_fd = -1;
    std::mutex lock;
    std::vector<session_record> sessions; // one per control connection, in order
    int data_connections = 0;             // data connections made through the proxy
    int64_t reply_pieces = 0;             // sends that carried replies to the client
    int stors = 0;                        // STOR commands the client sent
    std::string error;                    // why the proxy gave up, if it did

    // --- the loop's own state ---
    struct session {
        int client = -1, server = -1, pasv_listen = -1;
        std::string from_client, from_server; // partial lines
        std::string data_ip;                  // where the server wants the data
        int data_port = 0;
        int64_t pending_rest = 0; // restart marker in force at the server
        // Commands passed on whose final replies have not come, oldest
        // first: a client may write several before reading a reply, and
        // the server answers them in order.
        struct asked {
            std::string cmd, arg;
        };
        std::deque<asked> awaiting;
        bool greeted = false;  // the server's first reply, the greeting, came
        size_t index = 0;      // into sessions
        bool drop = false;     // reset the control connection (drop_at_stor)
        std::string cwd = "/"; // where the CWD commands the server took lead
    };
    struct data_link {
        int client = -1, server = -1;
        size_t index = 0;    // session it belongs to
        int64_t offset = 0;  // file offset of the next byte
        int64_t cut_at = -1; // reset when offset reaches this; -1: never
        // An upload is counted (and given its cut) when the client first
        // sends or ends it; a link the server sends on (a RETR) is none.
        bool counted = false;
        int64_t down = 0;  // server to client bytes
        bool held = false; // hold_data_end_ms: the client ended, its side kept open
        // When the held side is closed: set once the server closed its own.
        std::chrono::steady_clock::time_point release{};
        bool releasing = false;
        // delay_data_end_ms: when the client's end goes on to the server.
        std::chrono::steady_clock::time_point end_due{};
        bool end_pending = false;
    };
    std::vector<session> live;
    std::vector<data_link> links;
};

namespace detail {

inline void close_session(proxy::session &s) {
    for (int *fd : {&s.client, &s.server, &s.pasv_listen}) {
        if (*fd != -1) ::close(*fd);
        *fd = -1;
    }
}

// A command line from the client: recorded, then passed on (the text to
// pass on; empty when a fault takes its place).
inline std::string client_line(proxy &p, proxy::session &s, const std::string &line) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    std::lock_guard<std::mutex> g(p.lock);
    session_record &r = p.sessions[s.index];
    if (text.compare(0, 5, "STOR ") == 0) {
        int n = ++p.stors;
        for (int k : p.cfg.drop_at_stor)
            if (k == n) s.drop = true;
        bool refused =
            !s.drop && ((!p.cfg.refuse_stor_of.empty() && text.substr(5) == p.cfg.refuse_stor_of) ||
                        (!p.cfg.refuse_stor_in.empty() && s.cwd == p.cfg.refuse_stor_in));
        if (s.drop || refused) {
            // Never reaches the server: a fault takes its place.
            r.commands.push_back(text);
            if (refused) {
                const char *no = "553 refused by the fault proxy\r\n";
                send_all(s.client, no, std::strlen(no));
            }
            return "";
        }
    }
    r.commands.push_back(text.compare(0, 4, "PASS") == 0 ? "PASS ******" : text);
    if (text.compare(0, 5, "SIZE ") == 0)
        for (const auto &d : p.links)
            if (d.index == s.index && d.held) r.sizes_while_held++;
    size_t blank = text.find(' ');
    s.awaiting.push_back({text.substr(0, blank),
                          blank == std::string::npos ? std::string() : text.substr(blank + 1)});
    if (text.compare(0, 5, "REST ") == 0) {
        s.pending_rest = std::strtoll(text.c_str() + 5, nullptr, 10);
        r.rest = s.pending_rest;
        r.disk_at_rest = disk_size(p.cfg.watch_file);
    }
    // A passive data connection is made before the marker that applies to
    // it: its offset is the marker in force when STOR passes.
    if (text.compare(0, 5, "STOR ") == 0) {
        for (auto &d : p.links)
            if (d.index == s.index && d.client != -1) d.offset = s.pending_rest;
        if (r.start >= 0) r.start = s.pending_rest;
    }
    return line;
}

// Whether a reply line is the last of a final (not 1xx) reply.
inline bool final_reply(const std::string &line) {
    return line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
           std::isdigit(static_cast<unsigned char>(line[1])) &&
           std::isdigit(static_cast<unsigned char>(line[2])) && line[3] == ' ' && line[0] != '1';
}

// A reply line from the server: recorded; a 227 is pointed at the proxy.
inline std::string server_line(proxy &p, proxy::session &s, const std::string &line) {
    // The oldest command waiting is the one this reply answers; the
    // greeting answers none.
    proxy::session::asked answered;
    if (!s.greeted) {
        s.greeted = final_reply(line);
    } else if (!s.awaiting.empty()) {
        answered = s.awaiting.front();
        if (final_reply(line)) s.awaiting.pop_front();
    }
    if (answered.cmd == "CWD" && line.compare(0, 4, "250 ") == 0) {
        std::string to = answered.arg;
        while (to.size() > 1 && to.back() == '/')
            to.pop_back();
        if (!to.empty() && to[0] == '/')
            s.cwd = to;
        else if (!to.empty())
            s.cwd = s.cwd + (s.cwd.back() == '/' ? "" : "/") + to;
    }
    // The first SIZE decides the restart; the one after the transfer and
    // MDTM's 213 do not.
    if (line.compare(0, 4, "213 ") == 0 && answered.cmd == "SIZE") {
        std::lock_guard<std::mutex> g(p.lock);
        session_record &r = p.sessions[s.index];
        if (r.size_reply == -1) {
            r.size_reply = std::strtoll(line.c_str() + 4, nullptr, 10);
            r.disk_at_size = disk_size(p.cfg.watch_file);
        }
    }
    if (line.compare(0, 4, "227 ") != 0) return line;
    size_t open = line.find('(');
    unsigned h[4], q[2];
    if (open == std::string::npos || std::sscanf(line.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &h[0],
                                                 &h[1], &h[2], &h[3], &q[0], &q[1]) != 6)
        return line;
    s.data_ip = std::to_string(h[0]) + "." + std::to_string(h[1]) + "." + std::to_string(h[2]) +
                "." + std::to_string(h[3]);
    s.data_port = static_cast<int>(q[0] * 256 + q[1]);
    if (s.pasv_listen != -1) ::close(s.pasv_listen);
    int port = 0;
    s.pasv_listen = listen_on(p.cfg.listen_ip.c_str(), 0, &port);
    if (s.pasv_listen == -1) return line;
    std::string at = p.cfg.listen_ip;
    std::replace(at.begin(), at.end(), '.', ',');
    char out[128];
    std::snprintf(out, sizeof out, "227 Entering Passive Mode (%s,%d,%d).\r\n", at.c_str(),
                  port / 256, port % 256);
    return out;
}

// Moves whole lines from buf through fn, each line in one send, or a byte
// per send with byte_pause_us after each; what is left is a partial line.
// pieces counts the sends.
template <typename Fn>
inline bool pass_lines(std::string &buf, int to, Fn fn, int byte_pause_us = 0,
                       int64_t *pieces = nullptr) {
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl + 1);
        buf.erase(0, nl + 1);
        std::string out = fn(line);
        if (byte_pause_us <= 0) {
            if (!send_all(to, out.data(), out.size())) return false;
            if (pieces) ++*pieces;
            continue;
        }
        for (char c : out) {
            if (!send_all(to, &c, 1)) return false;
            if (pieces) ++*pieces;
            std::this_thread::sleep_for(std::chrono::microseconds(byte_pause_us));
        }
    }
    return true;
}

inline void accept_control(proxy &p) {
    int c = ::accept4(p.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c == -1) return;
    proxy::session s;
    s.client = c;
    if (p.cfg.reply_byte_pause_us > 0) {
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    s.server = connect_to(p.cfg.upstream_ip, p.cfg.upstream_port);
    {
        std::lock_guard<std::mutex> g(p.lock);
        s.index = p.sessions.size();
        p.sessions.emplace_back();
    }
    if (s.server == -1) {
        close_session(s);
        return;
    }
    p.live.push_back(s);
}

inline void accept_data(proxy &p, proxy::session &s) {
    int c = ::accept4(s.pasv_listen, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(s.pasv_listen);
    s.pasv_listen = -1;
    if (c == -1) return;
    int u = connect_to(s.data_ip, s.data_port);
    if (u == -1) {
        ::close(c);
        return;
    }
    proxy::data_link d;
    d.client = c;
    d.server = u;
    d.index = s.index;
    d.offset = s.pending_rest;
    p.links.push_back(d);
}

// The link carries an upload: it takes the next cut and counts.
inline void count_upload(proxy &p, proxy::data_link &d) {
    if (d.counted || d.down > 0) return;
    d.counted = true;
    std::lock_guard<std::mutex> g(p.lock);
    size_t n = static_cast<size_t>(p.data_connections++);
    if (n < p.cfg.cuts.size()) d.cut_at = p.cfg.cuts[n];
    p.sessions[d.index].start = d.offset;
}

// Server to client on a data connection (a RETR), passed on as it comes;
// false once the link is finished.
inline bool relay_down(proxy &p, proxy::data_link &d) {
    char buf[65536];
    ssize_t n = ::recv(d.server, buf, sizeof buf, 0);
    if (n == -1 && errno == EINTR) return true;
    if (d.held) {
        // The server's end of a held upload: passed on once the hold is over.
        if (n > 0) return true;
        ::close(d.server);
        d.server = -1;
        d.releasing = true;
        d.release =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(p.cfg.hold_data_end_ms);
        return true;
    }
    if (n > 0 && !d.counted && send_all(d.client, buf, static_cast<size_t>(n))) {
        d.down += n;
        return true;
    }
    if (n == 0 && d.down > 0) {
        // The server's orderly end of what it sent, passed on as one.
        ::shutdown(d.client, SHUT_WR);
        ::close(d.server);
        d.server = -1;
        return true;
    }
    // The server closed or reset the data connection first.
    reset_close(d.client);
    if (d.server != -1) ::close(d.server);
    d.client = d.server = -1;
    return false;
}

// Client to server on a data connection, up to the cut; at the cut both
// sides are reset. Returns false when the link is finished.
inline bool relay_data(proxy &p, proxy::data_link &d) {
    if (d.down > 0) {
        // The client is done with what the server sent.
        ::close(d.client);
        if (d.server != -1) ::close(d.server);
        d.client = d.server = -1;
        return false;
    }
    count_upload(p, d);
    char buf[65536];
    size_t want = sizeof buf;
    if (d.cut_at >= 0) {
        int64_t left = d.cut_at - d.offset;
        if (left < static_cast<int64_t>(want)) want = left > 0 ? static_cast<size_t>(left) : 0;
    }
    ssize_t n = want > 0 ? ::recv(d.client, buf, want, 0) : 0;
    if (n > 0 && send_all(d.server, buf, static_cast<size_t>(n))) {
        d.offset += n;
        std::lock_guard<std::mutex> g(p.lock);
        p.sessions[d.index].forwarded += n;
        if (d.cut_at < 0 || d.offset < d.cut_at) return true;
    }
    if (n == 0 && want > 0) {
        // The client ended the file: an orderly end, passed on as one.
        if (p.cfg.delay_data_end_ms > 0) {
            d.held = d.end_pending = true;
            d.end_due = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(p.cfg.delay_data_end_ms);
            return true;
        }
        ::shutdown(d.server, SHUT_WR);
        if (p.cfg.hold_data_end_ms > 0) {
            d.held = true;
            return true;
        }
        ::close(d.client);
        d.client = -1;
        return false;
    }
    if (n == -1 && errno == EINTR) return true;
    // The cut (or a broken side): give the server a moment to take in what
    // it was sent, so the offset it reports next is the cut, then reset.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> g(p.lock);
        p.sessions[d.index].cut = true;
    }
    reset_close(d.client);
    reset_close(d.server);
    d.client = d.server = -1;
    return false;
}

inline void run(proxy &p) {
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({p.stop_pipe[0], POLLIN, 0});
        fds.push_back({p.listen_fd, POLLIN, 0});
        for (auto &s : p.live) {
            fds.push_back({s.client, POLLIN, 0});
            fds.push_back({s.server, POLLIN, 0});
            fds.push_back({s.pasv_listen, POLLIN, 0});
        }
        int wait_ms = 1000;
        for (auto &d : p.links) {
            // A held client side has ended: nothing more to read there.
            fds.push_back({d.client, static_cast<short>(d.held ? 0 : POLLIN), 0});
            // The server's side only to see it end (it sends nothing on an upload).
            fds.push_back({d.server, POLLIN, 0});
            if (d.releasing || d.end_pending) wait_ms = 1;
        }
        if (::poll(fds.data(), fds.size(), wait_ms) == -1 && errno != EINTR) return;
        if (fds[0].revents) return;
        // Connections accepted below join the lists after the ones polled.
        size_t n_live = p.live.size(), n_links = p.links.size();
        if (fds[1].revents & POLLIN) accept_control(p);
        size_t k = 2;
        for (size_t i = 0; i < n_live; i++, k += 3) {
            proxy::session &s = p.live[i];
            bool ok = true;
            char buf[8192];
            if (fds[k].revents) {
                ssize_t n = ::recv(s.client, buf, sizeof buf, 0);
                if (n <= 0) {
                    ok = false;
                } else {
                    s.from_client.append(buf, static_cast<size_t>(n));
                    ok = pass_lines(s.from_client, s.server,
                                    [&](const std::string &l) { return client_line(p, s, l); });
                    if (s.drop) {
                        // Lost as a broken network loses it: no reply, a reset.
                        reset_close(s.client);
                        reset_close(s.server);
                        s.client = s.server = -1;
                        close_session(s);
                        ok = false;
                    }
                }
            }
            if (ok && fds[k + 1].revents) {
                ssize_t n = ::recv(s.server, buf, sizeof buf, 0);
                if (n <= 0) {
                    ok = false;
                } else {
                    s.from_server.append(buf, static_cast<size_t>(n));
                    int64_t pieces = 0;
                    ok = pass_lines(
                        s.from_server, s.client,
                        [&](const std::string &l) { return server_line(p, s, l); },
                        p.cfg.reply_byte_pause_us, &pieces);
                    std::lock_guard<std::mutex> g(p.lock);
                    p.reply_pieces += pieces;
                }
            }
            if (ok && s.pasv_listen != -1 && (fds[k + 2].revents & POLLIN)) accept_data(p, s);
            if (!ok) close_session(s);
        }
        for (size_t i = 0; i < n_links; i++, k += 2) {
            proxy::data_link &d = p.links[i];
            bool alive = true;
            if (fds[k].revents && !d.held) alive = relay_data(p, d);
            if (alive && d.server != -1 && fds[k + 1].revents) relay_down(p, d);
            if (d.end_pending && std::chrono::steady_clock::now() >= d.end_due) {
                ::shutdown(d.server, SHUT_WR);
                d.end_pending = false;
            }
            if (d.releasing && std::chrono::steady_clock::now() >= d.release) {
                ::close(d.client);
                d.client = -1;
            }
        }
        // Drop finished sessions and links (accepts above may have grown the lists).
        std::vector<proxy::session> keep;
        for (auto &s : p.live)
            if (s.client != -1) keep.push_back(s);
        p.live.swap(keep);
        std::vector<proxy::data_link> keep_links;
        for (auto &d : p.links)
            if (d.client != -1)
                keep_links.push_back(d);
            else if (d.server != -1)
                ::close(d.server);
        p.links.swap(keep_links);
    }
}

} // namespace detail

// Starts the proxy on 127.0.0.1:21; 0, or -1 with p.error set.
inline int proxy_start(proxy &p, const proxy_config &cfg) {
    p.cfg = cfg;
    p.listen_fd = detail::listen_on(cfg.listen_ip.c_str(), cfg.listen_port, nullptr);
    if (p.listen_fd == -1) {
        p.error = "cannot listen on " + cfg.listen_ip + ":" + std::to_string(cfg.listen_port) +
                  ": " + std::strerror(errno);
        return -1;
    }
    if (::pipe2(p.stop_pipe, O_CLOEXEC) == -1) {
        p.error = "pipe failed";
        return -1;
    }
    p.loop = std::thread([&p] { detail::run(p); });
    return 0;
}

inline void proxy_stop(proxy &p) {
    if (p.loop.joinable()) {
        char c = 0;
        if (::write(p.stop_pipe[1], &c, 1) != 1) std::abort();
        p.loop.join();
    }
    for (auto &s : p.live)
        detail::close_session(s);
    for (auto &d : p.links) {
        if (d.client != -1) ::close(d.client);
        if (d.server != -1) ::close(d.server);
    }
    p.live.clear();
    p.links.clear();
    for (int *fd : {&p.listen_fd, &p.stop_pipe[0], &p.stop_pipe[1]}) {
        if (*fd != -1) ::close(*fd);
        *fd = -1;
    }
}

// --- a pyftpdlib server behind the proxy -----------------------------------

struct upstream_server {
    pid_t pid = -1;
    std::string root, user = "fault", pass = "fault-pass";
};

// Starts Debian's pyftpdlib on ip:port with write access to root and waits
// (at most 15 s) until it accepts; 0 or -1.
inline int upstream_start(upstream_server &s, const std::string &ip, int port,
                          const std::string &root, const std::string &log) {
    s.root = root;
    std::string port_text = std::to_string(port);
    pid_t pid = ::fork();
    if (pid == -1) return -1;
    if (pid == 0) {
        ::setpgid(0, 0);
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd != -1) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execl("/usr/bin/python3", "python3", "-m", "pyftpdlib", "-i", ip.c_str(), "-p",
                port_text.c_str(), "-w", "-d", root.c_str(), "-u", s.user.c_str(), "-P",
                s.pass.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    s.pid = pid;
    for (int waited = 0; waited < 15000; waited += 20) {
        int fd = detail::connect_to(ip, port);
        if (fd != -1) {
            ::close(fd);
            return 0;
        }
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            s.pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

inline void upstream_stop(upstream_server &s) {
    if (s.pid <= 0) return;
    ::kill(-s.pid, SIGTERM);
    for (int waited = 0; waited < 3000; waited += 10) {
        if (::waitpid(s.pid, nullptr, WNOHANG) == s.pid) {
            s.pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-s.pid, SIGKILL);
    ::waitpid(s.pid, nullptr, 0);
    s.pid = -1;
}

} // namespace dorv::fault
