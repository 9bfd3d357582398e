// POSIX implementation of the platform layer.
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif

namespace dorv {

int sock_startup() {
    // A write to a connection the server dropped must fail, not end the run.
    std::signal(SIGPIPE, SIG_IGN);
    return 0;
}

void sclose(sock_t s) {
    if (s != NO_SOCKET) close(s);
}

void sock_perror(const char *msg) {
    std::perror(msg);
}

// strerror_r comes in two forms, by the C library and its feature macros:
// the GNU one returns the text, which may not be in buf; the POSIX one fills buf.
[[maybe_unused]] static const char *error_words(const char *words, const char *) {
    return words;
}
[[maybe_unused]] static const char *error_words(int failed, const char *buf) {
    return failed == 0 ? buf : "Unknown error";
}

void sock_error_text(char *out, size_t room) {
    int e = errno;
    char buf[256] = "";
    std::snprintf(out, room, "%s", error_words(strerror_r(e, buf, sizeof buf), buf));
    errno = e;
}

bool sock_would_block() {
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

// What a new thread is to run, handed over on the heap: the starter's
// stack may be gone by the time the thread looks.
struct thread_start_record {
    void (*fn)(void *);
    void *arg;
};

static void *run_thread(void *p) {
    thread_start_record r = *static_cast<thread_start_record *>(p);
    delete static_cast<thread_start_record *>(p);
    r.fn(r.arg);
    return nullptr;
}

int thread_start(void (*fn)(void *), void *arg, thread_handle *t) {
    auto *r = new (std::nothrow) thread_start_record{fn, arg};
    if (r == nullptr) return -1;
    auto *id = new (std::nothrow) pthread_t;
    if (id == nullptr || pthread_create(id, nullptr, run_thread, r) != 0) {
        delete id;
        delete r;
        return -1;
    }
    t->h = id;
    return 0;
}

void thread_join(thread_handle t) {
    auto *id = static_cast<pthread_t *>(t.h);
    if (id == nullptr) return;
    pthread_join(*id, nullptr);
    delete id;
}

bool sock_error_refused() {
    return errno == ECONNREFUSED;
}

static int wait_for(sock_t s, short events, int timeout_ms) {
    if (s < 0) {
        errno = EBADF;
        return -1;
    }
    pollfd p{s, events, 0};
    int r;
    do {
        r = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    } while (r == -1 && errno == EINTR);
    if (r == 0) errno = ETIMEDOUT;
    return r < 0 ? -1 : r;
}

// An address and port as the socket calls take them.
static socklen_t to_sockaddr(const net_addr &a, int port, sockaddr_storage *out) {
    std::memset(out, 0, sizeof *out);
    if (a.family == 6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(out);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        std::memcpy(&in6->sin6_addr, a.ip, 16);
        in6->sin6_scope_id = a.scope;
        return sizeof *in6;
    }
    auto *in = reinterpret_cast<sockaddr_in *>(out);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&in->sin_addr.s_addr, a.ip, 4);
    return sizeof *in;
}

static void from_sockaddr(const sockaddr_storage &in, net_addr *a, int *port) {
    net_addr got;
    int p = 0;
    if (in.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&in);
        got.family = 6;
        std::memcpy(got.ip, &in6->sin6_addr, 16);
        got.scope = in6->sin6_scope_id;
        p = ntohs(in6->sin6_port);
    } else {
        const auto *in4 = reinterpret_cast<const sockaddr_in *>(&in);
        std::memcpy(got.ip, &in4->sin_addr.s_addr, 4);
        p = ntohs(in4->sin_port);
    }
    if (a != nullptr) *a = got;
    if (port != nullptr) *port = p;
}

