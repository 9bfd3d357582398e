// A fault-injecting relay that knows nothing of FTP: it passes bytes, so it
// works for connections encrypted end to end, where no reply can be read or
// rewritten. It listens on 127.0.0.1 at the control port and at every port
// of the server's passive range, and relays each connection to the same
// port of the server's address. dorv dials the data port at the control
// connection's address whatever the 227 reply says, so the server's
// passive replies need no rewriting to send the data through here.
//
// Faults: the n-th data connection is reset (both sides, as a broken
// network ends it) once it has carried data_cuts[n] bytes from the client;
// the n-th control connection is reset once its data connection has
// carried control_cuts[n] bytes, so the control connection is lost in the
// middle of a transfer while the data flows on.
//
// It also counts the TLS ClientHello records the client sent (on a control
// connection from its AUTH TLS line on): a server that asks the client to
// say hello again with another key share costs a round trip.
//
// Header-only, one thread, one poll loop; relay_stop joins it.
#pragma once

#include "fault/proxy.h"

#include <algorithm>
#include <utility>

namespace dorv::fault {

struct relay_config {
    std::string upstream_ip = "127.0.0.2";
    int control_port = 21;
    int data_min = 0, data_max = -1;   // the server's passive port range
    std::vector<int64_t> data_cuts;    // per data connection, in order; beyond: untouched
    std::vector<int64_t> control_cuts; // per control connection (by its data bytes); -1: none
};

struct relay {
    relay_config cfg;
    std::thread loop;
    int stop_pipe[2] = {-1, -1};
    std::vector<std::pair<int, int>> listeners; // fd, port
    std::atomic<int> data_connections{0};
    std::atomic<int> control_connections{0};
    std::atomic<int> data_cuts_done{0};
    std::atomic<int> control_cuts_done{0};
    std::atomic<int> client_hellos{0};
    // Times a client wrote on a control connection after the server had
    // written: the round trips the conversation took there.
    std::atomic<int> control_turns{0};
    std::string error;

