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
 *   benchtool ftpsink PORT
 *       An FTP server on 127.0.0.1:PORT for one control session, so that an
 *       FTP client's own cost can be measured without a real server's
 *       limit: it logs in anyone, answers what uploaders ask on the way
 *       (SYST, TYPE, REST, CWD, MKD, PWD, SIZE, MDTM, NOOP, FEAT, PASV,
 *       EPSV, PORT, STOR, ABOR, QUIT), reads each upload 1 MiB at a time and
 *       throws it away. After each STOR it prints "STOR NAME BYTES" on
 *       standard output; SIZE of a name stored in this session answers the
 *       restart offset plus the bytes received, so a client that checks the
 *       arrival sees what a real server would say. Exits when the session
 *       ends.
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

/* --- FTP sink ------------------------------------------------------------ */

struct stored {
    char name[256];
    uint64_t size;
};

static struct stored stored_files[16];
static int n_stored;

static int ctrl_reply(int c, const char *text) {
    size_t len = strlen(text);
    return send(c, text, len, MSG_NOSIGNAL) == (ssize_t)len ? 0 : -1;
}

/* Reads one command line (CR LF or LF ended) into line; 0, or -1 when the
 * session ended or stayed silent for a minute. */
static int ctrl_line(int c, char *line, size_t room) {
    static char in[4096];
    static size_t have;
    for (;;) {
        char *nl = memchr(in, '\n', have);
        if (nl != NULL) {
            size_t n = (size_t)(nl - in);
            size_t keep = n > 0 && in[n - 1] == '\r' ? n - 1 : n;
            if (keep >= room) keep = room - 1;
            memcpy(line, in, keep);
            line[keep] = '\0';
            have -= n + 1;
            memmove(in, nl + 1, have);
            return 0;
        }
        if (have == sizeof in) return -1;
        struct pollfd p = {c, POLLIN, 0};
        if (poll(&p, 1, 60000) != 1) return -1;
        ssize_t r = recv(c, in + have, sizeof in - have, 0);
        if (r <= 0) return -1;
        have += (size_t)r;
    }
}

static struct stored *find_stored(const char *name) {
    for (int i = 0; i < n_stored; i++)
        if (strcmp(stored_files[i].name, name) == 0) return &stored_files[i];
    return NULL;
}

/* Receives one upload on s until the client's end of file; the byte count,
 * or -1 on an error or a minute without data. */
static int64_t take_upload(int s) {
    uint64_t total = 0;
    for (;;) {
        struct pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 60000) != 1) return -1;
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n == 0) return (int64_t)total;
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        total += (uint64_t)n;
    }
}