sock_t sock_tcp_for(int family) {
    return socket(family == 6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
}

int sock_connect_to(sock_t s, const net_addr &a, int port, int timeout_ms) {
    sockaddr_storage addr;
    socklen_t addr_len = to_sockaddr(a, port, &addr);
    int flags = fcntl(s, F_GETFL);
    if (flags == -1 || fcntl(s, F_SETFL, flags | O_NONBLOCK) == -1) return -1;
    int r = connect(s, reinterpret_cast<const sockaddr *>(&addr), addr_len);
    if (r == -1 && errno == EINPROGRESS) {
        r = wait_for(s, POLLOUT, timeout_ms) == 1 ? 0 : -1;
        int err = 0;
        socklen_t len = sizeof err;
        if (r == 0 && getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
            errno = err;
            r = -1;
        }
    }
    int saved = errno;
    fcntl(s, F_SETFL, flags);
    errno = saved;
    return r;
}

int sock_bind_any_for(sock_t s, int family, int port) {
    net_addr any; // all zero: INADDR_ANY, in6addr_any
    any.family = family;
    sockaddr_storage addr;
    socklen_t len = to_sockaddr(any, port, &addr);
    return bind(s, reinterpret_cast<const sockaddr *>(&addr), len);
}

int sock_listen(sock_t s, int backlog) {
    return listen(s, backlog);
}

int sock_local_to(sock_t s, net_addr *a, int *port) {
    sockaddr_storage addr;
    socklen_t len = sizeof addr;
    if (getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len) == -1) return -1;
    from_sockaddr(addr, a, port);
    return 0;
}

int sock_peer_of(sock_t s, net_addr *a) {
    sockaddr_storage addr;
    socklen_t len = sizeof addr;
    if (getpeername(s, reinterpret_cast<sockaddr *>(&addr), &len) == -1) return -1;
    from_sockaddr(addr, a, nullptr);
    return 0;
}

sock_t sock_accept_from(sock_t s, net_addr *peer) {
    sockaddr_storage addr;
    socklen_t len = sizeof addr;
    sock_t c;
    do {
        c = accept(s, reinterpret_cast<sockaddr *>(&addr), &len);
    } while (c == -1 && errno == EINTR);
    if (c != -1) from_sockaddr(addr, peer, nullptr);
    return c;
}

int sock_wait_readable(sock_t s, int timeout_ms) {
    return wait_for(s, POLLIN, timeout_ms);
}

int sock_wait_writable(sock_t s, int timeout_ms) {
    return wait_for(s, POLLOUT, timeout_ms);
}

int sock_set_nonblocking(sock_t s, bool on) {
    int flags = fcntl(s, F_GETFL);
    if (flags == -1) return -1;
    int want = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    if (want != flags && fcntl(s, F_SETFL, want) == -1) return -1;
    return (flags & O_NONBLOCK) != 0 ? 1 : 0;
}