    struct pair_state {
        int client = -1, server = -1;
        bool client_done = false, server_done = false; // that side ended its sending
        bool data = false;
        int index = 0;       // 0-based among its kind
        int64_t carried = 0; // client to server bytes
        int64_t cut_at = -1;
        // Reading the client's TLS records: the plain text before AUTH
        // TLS, the header of the next record (and its first byte), the
        // rest of the current one.
        bool in_tls = false;
        std::string plain;
        unsigned char head[6] = {};
        size_t head_have = 0;
        int64_t skip = 0;
        bool server_spoke = false; // since the client's last write
    };
};

namespace detail {

// Counts the ClientHellos in what the client sent next.
inline void count_hellos(relay &r, relay::pair_state &p, const char *buf, size_t n) {
    size_t at = 0;
    if (!p.in_tls) {
        p.plain.append(buf, n);
        size_t auth = p.plain.find("AUTH TLS\r\n");
        if (auth == std::string::npos) return;
        p.in_tls = true;
        at = n - (p.plain.size() - (auth + 10));
    }
    while (at < n) {
        if (p.skip > 0) {
            size_t step = std::min<size_t>(static_cast<size_t>(p.skip), n - at);
            p.skip -= static_cast<int64_t>(step);
            at += step;
            continue;
        }
        p.head[p.head_have++] = static_cast<unsigned char>(buf[at++]);
        if (p.head_have < sizeof p.head) continue;
        // Handshake record (22) whose first message is a ClientHello (1).
        if (p.head[0] == 22 && p.head[5] == 1) r.client_hellos++;
        p.skip = (p.head[3] << 8 | p.head[4]) - 1;
        p.head_have = 0;
    }
}

inline void cut_pair(relay::pair_state &p) {
    reset_close(p.client);
    reset_close(p.server);
    p.client = p.server = -1;
}

// Passes what one side sent to the other; an end is passed on as an end.
inline void relay_pass(relay &r, relay::pair_state &p, bool upward) {
    int from = upward ? p.client : p.server, to = upward ? p.server : p.client;
    char buf[65536];
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n < 0) {
        if (errno != EINTR && errno != EAGAIN) cut_pair(p);
        return;
    }
    if (n == 0) {
        (upward ? p.client_done : p.server_done) = true;
        ::shutdown(to, SHUT_WR);
        if (p.client_done && p.server_done) {
            ::close(p.client);
            ::close(p.server);
            p.client = p.server = -1;
        }
        return;
    }
    size_t len = static_cast<size_t>(n);
    if (upward) count_hellos(r, p, buf, len);
    if (!p.data && upward && p.server_spoke) r.control_turns++;
    if (!p.data) p.server_spoke = !upward;
    bool cut = upward && p.cut_at >= 0 && p.carried + n >= p.cut_at;
    if (cut) len = static_cast<size_t>(p.cut_at - p.carried);
    if (len > 0 && !send_all(to, buf, len)) {
        cut_pair(p);
        return;
    }
    if (upward) p.carried += static_cast<int64_t>(len);
    if (cut) {
        cut_pair(p);
        r.data_cuts_done++;
    }
}

inline void relay_loop(relay *r) {
    std::vector<relay::pair_state> pairs;
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({r->stop_pipe[0], POLLIN, 0});
        for (auto &l : r->listeners)
            fds.push_back({l.first, POLLIN, 0});
        for (auto &p : pairs) {
            fds.push_back({p.client, static_cast<short>(p.client_done ? 0 : POLLIN), 0});
            fds.push_back({p.server, static_cast<short>(p.server_done ? 0 : POLLIN), 0});
        }
        if (::poll(fds.data(), fds.size(), 1000) == -1 && errno != EINTR) break;
        if (fds[0].revents) break;
        size_t at = 1 + r->listeners.size();
        for (size_t i = 0; i < pairs.size(); i++) {
            auto &p = pairs[i];
            if (p.client != -1 && (fds[at + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)))
                relay_pass(*r, p, true);
            if (p.server != -1 && (fds[at + 2 * i + 1].revents & (POLLIN | POLLHUP | POLLERR)))
                relay_pass(*r, p, false);
        }
        // The control connection lost while its data flows: the newest
        // control connection is the one the newest data connection serves.
        relay::pair_state *ctrl = nullptr, *data = nullptr;
        for (auto &p : pairs)
            (p.data ? data : ctrl) = &p;
        if (ctrl && data && ctrl->client != -1) {
            size_t k = static_cast<size_t>(ctrl->index);
            if (k < r->cfg.control_cuts.size() && r->cfg.control_cuts[k] >= 0 &&
                data->carried >= r->cfg.control_cuts[k]) {
                cut_pair(*ctrl);
                r->control_cuts_done++;
            }
        }
        pairs.erase(std::remove_if(pairs.begin(), pairs.end(),
                                   [](const relay::pair_state &p) { return p.client == -1; }),
                    pairs.end());
        for (size_t i = 0; i < r->listeners.size(); i++) {
            if (!(fds[1 + i].revents & POLLIN)) continue;
            int c = ::accept4(r->listeners[i].first, nullptr, nullptr, SOCK_CLOEXEC);
            if (c == -1) continue;
            int port = r->listeners[i].second;
            int s = connect_to(r->cfg.upstream_ip, port);
            if (s == -1) {
                reset_close(c);
                continue;
            }
            relay::pair_state p;
            p.client = c;
            p.server = s;
            p.data = port != r->cfg.control_port;
            p.in_tls = p.data; // a data connection is encrypted from its first byte
            if (p.data) {
                p.index = r->data_connections++;
                if (static_cast<size_t>(p.index) < r->cfg.data_cuts.size())
                    p.cut_at = r->cfg.data_cuts[static_cast<size_t>(p.index)];
            } else {
                p.index = r->control_connections++;
            }
            pairs.push_back(p);
        }
    }
    for (auto &p : pairs) {
        if (p.client != -1) ::close(p.client);
        if (p.server != -1) ::close(p.server);
    }
}

} // namespace detail

// Listens on every port, then starts the loop; 0, or -1 with r.error.
inline int relay_start(relay &r) {
    std::vector<int> ports{r.cfg.control_port};
    for (int p = r.cfg.data_min; p > 0 && p <= r.cfg.data_max; p++)
        ports.push_back(p);
    for (int port : ports) {
        int fd = detail::listen_on("127.0.0.1", port, nullptr);
        if (fd == -1) {
            r.error = "cannot listen on 127.0.0.1:" + std::to_string(port);
            return -1;
        }
        r.listeners.push_back({fd, port});
    }
    if (::pipe2(r.stop_pipe, O_CLOEXEC) == -1) {
        r.error = "pipe";
        return -1;
    }
    r.loop = std::thread(detail::relay_loop, &r);
    return 0;
}

inline void relay_stop(relay &r) {
    if (r.stop_pipe[1] != -1 && ::write(r.stop_pipe[1], "x", 1) != 1) r.error = "stop";
    if (r.loop.joinable()) r.loop.join();
    for (int &fd : r.stop_pipe)
        if (fd != -1) fd = (::close(fd), -1);
    for (auto &l : r.listeners)
        ::close(l.first);
    r.listeners.clear();
}

} // namespace dorv::fault
