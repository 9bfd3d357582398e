/* Helpers for bench/run, kept in C so that none of them is the bottleneck
 * or the biggest process in the room.
 *
 *   benchtool sink PORT
 *       Listens on 127.0.0.1:PORT, serves one connection: reads and throws
 *       away everything, then sends the byte count back (8 bytes, little
 *       endian) and closes. Prints the count on standard output.
 *   benchtool send PORT FILE CHUNK [READ [more]]
 *       Sends FILE to the sink with one send() per CHUNK bytes, reading the
 *       file READ bytes at a time (default CHUNK; a multiple of CHUNK), with
 *       MSG_MORE on every send when "more" is given. Then it half-closes and
 *       waits for the sink's count, so its wall time covers the bytes
 *       reaching the receiver, like an FTP client waiting for 226.
 *   benchtool run OUT STDOUT STDERR TIMEOUT_S WATCHDIR CMD ARGS...
 *       Runs CMD with its output sent to the two files and writes to OUT one
 *       line: "wall_s user_s sys_s maxrss_kib status first_write_s". The
 *       child is forked from this small static process, so the peak RSS the
 *       kernel reports is the command's and not that of a large parent it
 *       was forked from. first_write_s is the time from the fork to the
 *       first write into a file of WATCHDIR (the server storing the first
 *       data byte), -1 when nothing was written or WATCHDIR is "-". A
 *       command still running after TIMEOUT_S is killed.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static char buf[1 << 20];

static struct sockaddr_in loopback(int port) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

static void die(const char *what) {
    perror(what);
    exit(1);
}

/* Every wait of the helpers ends: a stuck peer makes them fail, not hang. */
static void set_timeouts(int s) {
    struct timeval tv = {60, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

static int sink(int port) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    if (l < 0) die("socket");
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    /* A large receive buffer, inherited by the accepted socket, so the
     * sender never waits on this reader. */
    int rcv = 8 << 20;
    setsockopt(l, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    struct sockaddr_in a = loopback(port);
    if (bind(l, (struct sockaddr *)&a, sizeof a) < 0) die("bind");
    if (listen(l, 1) < 0) die("listen");
    struct timeval tv = {60, 0};
    setsockopt(l, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int s = accept(l, NULL, NULL);
    if (s < 0) die("accept");
    close(l);
    set_timeouts(s);
    uint64_t total = 0;
    for (;;) {
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            die("recv");
        }
        total += (uint64_t)n;
    }
    unsigned char le[8];
    for (int i = 0; i < 8; i++)
        le[i] = (unsigned char)(total >> (8 * i));
    if (send(s, le, sizeof le, MSG_NOSIGNAL) != (ssize_t)sizeof le) die("send count");
    close(s);
    printf("%llu\n", (unsigned long long)total);
    return 0;
}

static int sender(int port, const char *path, size_t chunk, size_t rd, int flags) {
    if (chunk == 0 || rd == 0 || rd > sizeof buf || rd % chunk != 0) {
        fprintf(stderr, "bad chunk size\n");
        return 2;
    }
    int fd = open(path, O_RDONLY);
    if (fd < 0) die(path);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) die("socket");
    set_timeouts(s);
    struct sockaddr_in a = loopback(port);
    if (connect(s, (struct sockaddr *)&a, sizeof a) < 0) die("connect");
    uint64_t sent = 0;
    for (;;) {
        ssize_t got = read(fd, buf, rd);
        if (got == 0) break;
        if (got < 0) die("read");
        for (ssize_t off = 0; off < got; off += (ssize_t)chunk) {
            ssize_t n = got - off < (ssize_t)chunk ? got - off : (ssize_t)chunk;
            if (send(s, buf + off, (size_t)n, MSG_NOSIGNAL | flags) != n) die("send");
            sent += (uint64_t)n;
        }
    }
    close(fd);
    shutdown(s, SHUT_WR);
    unsigned char le[8];
    size_t got = 0;
    while (got < sizeof le) {
        ssize_t n = recv(s, le + got, sizeof le - got, 0);
        if (n <= 0) die("recv count");
        got += (size_t)n;
    }
    close(s);
    uint64_t total = 0;
    for (int i = 0; i < 8; i++)
        total |= (uint64_t)le[i] << (8 * i);
    if (total != sent) {
        fprintf(stderr, "sink got %llu of %llu bytes\n", (unsigned long long)total,
                (unsigned long long)sent);
        return 1;
    }
    return 0;
}

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int run(const char *out, const char *so, const char *se, double timeout_s, const char *watch,
               char **argv) {
    int ino = -1;
    if (strcmp(watch, "-") != 0) {
        ino = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (ino < 0 || inotify_add_watch(ino, watch, IN_MODIFY) < 0) die("inotify");
    }
    double t0 = now_s();
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        int o = open(so, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(se, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || in < 0) _exit(126);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        execvp(argv[0], argv);
        _exit(127);
    }
    /* The pidfd wakes us the moment the child ends, so the wall time is not
     * rounded up to a polling interval. */
    int pfd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (pfd < 0) die("pidfd_open");
    double first = -1.0;
    for (;;) {
        struct pollfd p[2] = {{pfd, POLLIN, 0}, {ino, POLLIN, 0}};
        double left = timeout_s - (now_s() - t0);
        if (left <= 0) {
            kill(pid, SIGKILL);
            left = 5;
        }
        int r = poll(p, ino >= 0 ? 2 : 1, (int)(left * 1000) + 1);
        if (r < 0 && errno != EINTR) die("poll");
        if (ino >= 0 && (p[1].revents & POLLIN)) {
            if (first < 0) first = now_s() - t0;
            close(ino); /* only the first write matters */
            ino = -1;
        }
        if (p[0].revents & POLLIN) break;
    }
    int status;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) < 0) die("wait4");
    double wall = now_s() - t0;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    FILE *f = fopen(out, "w");
    if (f == NULL) die(out);
    fprintf(f, "%.6f %.6f %.6f %ld %d %.6f\n", wall,
            (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6,
            (double)ru.ru_stime.tv_sec + (double)ru.ru_stime.tv_usec / 1e6, ru.ru_maxrss, code,
            first);
    fclose(f);
    return 0;
}

int main(int argc, char **argv) {
    if (argc >= 3 && strcmp(argv[1], "sink") == 0) return sink(atoi(argv[2]));
    if (argc >= 5 && argc <= 7 && strcmp(argv[1], "send") == 0) {
        size_t chunk = (size_t)strtoul(argv[4], NULL, 10);
        size_t rd = argc >= 6 ? (size_t)strtoul(argv[5], NULL, 10) : chunk;
        int more = argc == 7 && strcmp(argv[6], "more") == 0;
        return sender(atoi(argv[2]), argv[3], chunk, rd, more ? MSG_MORE : 0);
    }
    if (argc >= 8 && strcmp(argv[1], "run") == 0)
        return run(argv[2], argv[3], argv[4], atof(argv[5]), argv[6], argv + 7);
    fprintf(stderr, "usage: benchtool sink PORT | send PORT FILE CHUNK [READ [more]] |"
                    " run OUT SO SE TIMEOUT_S WATCHDIR|- CMD...\n");
    return 2;
}