int sock_set_send_timeout(sock_t s, int timeout_ms) {
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    return setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int sock_set_nodelay(sock_t s) {
    int on = 1;
    return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void sock_ack_now(sock_t s) {
#if defined(TCP_QUICKACK)
    int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
    (void)s;
#endif
}

long sock_send(sock_t s, const char *buf, size_t len) {
    ssize_t r;
    do {
        r = send(s, buf, len, MSG_NOSIGNAL);
    } while (r == -1 && errno == EINTR);
    return r;
}

long sock_recv(sock_t s, char *buf, size_t len) {
    ssize_t r;
    do {
        r = recv(s, buf, len, 0);
    } while (r == -1 && errno == EINTR);
    return r;
}

// Offsets and sizes past 4 GiB go to the system whole.
static_assert(sizeof(off_t) == 8, "64-bit file offsets");

// One block: large enough that the calls cost nothing next to the copy,
// small enough that the program stays small.
constexpr size_t COPY_BLOCK = 128 * 1024;

// What sock_send_file lets the system keep queued unsent, and how long it
// leaves a full socket before it tries again. A receiver keeps little
// buffered: a long pause lets it run dry, a short one costs wake-ups
// (bench/README.md tells how the values were chosen).
constexpr int UNSENT_LIMIT = 16 * 1024;
constexpr long FULL_PAUSE_NS = 150 * 1000;
// A peer that reads gives room back within well under a millisecond.
constexpr int SHORT_QUEUE_WAIT_MS = 10;

// Waits until s takes more bytes or the deadline passes; 1 ready, 0 timed
// out, -1 on an error.
static int wait_writable(sock_t s, deadline until) {
    if (passed(until)) {
        errno = ETIMEDOUT;
        return 0;
    }
    return wait_for(s, POLLOUT, ms_left(until));
}

static int64_t copy_block(sock_t s, int fd, int64_t offset, int64_t len, deadline until) {
    // On the stack: each session that sends has a block of its own.
    char block[COPY_BLOCK];
    size_t want =
        len < static_cast<int64_t>(sizeof block) ? static_cast<size_t>(len) : sizeof block;
    ssize_t got;
    do {
        got = pread(fd, block, want, static_cast<off_t>(offset));
    } while (got == -1 && errno == EINTR);
    if (got == -1) return SEND_FILE_READ_FAILED;
    if (got == 0) return SEND_FILE_END;
    size_t sent = 0;
    int waited = 1; // 1 while every wait found room
    while (sent < static_cast<size_t>(got)) {
        ssize_t r =
            send(s, block + sent, static_cast<size_t>(got) - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            sent += static_cast<size_t>(r);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            waited = wait_writable(s, until);
            if (waited != 1) break;
        } else if (errno != EINTR) {
            waited = -1;
            break;
        }
    }
    // Bytes that went count; a failure that lasts shows on the next call.
    if (sent > 0) return static_cast<int64_t>(sent);
    return waited == 0 ? 0 : -1;
}

int64_t sock_send_file_copy(sock_t s, int fd, int64_t offset, int64_t len, int timeout_ms) {
    if (offset < 0 || len <= 0) {
        errno = EINVAL;
        return -1;
    }
    return copy_block(s, fd, offset, len, deadline_in(timeout_ms));
}

static int64_t send_file(sock_t s, int fd, int64_t offset, int64_t len, int timeout_ms,
                         bool short_queue) {
    if (offset < 0 || len <= 0) {
        errno = EINVAL;
        return -1;
    }
    deadline until = deadline_in(timeout_ms);
    // When the peer acknowledges, bytes still queued unsent in our socket
    // are sent on from there, and on loopback also received there, on the
    // peer's processor. A short queue leaves that work to our own calls,
    // so a server on this host that is the bottleneck spends its time on
    // the data. Across a wire it would leave the wire idle whenever we are
    // slow to be woken: there the send buffer holds what it can.
    int unsent = short_queue ? UNSENT_LIMIT : 0;
    setsockopt(s, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
    // sendfile takes no flags, so the socket itself must not block while
    // it runs: a wait is ours, and ends at the deadline.
    int flags = fcntl(s, F_GETFL);
    if (flags == -1 || fcntl(s, F_SETFL, flags | O_NONBLOCK) == -1) return -1;
    // The most one call moves (the system's own limit is a little below 2 GiB).
    size_t want = len < (int64_t{1} << 30) ? static_cast<size_t>(len) : size_t{1} << 30;
    int64_t result;
    bool paused = false;
    for (;;) {
        off_t off = static_cast<off_t>(offset);
        ssize_t r = sendfile(s, fd, &off, want);
        if (r >= 0) {
            result = r > 0 ? r : SEND_FILE_END;
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // With the queue this short, room comes back an acknowledgement
            // at a time, and waking for each would cost more than the
            // sending. One pause lets the window open wide while the peer
            // still has bytes to read; after it, the wait is for room.
            if (!paused && !passed(until)) {
                paused = true;
                timespec pause{0, FULL_PAUSE_NS};
                nanosleep(&pause, nullptr);
                continue;
            }
            deadline wait_until = until;
            if (short_queue) wait_until = earlier(until, deadline_in(SHORT_QUEUE_WAIT_MS));
            int w = wait_writable(s, wait_until);
            if (w == 1) continue;
            // A peer that stopped taking bytes gets the whole send buffer
            // filled, with no limit on the unsent queue, so that it finds them when
            // it reads again; the next call keeps the queue short again.
            if (w == 0 && short_queue && !passed(until)) {
                short_queue = false;
                unsent = 0; // the system's default: no limit
                setsockopt(s, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
                continue;
            }
            result = w == 0 ? 0 : -1;
            break;
        }
        // File systems that cannot hand their pages to a socket.
        if (errno == EINVAL || errno == ENOSYS) {
            result = copy_block(s, fd, offset, len, until);
            break;
        }
        result = errno == EIO ? SEND_FILE_READ_FAILED : -1;
        break;
    }
    int saved = errno;
    fcntl(s, F_SETFL, flags);
    errno = saved;
    return result;
}

int64_t sock_send_file(sock_t s, int fd, int64_t offset, int64_t len, int timeout_ms) {
    return send_file(s, fd, offset, len, timeout_ms, true);
}

int64_t sock_send_file_far(sock_t s, int fd, int64_t offset, int64_t len, int timeout_ms) {
    return send_file(s, fd, offset, len, timeout_ms, false);
}

int64_t sock_unacked(sock_t s) {
    // A reset connection keeps its count of what never arrived; it is
    // not a queue that may still move.
    pollfd p{s, 0, 0};
    if (poll(&p, 1, 0) == -1 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return -1;
    // For TCP the output queue holds every byte not yet acknowledged,
    // whether sent already or not.
    int n = 0;
    if (ioctl(s, TIOCOUTQ, &n) == -1) return -1;
    return n;
}

int sock_shutdown_send(sock_t s) {
    return shutdown(s, SHUT_WR);
}

int sock_set_reset_on_close(sock_t s) {
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    return setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

int sock_drain(sock_t s, deadline until) {
    char sink[512]; // a peer has nothing to say here; whatever comes is dropped
    for (bool first = true;; first = false) {
        // Past the deadline nothing more is taken, even bytes that are
        // there at once.
        if ((!first && passed(until)) || wait_for(s, POLLIN, ms_left(until)) != 1) return -1;
        long n = sock_recv(s, sink, sizeof sink);
        if (n == 0) return 0;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
}

static int lookup(const char *name, int flags, net_addr out[], int room) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo *list = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &list) != 0) return -1;
    int n = 0;
    for (addrinfo *p = list; p != nullptr && n < room; p = p->ai_next) {
        if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
        sockaddr_storage ss;
        std::memset(&ss, 0, sizeof ss);
        std::memcpy(&ss, p->ai_addr, std::min(sizeof ss, static_cast<size_t>(p->ai_addrlen)));
        from_sockaddr(ss, &out[n], nullptr);
        bool seen = false;
        for (int k = 0; k < n; k++)
            seen = seen || same_addr(out[k], out[n]);
        if (!seen) n++;
    }
    freeaddrinfo(list);
    return n > 0 ? n : -1;
}

int lookup_host(const char *name, net_addr out[], int room) {
    return lookup(name, 0, out, room);
}

int addr_from_text(const char *text, net_addr *addr) {
    return lookup(text, AI_NUMERICHOST, addr, 1) == 1 ? 0 : -1;
}

void addr_to_text(const net_addr &a, char *out) {
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(a, 0, &ss);
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&ss), len, out, ADDR_TEXT_ROOM, nullptr, 0,
                    NI_NUMERICHOST) != 0)
        out[0] = '\0';
}

// errno of the last failed file call: the calls made after it, before the
// message is written, may change errno itself.
static thread_local int file_errno = 0;

static int file_failed() {
    file_errno = errno;
    return -1;
}

const char *file_error_text() {
    return std::strerror(file_errno);
}

int file_error_lasting() {
    return file_errno == EACCES || file_errno == EPERM || file_errno == ENOENT ||
                   file_errno == ENOTDIR || file_errno == EISDIR || file_errno == ELOOP
               ? 1
               : 0;
}

void file_error_set(file_failure f) {
    file_errno = f == FILE_NAME_TOO_LONG     ? ENAMETOOLONG
                 : f == FILE_NOT_A_DIRECTORY ? ENOTDIR
                                             : ENOMEM;
}

int path_stat(const char *path, file_stat *st) {
    struct stat sb;
    if (stat(path, &sb) == -1) return file_failed();
    st->kind = S_ISREG(sb.st_mode) ? KIND_FILE : S_ISDIR(sb.st_mode) ? KIND_DIR : KIND_OTHER;
    st->size = static_cast<int64_t>(sb.st_size);
    st->mtime_ms = static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000 + sb.st_mtim.tv_nsec / 1000000;
    st->device = static_cast<uint64_t>(sb.st_dev);
    st->inode = static_cast<uint64_t>(sb.st_ino);
    return 0;
}

int file_open_read(const char *path) {
    int fd;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (fd == -1 && errno == EINTR);
    return fd == -1 ? file_failed() : fd;
}

int file_open_append(const char *path) {
    int fd;
    do {
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd == -1 && errno == EINTR);
    return fd == -1 ? file_failed() : fd;
}

int append_write(int fd, const char *bytes, size_t len) {
    ssize_t r;
    // Nothing was written when a signal cut in; a second call is still one
    // write of the whole.
    do {
        r = write(fd, bytes, len);
    } while (r == -1 && errno == EINTR);
    if (r == -1) return file_failed();
    return static_cast<size_t>(r) == len ? 0 : -1;
}

int exit_status_shown(int status) {
    return status & 0xFF;
}

long file_read(int fd, char *buf, size_t len) {
    ssize_t r;
    do {
        r = read(fd, buf, len);
    } while (r == -1 && errno == EINTR);
    return r == -1 ? file_failed() : r;
}

int file_seek(int fd, int64_t offset) {
    // A failed lseek returns -1, which must not pass for a seek to -1.
    if (offset < 0) return -1;
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset))
        return file_failed();
    return 0;
}