static int ftp_sink(int port) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    if (l < 0) die("socket");
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = loopback(port);
    if (bind(l, (struct sockaddr *)&a, sizeof a) < 0) die("bind");
    if (listen(l, 1) < 0) die("listen");
    struct pollfd lp = {l, POLLIN, 0};
    if (poll(&lp, 1, 60000) != 1) die("no client");
    int c = accept(l, NULL, NULL);
    if (c < 0) die("accept");
    close(l);
    set_timeouts(c);
    int rcv = 8 << 20; /* the sender never waits on this reader */
    int pasv = -1;     /* listening data socket after PASV/EPSV */
    struct sockaddr_in active;
    int have_active = 0;
    uint64_t rest = 0;
    char line[1024], text[512];
    if (ctrl_reply(c, "220 benchtool ftp sink\r\n") != 0) return 1;
    while (ctrl_line(c, line, sizeof line) == 0) {
        char *arg = strchr(line, ' ');
        if (arg != NULL)
            *arg++ = '\0';
        else
            arg = line + strlen(line);
        for (char *p = line; *p; p++)
            if (*p >= 'a' && *p <= 'z') *p = (char)(*p - 'a' + 'A');
        const char *r = NULL;
        if (strcmp(line, "USER") == 0)
            r = "331 any password will do\r\n";
        else if (strcmp(line, "PASS") == 0)
            r = "230 logged in\r\n";
        else if (strcmp(line, "SYST") == 0)
            r = "215 UNIX Type: L8\r\n";
        else if (strcmp(line, "TYPE") == 0)
            r = "200 type set\r\n";
        else if (strcmp(line, "CWD") == 0)
            r = "250 directory changed\r\n";
        else if (strcmp(line, "MKD") == 0)
            r = "257 directory created\r\n";
        else if (strcmp(line, "PWD") == 0)
            r = "257 \"/\" is the current directory\r\n";
        else if (strcmp(line, "NOOP") == 0)
            r = "200 NOOP ok\r\n";
        else if (strcmp(line, "MDTM") == 0)
            r = "550 no modification time here\r\n";
        else if (strcmp(line, "ABOR") == 0)
            r = "226 nothing to abort\r\n";
        else if (strcmp(line, "FEAT") == 0)
            r = "211-Features:\r\n EPSV\r\n PASV\r\n REST STREAM\r\n SIZE\r\n211 End\r\n";
        else if (strcmp(line, "QUIT") == 0) {
            ctrl_reply(c, "221 bye\r\n");
            break;
        } else if (strcmp(line, "REST") == 0) {
            rest = strtoull(arg, NULL, 10);
            snprintf(text, sizeof text, "350 restarting at %llu\r\n", (unsigned long long)rest);
            r = text;
        } else if (strcmp(line, "SIZE") == 0) {
            struct stored *f = find_stored(arg);
            if (f == NULL)
                r = "550 no such file\r\n";
            else {
                snprintf(text, sizeof text, "213 %llu\r\n", (unsigned long long)f->size);
                r = text;
            }
        } else if (strcmp(line, "PASV") == 0 || strcmp(line, "EPSV") == 0) {
            if (pasv >= 0) close(pasv);
            pasv = socket(AF_INET, SOCK_STREAM, 0);
            setsockopt(pasv, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
            struct sockaddr_in d = loopback(0);
            socklen_t len = sizeof d;
            if (pasv < 0 || bind(pasv, (struct sockaddr *)&d, sizeof d) < 0 ||
                listen(pasv, 1) < 0 || getsockname(pasv, (struct sockaddr *)&d, &len) < 0)
                die("data socket");
            int p = ntohs(d.sin_port);
            if (line[0] == 'P')
                snprintf(text, sizeof text, "227 Entering Passive Mode (127,0,0,1,%d,%d)\r\n",
                         p >> 8, p & 255);
            else
                snprintf(text, sizeof text, "229 Entering Extended Passive Mode (|||%d|)\r\n", p);
            have_active = 0;
            r = text;
        } else if (strcmp(line, "PORT") == 0) {
            unsigned h[6];
            if (sscanf(arg, "%u,%u,%u,%u,%u,%u", &h[0], &h[1], &h[2], &h[3], &h[4], &h[5]) != 6) {
                r = "501 bad PORT\r\n";
            } else {
                memset(&active, 0, sizeof active);
                active.sin_family = AF_INET;
                active.sin_addr.s_addr = htonl(h[0] << 24 | h[1] << 16 | h[2] << 8 | h[3]);
                active.sin_port = htons((uint16_t)(h[4] << 8 | h[5]));
                have_active = 1;
                if (pasv >= 0) close(pasv);
                pasv = -1;
                r = "200 PORT ok\r\n";
            }
        } else if (strcmp(line, "STOR") == 0) {
            if (pasv < 0 && !have_active) {
                r = "425 use PASV or PORT first\r\n";
            } else {
                int d = -1;
                if (ctrl_reply(c, "150 send the data\r\n") != 0) break;
                if (pasv >= 0) {
                    struct pollfd p = {pasv, POLLIN, 0};
                    if (poll(&p, 1, 60000) == 1) d = accept(pasv, NULL, NULL);
                    close(pasv);
                    pasv = -1;
                } else {
                    d = socket(AF_INET, SOCK_STREAM, 0);
                    setsockopt(d, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
                    if (connect(d, (struct sockaddr *)&active, sizeof active) < 0) {
                        close(d);
                        d = -1;
                    }
                    have_active = 0;
                }
                int64_t got = d < 0 ? -1 : take_upload(d);
                if (d >= 0) close(d);
                if (got < 0) {
                    r = "426 transfer failed\r\n";
                } else {
                    struct stored *f = find_stored(arg);
                    if (f == NULL && n_stored < (int)(sizeof stored_files / sizeof *stored_files) &&
                        strlen(arg) < sizeof f->name) {
                        f = &stored_files[n_stored++];
                        strcpy(f->name, arg);
                    }
                    if (f != NULL) f->size = rest + (uint64_t)got;
                    printf("STOR %s %lld\n", arg, (long long)got);
                    fflush(stdout);
                    r = "226 transfer complete\r\n";
                }
                rest = 0;
            }
        } else {
            r = "502 not implemented\r\n";
        }
        if (ctrl_reply(c, r) != 0) break;
    }
    close(c);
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
    if (argc >= 3 && strcmp(argv[1], "ftpsink") == 0) return ftp_sink(atoi(argv[2]));
    if (argc >= 8 && strcmp(argv[1], "run") == 0)
        return run(argv[2], argv[3], argv[4], atof(argv[5]), argv[6], argv + 7);
    fprintf(stderr,
            "usage: benchtool sink PORT | ftpsink PORT | send PORT FILE CHUNK [READ [more]] |"
            " run OUT SO SE TIMEOUT_S WATCHDIR|- CMD...\n");
    return 2;
}
