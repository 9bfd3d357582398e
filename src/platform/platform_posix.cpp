// POSIX implementation of the platform layer.
#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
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

int sock_connect(sock_t s, const sockaddr_in *addr, int timeout_ms) {
    int flags = fcntl(s, F_GETFL);
    if (flags == -1 || fcntl(s, F_SETFL, flags | O_NONBLOCK) == -1) return -1;
    int r = connect(s, reinterpret_cast<const sockaddr *>(addr), sizeof *addr);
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

int sock_wait_readable(sock_t s, int timeout_ms) {
    return wait_for(s, POLLIN, timeout_ms);
}

int sock_set_send_timeout(sock_t s, int timeout_ms) {
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    return setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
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

int sock_shutdown_send(sock_t s) {
    return shutdown(s, SHUT_WR);
}

int lookup_ipv4(const char *name, unsigned char out[4]) {
    hostent *h = gethostbyname(name);
    if (h == nullptr || h->h_addrtype != AF_INET || h->h_addr_list[0] == nullptr) return -1;
    std::memcpy(out, h->h_addr_list[0], 4);
    return 0;
}

int path_stat(const char *path, file_stat *st) {
    struct stat sb;
    if (stat(path, &sb) == -1) return -1;
    st->kind = S_ISREG(sb.st_mode) ? KIND_FILE : S_ISDIR(sb.st_mode) ? KIND_DIR : KIND_OTHER;
    st->size = static_cast<int64_t>(sb.st_size);
    return 0;
}

int file_open_read(const char *path) {
    int fd;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (fd == -1 && errno == EINTR);
    return fd;
}

long file_read(int fd, char *buf, size_t len) {
    ssize_t r;
    do {
        r = read(fd, buf, len);
    } while (r == -1 && errno == EINTR);
    return r;
}

int file_seek(int fd, int64_t offset) {
    // A failed lseek returns -1, which must not pass for a seek to -1.
    if (offset < 0) return -1;
    return lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset) ? 0 : -1;
}

void file_close(int fd) {
    close(fd);
}

// The search is given patterns of the form "<dir>/*" or "*"; POSIX lists a
// directory rather than matching a pattern, so the directory is what is
// left when the final "*" and its separator are taken off.
intptr_t find_first(const char *pattern, find_data *fd) {
    char dir[4096];
    size_t n = std::strlen(pattern);
    if (n == 0 || n >= sizeof dir || pattern[n - 1] != '*') return -1;
    std::memcpy(dir, pattern, n - 1);
    dir[--n] = '\0';
    if (n > 1 && dir[n - 1] == '/') dir[--n] = '\0';
    if (n == 0) std::strcpy(dir, ".");
    DIR *d = ::opendir(dir);
    if (d == nullptr) return -1;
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

uint64_t clock_ticks_1601() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // 11 644 473 600 seconds lie between 1601-01-01 and 1970-01-01.
    return (static_cast<uint64_t>(ts.tv_sec) + 11644473600ULL) * 10000000ULL +
           static_cast<uint64_t>(ts.tv_nsec) / 100;
}

uint64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void sleep_ms(uint32_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

} // namespace dorv