void file_close(int fd) {
    close(fd);
}

int file_remove(const char *path) {
    return unlink(path);
}

int file_others_may_read(const char *path) {
    struct stat sb;
    if (stat(path, &sb) == -1) return -1;
    return (sb.st_mode & (S_IRGRP | S_IROTH)) != 0 ? 1 : 0;
}

const char *home_dir() {
    return std::getenv("HOME");
}

// The arguments as the kernel shows them, and the program's own copy.
struct shown_arguments {
    char *start = nullptr, *end = nullptr; // the block others see
    char *copy = nullptr;                  // the same bytes, what argv points at
};

static shown_arguments shown_args;

// The byte others see for p, a pointer into the copy; null when p is not in it.
static char *shown_byte(const char *p) {
    size_t n = static_cast<size_t>(shown_args.end - shown_args.start);
    if (shown_args.copy == nullptr || p < shown_args.copy || p >= shown_args.copy + n)
        return nullptr;
    return shown_args.start + (p - shown_args.copy);
}

void args_make_private(int argc, char *argv[]) {
    if (argc < 1) return;
    // The arguments lie one after the other, each ended by a NUL; where
    // they do not, their place is not known and they stay as they are.
    for (int i = 0; i + 1 < argc; i++)
        if (argv[i + 1] != argv[i] + std::strlen(argv[i]) + 1) return;
    char *start = argv[0];
    char *end = argv[argc - 1] + std::strlen(argv[argc - 1]) + 1;
    size_t n = static_cast<size_t>(end - start);
    char *copy = new (std::nothrow) char[n];
    if (copy == nullptr) return;
    std::memcpy(copy, start, n);
    delete[] shown_args.copy;
    shown_args = {start, end, copy};
    for (int i = 0; i < argc; i++)
        argv[i] = copy + (argv[i] - start);
}

void args_star(const char *arg) {
    size_t n = std::strlen(arg);
    std::memset(const_cast<char *>(arg), '*', n);
    if (char *seen = shown_byte(arg)) std::memset(seen, '*', n);
}

void conceal_arguments(int argc, char *argv[], const char *const secrets[], int count) {
    if (argc < 1 || shown_byte(argv[0]) != shown_args.start) return;
    // One text, the arguments joined by blanks, written over what others
    // see: no part of it is longer than what it replaces, as each secret
    // is at least one character. The kernel takes an argument area whose
    // last byte is not a NUL to hold one such text up to its first NUL, so
    // the NULs left behind tell nothing of the length either. argv keeps
    // pointing at the program's own copy, unchanged.
    char *out = shown_args.start, *end = shown_args.end;
    for (int i = 0; i < argc; i++) {
        const char *arg = argv[i];
        size_t n = std::strlen(arg);
        if (i > 0) *out++ = ' ';
        for (size_t k = 0; k < n;) {
            bool secret = false;
            for (int j = 0; j < count && !secret; j++)
                secret = secrets[j] == arg + k && *secrets[j] != '\0';
            if (secret) {
                *out++ = '*';
                k = n;
            } else {
                *out++ = arg[k++];
            }
        }
    }
    if (out + 1 >= end) return; // nothing grew shorter: the text stands as written
    std::memset(out, 0, static_cast<size_t>(end - out));
    end[-1] = ' ';
}

// The search is given patterns of the form "<dir>/*" or "*"; POSIX lists a
// directory rather than matching a pattern, so the directory is what is
// left when the final "*" and its separator are taken off.
intptr_t find_first(const char *pattern, find_data *fd) {
    char dir[PATH_LIMIT + 4];
    size_t n = std::strlen(pattern);
    if (n >= sizeof dir) {
        file_error_set(FILE_NAME_TOO_LONG);
        return FIND_FAILED;
    }
    if (n == 0 || pattern[n - 1] != '*') return -1;
    std::memcpy(dir, pattern, n - 1);
    dir[--n] = '\0';
    if (n > 1 && dir[n - 1] == '/') dir[--n] = '\0';
    if (n == 0) std::strcpy(dir, ".");
    DIR *d = ::opendir(dir);
    if (d == nullptr) {
        file_failed();
        return FIND_FAILED;
    }
    // A DIR* is carried through the handle; find_close gives it back.
    intptr_t handle = reinterpret_cast<intptr_t>(d);
    if (find_next(handle, fd) == -1) {
        ::closedir(d);
        return -1;
    }
    return handle;
}

int find_next(intptr_t handle, find_data *fd) {
    dirent *e = ::readdir(reinterpret_cast<DIR *>(handle));
    if (e == nullptr) return -1;
    std::snprintf(fd->name, sizeof fd->name, "%s", e->d_name);
    return 0;
}

void find_close(intptr_t handle) {
    ::closedir(reinterpret_cast<DIR *>(handle));
}

uint64_t monotonic_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

uint64_t monotonic_ms() {
    return monotonic_us() / 1000;
}

int64_t wall_clock_ms() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool stdout_is_terminal() {
    return isatty(STDOUT_FILENO) == 1;
}

int terminal_width() {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == -1) return 0;
    return ws.ws_col;
}

bool terminal_escapes() {
    return true;
}

// Two buffers: the handler reads the one the index names while the next
// note goes into the other, so it never sees a note half written.
static char note_buf[2][INTERRUPT_NOTE_ROOM];
static volatile sig_atomic_t note_len[2];
static volatile sig_atomic_t note_at = 0;
static std::atomic<bool> note_installed{false};
static pthread_mutex_t note_lock = PTHREAD_MUTEX_INITIALIZER;

static void on_interrupt(int sig) {
    int at = note_at;
    ssize_t ignored = write(STDOUT_FILENO, note_buf[at], static_cast<size_t>(note_len[at]));
    (void)ignored;
    // Then the end the run would have had without the handler.
    std::signal(sig, SIG_DFL);
    raise(sig);
}

void interrupt_note(const char *bytes, size_t len) {
    if (len > INTERRUPT_NOTE_ROOM) len = INTERRUPT_NOTE_ROOM;
    pthread_mutex_lock(&note_lock);
    int next = 1 - note_at;
    std::memcpy(note_buf[next], bytes, len);
    note_len[next] = static_cast<sig_atomic_t>(len);
    note_at = next;
    if (!note_installed.exchange(true)) {
        struct sigaction sa {};
        sa.sa_handler = on_interrupt;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
    }
    pthread_mutex_unlock(&note_lock);
}

void stdout_by_line() {
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

void sleep_ms(uint32_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

} // namespace dorv
