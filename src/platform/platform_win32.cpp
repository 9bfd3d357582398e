// Windows implementation of the platform layer: Winsock 2, the C
// runtime's low-level file calls, the Find*File search and the system clock.
#include "platform/platform.h"

#include "text/text.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <new>
#include <process.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace dorv {

// WSAStartup reports its failure only through its result; WSAGetLastError
// is not defined before the library has started, so the code is kept here.
static int startup_error = 0;

int sock_startup() {
    WSADATA data;
    // 2.2 for getaddrinfo and IPv6.
    int r = WSAStartup(MAKEWORD(2, 2), &data);
    if (r != 0) {
        startup_error = r;
        return -1;
    }
    return 0;
}

void sclose(sock_t s) {
    if (s != NO_SOCKET) closesocket(s);
}

// What a new thread is to run, handed over on the heap: the starter's
// stack may be gone by the time the thread looks.
struct thread_start_record {
    void (*fn)(void *);
    void *arg;
};

static unsigned __stdcall run_thread(void *p) {
    thread_start_record r = *static_cast<thread_start_record *>(p);
    delete static_cast<thread_start_record *>(p);
    r.fn(r.arg);
    return 0;
}

int thread_start(void (*fn)(void *), void *arg, thread_handle *t) {
    auto *r = new (std::nothrow) thread_start_record{fn, arg};
    if (r == nullptr) return -1;
    // _beginthreadex, not CreateThread: the thread uses the C runtime.
    uintptr_t h = _beginthreadex(nullptr, 0, run_thread, r, 0, nullptr);
    if (h == 0) {
        delete r;
        return -1;
    }
    t->h = reinterpret_cast<void *>(h);
    return 0;
}

void thread_join(thread_handle t) {
    if (t.h == nullptr) return;
    HANDLE h = static_cast<HANDLE>(t.h);
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
}

bool sock_error_refused() {
    return WSAGetLastError() == WSAECONNREFUSED;
}

// The system's text for err, without the line break it ends in.
static void error_words(int err, char *out, size_t room) {
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(err), 0, out, static_cast<DWORD>(room), nullptr);
    while (n > 0 && (out[n - 1] == '\r' || out[n - 1] == '\n' || out[n - 1] == ' '))
        n--;
    if (n == 0)
        std::snprintf(out, room, "Socket error %d", err);
    else
        out[n] = '\0';
}

void sock_perror(const char *msg) {
    char text[512];
    error_words(startup_error != 0 ? startup_error : WSAGetLastError(), text, sizeof text);
    if (msg != nullptr && *msg != '\0')
        std::fprintf(stderr, "%s: %s\n", msg, text);
    else
        std::fprintf(stderr, "%s\n", text);
}

void sock_error_text(char *out, size_t room) {
    int err = WSAGetLastError();
    error_words(err, out, room);
    WSASetLastError(err);
}

bool sock_would_block() {
    return WSAGetLastError() == WSAEWOULDBLOCK;
}

static timeval to_timeval(int timeout_ms) {
    if (timeout_ms < 0) timeout_ms = 0;
    return timeval{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
}

// An address and port as the socket calls take them.
static int to_sockaddr(const net_addr &a, int port, sockaddr_storage *out) {
    std::memset(out, 0, sizeof *out);
    if (a.family == 6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(out);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<u_short>(port));
        std::memcpy(&in6->sin6_addr, a.ip, 16);
        in6->sin6_scope_id = a.scope;
        return sizeof *in6;
    }
    auto *in = reinterpret_cast<sockaddr_in *>(out);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<u_short>(port));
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

int sock_bind_any_for(sock_t s, int family, int port) {
    net_addr any; // all zero: INADDR_ANY, in6addr_any
    any.family = family;
    sockaddr_storage addr;
    int len = to_sockaddr(any, port, &addr);
    return bind(s, reinterpret_cast<const sockaddr *>(&addr), len) == SOCKET_ERROR ? -1 : 0;
}

int sock_listen(sock_t s, int backlog) {
    return listen(s, backlog) == SOCKET_ERROR ? -1 : 0;
}

int sock_local_to(sock_t s, net_addr *a, int *port) {
    sockaddr_storage addr;
    int len = sizeof addr;
    if (getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len) == SOCKET_ERROR) return -1;
    from_sockaddr(addr, a, port);
    return 0;
}

int sock_peer_of(sock_t s, net_addr *a) {
    sockaddr_storage addr;
    int len = sizeof addr;
    if (getpeername(s, reinterpret_cast<sockaddr *>(&addr), &len) == SOCKET_ERROR) return -1;
    from_sockaddr(addr, a, nullptr);
    return 0;
}

sock_t sock_accept_from(sock_t s, net_addr *peer) {
    sockaddr_storage addr;
    int len = sizeof addr;
    SOCKET c = accept(s, reinterpret_cast<sockaddr *>(&addr), &len);
    if (c != INVALID_SOCKET) from_sockaddr(addr, peer, nullptr);
    return c;
}

int sock_connect_to(sock_t s, const net_addr &a, int port, int timeout_ms) {
    sockaddr_storage addr;
    int addr_len = to_sockaddr(a, port, &addr);
    u_long on = 1;
    if (ioctlsocket(s, FIONBIO, &on) == SOCKET_ERROR) return -1;
    int r = connect(s, reinterpret_cast<const sockaddr *>(&addr), addr_len);
    int err = r == SOCKET_ERROR ? WSAGetLastError() : 0;
    if (r == SOCKET_ERROR && err == WSAEWOULDBLOCK) {
        // Success shows as writable; a refused or failed attempt shows in
        // the exception set, with the cause in SO_ERROR.
        fd_set wr, ex;
        FD_ZERO(&wr);
        FD_ZERO(&ex);
        FD_SET(s, &wr);
        FD_SET(s, &ex);
        timeval tv = to_timeval(timeout_ms);
        int n = select(0, nullptr, &wr, &ex, &tv);
        if (n == 0) {
            err = WSAETIMEDOUT;
        } else if (n == SOCKET_ERROR) {
            err = WSAGetLastError();
        } else {
            int so_err = 0;
            int len = sizeof so_err;
            if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&so_err), &len) ==
                SOCKET_ERROR)
                so_err = WSAGetLastError();
            if (so_err == 0 && FD_ISSET(s, &ex)) so_err = WSAECONNREFUSED;
            err = so_err;
        }
        r = err == 0 ? 0 : -1;
    }
    u_long off = 0;
    ioctlsocket(s, FIONBIO, &off);
    WSASetLastError(err);
    return r == 0 ? 0 : -1;
}

// Neither connected nor listening: a failed connect, or one the peer reset.
static bool unconnected(sock_t s) {
    sockaddr_in peer;
    int len = sizeof peer;
    if (getpeername(s, reinterpret_cast<sockaddr *>(&peer), &len) == 0) return false;
    if (WSAGetLastError() != WSAENOTCONN) return false;
    BOOL listening = FALSE;
    len = sizeof listening;
    return getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char *>(&listening), &len) !=
               0 ||
           !listening;
}

int sock_wait_readable(sock_t s, int timeout_ms) {
    if (s == NO_SOCKET) {
        WSASetLastError(WSAENOTSOCK);
        return -1;
    }
    // poll() reports such a socket at once (the recv that follows fails),
    // while select() would wait out the whole limit, for every reply of an
    // attempt whose connection was never made.
    if (unconnected(s)) return 1;
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(s, &rd);
    timeval tv = to_timeval(timeout_ms);
    int n = select(0, &rd, nullptr, nullptr, &tv);
    if (n == 0) WSASetLastError(WSAETIMEDOUT);
    return n == SOCKET_ERROR ? -1 : n;
}

int sock_wait_writable(sock_t s, int timeout_ms) {
    if (s == NO_SOCKET) {
        WSASetLastError(WSAENOTSOCK);
        return -1;
    }
    // A connection that failed shows in the exception set; the send that
    // follows reports why.
    fd_set wr, ex;
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    FD_SET(s, &wr);
    FD_SET(s, &ex);
    timeval tv = to_timeval(timeout_ms);
    int n = select(0, nullptr, &wr, &ex, &tv);
    if (n == 0) WSASetLastError(WSAETIMEDOUT);
    return n == SOCKET_ERROR ? -1 : n > 0 ? 1 : 0;
}

int sock_set_nonblocking(sock_t s, bool on) {
    // Winsock cannot be asked for the mode: every socket dorv makes is
    // blocking between calls (sock_connect_to gives the mode back).
    u_long mode = on ? 1 : 0;
    return ioctlsocket(s, FIONBIO, &mode) == SOCKET_ERROR ? -1 : 0;
}

int sock_set_send_timeout(sock_t s, int timeout_ms) {
    // Winsock takes the limit as a DWORD of milliseconds, not a timeval.
    DWORD ms = timeout_ms < 0 ? 0 : static_cast<DWORD>(timeout_ms);
    return setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&ms), sizeof ms) ==
                   SOCKET_ERROR
               ? -1
               : 0;
}

int sock_set_nodelay(sock_t s) {
    BOOL on = TRUE;
    return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on),
                      sizeof on) == SOCKET_ERROR
               ? -1
               : 0;
}

void sock_ack_now(sock_t) {}

// Winsock counts in int; larger requests are cut, which a caller sees as a
// short count.
static int int_len(size_t len) {
    return len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
}

long sock_send(sock_t s, const char *buf, size_t len) {
    // Windows raises no signal for a connection the peer closed: the call
    // fails with WSAECONNRESET or WSAECONNABORTED.
    int r = send(s, buf, int_len(len), 0);
    return r == SOCKET_ERROR ? -1 : r;
}

long sock_recv(sock_t s, char *buf, size_t len) {
    int r = recv(s, buf, int_len(len), 0);
    return r == SOCKET_ERROR ? -1 : r;
}

// One block: large enough that the calls cost nothing next to the copy,
// small enough that the program stays small.
constexpr unsigned int COPY_BLOCK = 128 * 1024;

// Sends what the socket takes of buf without blocking, waiting for room
// until the deadline; the count sent, 0 when nothing went in time, -1 when
// sending failed.
static long send_until(sock_t s, const char *buf, int len, deadline until) {
    u_long on = 1;
    if (ioctlsocket(s, FIONBIO, &on) == SOCKET_ERROR) return -1;
    int sent = 0, err = 0;
    while (sent < len) {
        int r = send(s, buf + sent, len - sent, 0);
        if (r != SOCKET_ERROR) {
            sent += r;
            continue;
        }
        err = WSAGetLastError();
        if (err != WSAEWOULDBLOCK) break;
        if (passed(until)) {
            err = WSAETIMEDOUT;
            break;
        }
        fd_set wr, ex;
        FD_ZERO(&wr);
        FD_ZERO(&ex);
        FD_SET(s, &wr);
        FD_SET(s, &ex);
        timeval tv = to_timeval(ms_left(until));
        int n = select(0, nullptr, &wr, &ex, &tv);
        if (n == 0) {
            err = WSAETIMEDOUT;
            break;
        }
        if (n == SOCKET_ERROR) {
            err = WSAGetLastError();
            break;
        }
        err = 0;
    }
    u_long off = 0;
    ioctlsocket(s, FIONBIO, &off);
    WSASetLastError(err);
    // Bytes that went count; a failure that lasts shows on the next call.
    if (sent > 0) return sent;
    return err == WSAETIMEDOUT ? 0 : -1;
}

int64_t sock_send_file_copy(sock_t s, int fd, int64_t offset, int64_t len, int timeout_ms) {
    // On the stack: each session that sends has a block of its own.
    char block[COPY_BLOCK];
    if (offset < 0 || len <= 0) {
        WSASetLastError(WSAEINVAL);
        return -1;
    }
    deadline until = deadline_in(timeout_ms);
    if (_lseeki64(fd, offset, SEEK_SET) != offset) return SEND_FILE_READ_FAILED;
    unsigned int want = len < COPY_BLOCK ? static_cast<unsigned int>(len) : COPY_BLOCK;
    int got = _read(fd, block, want);
    if (got < 0) return SEND_FILE_READ_FAILED;
    if (got == 0) return SEND_FILE_END;
    return send_until(s, block, got, until);
}

int64_t sock_send_file_far(sock_t s, int fd, int64_t offset, int64_t len, int timeout_ms) {
    return sock_send_file(s, fd, offset, len, timeout_ms);
}

int64_t sock_send_file(sock_t s, int fd, int64_t offset, int64_t len, int timeout_ms) {
    // Large-block reads and sends: TransmitFile would save the copy, but
    // it needs the file's handle and overlapped I/O for a time limit.
    return sock_send_file_copy(s, fd, offset, len, timeout_ms);
}

int64_t sock_unacked(sock_t) {
    // Not asked of Winsock here: the caller counts what send took.
    return -1;
}

int sock_shutdown_send(sock_t s) {
    return shutdown(s, SD_SEND) == SOCKET_ERROR ? -1 : 0;
}

int sock_set_reset_on_close(sock_t s) {
    LINGER l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    return setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&l), sizeof l) ==
                   SOCKET_ERROR
               ? -1
               : 0;
}

int sock_drain(sock_t s, deadline until) {
    char sink[512]; // a peer has nothing to say here; whatever comes is dropped
    for (bool first = true;; first = false) {
        // Past the deadline nothing more is taken, even bytes that are
        // there at once.
        if ((!first && passed(until)) || sock_wait_readable(s, ms_left(until)) != 1) return -1;
        long n = sock_recv(s, sink, sizeof sink);
        if (n == 0) return 0;
        if (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK) return -1;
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
        size_t len = p->ai_addrlen < sizeof ss ? p->ai_addrlen : sizeof ss;
        std::memcpy(&ss, p->ai_addr, len);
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
    int len = to_sockaddr(a, 0, &ss);
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&ss), len, out, ADDR_TEXT_ROOM, nullptr, 0,
                    NI_NUMERICHOST) != 0)
        out[0] = '\0';
}

// "//host/share" with nothing after the share name.
static bool is_share_root(const char *path) {
    if (!is_slash(path[0]) || !is_slash(path[1])) return false;
    int separators = 0; // the one between host and share
    for (const char *p = path + 2; *p; p++)
        if (is_slash(*p)) separators++;
    return separators == 1 && !is_slash(path[std::strlen(path) - 1]);
}

// Paths up to MAX_PATH go to the system as they are, relative or not.
// Longer ones take the long-path form of the wide-character calls:
// "\\?\" before the full path ("\\?\UNC\host\share\..." for a network
// name), with '\\' as the only separator. 0, or -1 when the path cannot be
// put that way or does not fit.
// The buffers are per thread: sessions side by side open, stat and list
// files at the same time, and a path one of them is converting must not
// become another's.
static int wide_path(const char *path, wchar_t *out, size_t room) {
    static thread_local wchar_t wide[PATH_LIMIT + 8];
    static thread_local wchar_t full[PATH_LIMIT + 8];
    int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path, -1, wide,
                                static_cast<int>(sizeof wide / sizeof wide[0]));
    if (n <= 0) return -1;
    if (static_cast<size_t>(n) < MAX_PATH - 12) {
        if (static_cast<size_t>(n) > room) return -1;
        std::memcpy(out, wide, static_cast<size_t>(n) * sizeof(wchar_t));
        return 0;
    }
    DWORD len =
        GetFullPathNameW(wide, static_cast<DWORD>(sizeof full / sizeof full[0]), full, nullptr);
    if (len == 0 || len >= sizeof full / sizeof full[0]) return -1;
    for (DWORD i = 0; i < len; i++)
        if (full[i] == L'/') full[i] = L'\\';
    bool unc = len >= 2 && full[0] == L'\\' && full[1] == L'\\';
    const wchar_t *head = unc ? L"\\\\?\\UNC" : L"\\\\?\\";
    const wchar_t *rest = unc ? full + 1 : full; // UNC keeps one of its two separators
    size_t need = std::wcslen(head) + std::wcslen(rest) + 1;
    if (need > room) return -1;
    std::wcscpy(out, head);
    std::wcscat(out, rest);
    return 0;
}

// The wide path of this thread's call under way.
static thread_local wchar_t wide_buf[PATH_LIMIT + 16];

// Which directory it is, whatever name, link or junction reached it: the
// volume and the file's index on it. Left 0 when the system cannot tell.
static void directory_identity(const char *path, file_stat *st) {
    st->device = st->inode = 0;
    if (wide_path(path, wide_buf, sizeof wide_buf / sizeof wide_buf[0]) == -1) return;
    HANDLE h = CreateFileW(wide_buf, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info)) {
        st->device = static_cast<uint64_t>(info.dwVolumeSerialNumber) + 1;
        st->inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    }
    CloseHandle(h);
}

// The cause of the last failed file call: the C runtime's calls say it in
// errno, the system's own in GetLastError, so which one is kept as well.
static thread_local int file_err = 0;
static thread_local bool file_err_system = false;

static int crt_failed() {
    file_err = errno;
    file_err_system = false;
    return -1;
}

static int system_failed() {
    file_err = static_cast<int>(GetLastError());
    file_err_system = true;
    return -1;
}

const char *file_error_text() {
    if (!file_err_system) return std::strerror(file_err);
    static thread_local char text[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(file_err), 0, text, sizeof text, nullptr);
    while (n > 0 &&
           (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.'))
        n--;
    if (n == 0)
        std::snprintf(text, sizeof text, "System error %d", file_err);
    else
        text[n] = '\0';
    return text;
}

int file_error_lasting() {
    if (!file_err_system)
        return file_err == EACCES || file_err == ENOENT || file_err == ENOTDIR ? 1 : 0;
    // A sharing violation is another program holding the file: it passes.
    return file_err == ERROR_ACCESS_DENIED || file_err == ERROR_FILE_NOT_FOUND ||
                   file_err == ERROR_PATH_NOT_FOUND || file_err == ERROR_INVALID_NAME
               ? 1
               : 0;
}

void file_error_set(file_failure f) {
    file_err = f == FILE_NAME_TOO_LONG     ? ENAMETOOLONG
               : f == FILE_NOT_A_DIRECTORY ? ENOTDIR
                                           : ENOMEM;
    file_err_system = false;
}

// path_stat for a path beyond MAX_PATH, which the C runtime's stat refuses.
static int long_path_stat(const char *path, file_stat *st) {
    if (wide_path(path, wide_buf, sizeof wide_buf / sizeof wide_buf[0]) == -1) {
        file_error_set(FILE_NAME_TOO_LONG);
        return -1;
    }
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExW(wide_buf, GetFileExInfoStandard, &a)) return system_failed();
    bool dir = (a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    bool slashed = is_slash(path[std::strlen(path) - 1]);
    if (slashed && !dir) {
        file_error_set(FILE_NOT_A_DIRECTORY);
        return -1;
    }
    st->kind = dir                                            ? KIND_DIR
               : (a.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) ? KIND_OTHER
                                                              : KIND_FILE;
    st->size =
        dir ? 0
            : static_cast<int64_t>((static_cast<uint64_t>(a.nFileSizeHigh) << 32) | a.nFileSizeLow);
    uint64_t ticks = (static_cast<uint64_t>(a.ftLastWriteTime.dwHighDateTime) << 32) |
                     a.ftLastWriteTime.dwLowDateTime;
    st->mtime_ms = static_cast<int64_t>(ticks / 10000) - 11644473600000LL;
    st->device = st->inode = 0;
    if (dir) directory_identity(path, st);
    return 0;
}

int path_stat(const char *path, file_stat *st) {
    // The C runtime refuses "dir/", which POSIX takes for the directory, and
    // "C:", which means the drive's current directory. Trailing separators
    // therefore go (the result must then be a directory, as on POSIX),
    // except after a drive root, and a bare drive becomes "C:.".
    char work[MAX_PATH + 2];
    size_t n = std::strlen(path);
    if (n > MAX_PATH - 12) return n == 0 ? -1 : long_path_stat(path, st);
    std::memcpy(work, path, n + 1);
    bool slashed = false;
    while (n > 1 && is_slash(work[n - 1]) && !(n == 3 && work[1] == ':')) {
        work[--n] = '\0';
        slashed = true;
    }
    if (n == 2 && work[1] == ':') std::strcpy(work + 2, slashed ? "/" : ".");
    struct _stat64 sb;
    int r = _stat64(work, &sb);
    // Runtimes differ on whether a share's root wants its final separator.
    if (r == -1 && slashed && is_share_root(work)) {
        std::strcat(work, "/");
        r = _stat64(work, &sb);
    }
    if (r == -1) return crt_failed();
    bool dir = (sb.st_mode & _S_IFMT) == _S_IFDIR;
    bool reg = (sb.st_mode & _S_IFMT) == _S_IFREG;
    if (slashed && !dir) {
        file_error_set(FILE_NOT_A_DIRECTORY);
        return -1;
    }
    st->kind = reg ? KIND_FILE : dir ? KIND_DIR : KIND_OTHER;
    st->size = static_cast<int64_t>(sb.st_size);
    st->mtime_ms = static_cast<int64_t>(sb.st_mtime) * 1000;
    st->device = st->inode = 0;
    if (dir) directory_identity(work, st);
    return 0;
}

int file_open_read(const char *path) {
    int fd;
    if (std::strlen(path) < MAX_PATH - 12) {
        fd = _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    } else if (wide_path(path, wide_buf, sizeof wide_buf / sizeof wide_buf[0]) == -1) {
        file_error_set(FILE_NAME_TOO_LONG);
        return -1;
    } else {
        fd = _wopen(wide_buf, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    }
    return fd == -1 ? crt_failed() : fd;
}

long file_read(int fd, char *buf, size_t len) {
    unsigned int n = len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<unsigned int>(len);
    int r = _read(fd, buf, n);
    return r == -1 ? crt_failed() : r;
}

int file_seek(int fd, int64_t offset) {
    // A failed seek returns -1, which must not pass for offset -1.
    if (offset < 0) return -1;
    return _lseeki64(fd, offset, SEEK_SET) == offset ? 0 : crt_failed();
}

void file_close(int fd) {
    _close(fd);
}

int file_open_append(const char *path) {
    if (wide_path(path, wide_buf, sizeof wide_buf / sizeof wide_buf[0]) == -1) {
        file_error_set(FILE_NAME_TOO_LONG);
        return -1;
    }
    // Append access (no write access) makes the system put every write at
    // the end of the file as it stands then; read access lets the write
    // hold the file's lock (append_write). Others may append and read
    // meanwhile.
    HANDLE h = CreateFileW(wide_buf, FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return system_failed();
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
    if (fd == -1) {
        CloseHandle(h);
        return crt_failed();
    }
    return fd;
}

int append_write(int fd, const char *bytes, size_t len) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE || len > MAXDWORD) return -1;
    // Not every file system (nor wine) finds the end and writes there in
    // one step: writers to one file take turns under a lock of one byte
    // far past any end, which every run that appends asks for alike.
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFE;
    at.OffsetHigh = 0x7FFFFFFF;
    bool locked = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != 0;
    DWORD n = 0;
    BOOL wrote = WriteFile(h, bytes, static_cast<DWORD>(len), &n, nullptr);
    if (!wrote) system_failed();
    if (locked) UnlockFileEx(h, 0, 1, 0, &at);
    if (!wrote) return -1;
    return n == len ? 0 : -1;
}

int exit_status_shown(int status) {
    return status;
}

int file_remove(const char *path) {
    if (wide_path(path, wide_buf, sizeof wide_buf / sizeof wide_buf[0]) == -1) return -1;
    return DeleteFileW(wide_buf) ? 0 : -1;
}

// Windows keeps who may read a file in its access list, not in bits that
// say "others": a file in the user's profile is the user's own.
int file_others_may_read(const char *path) {
    file_stat st;
    return path_stat(path, &st) == -1 ? -1 : 0;
}

const char *home_dir() {
    return std::getenv("USERPROFILE");
}

// Other processes read the command line from the process's own block, not
// from the C runtime's argv: the asterisks written there are all there is.
void args_make_private(int, char *[]) {}

void args_star(const char *arg) {
    std::memset(const_cast<char *>(arg), '*', std::strlen(arg));
}

void conceal_arguments(int, char *[], const char *const[], int) {}

// The wide search, so patterns beyond MAX_PATH work; names come back in
// the same code page the A calls would have used.
static void copy_name(const WIN32_FIND_DATAW &w, find_data *fd) {
    if (WideCharToMultiByte(CP_ACP, 0, w.cFileName, -1, fd->name, sizeof fd->name, nullptr,
                            nullptr) == 0)
        fd->name[0] = '\0';
}

intptr_t find_first(const char *pattern, find_data *fd) {
    WIN32_FIND_DATAW w;
    if (wide_path(pattern, wide_buf, sizeof wide_buf / sizeof wide_buf[0]) == -1) {
        file_error_set(FILE_NAME_TOO_LONG);
        return FIND_FAILED;
    }
    HANDLE h = FindFirstFileW(wide_buf, &w);
    // INVALID_HANDLE_VALUE is -1 as an intptr_t, so no open search looks
    // like a failed one; nor does FIND_FAILED, which no handle equals.
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_NO_MORE_FILES) return -1;
        system_failed();
        return FIND_FAILED;
    }
    copy_name(w, fd);
    return reinterpret_cast<intptr_t>(h);
}

int find_next(intptr_t handle, find_data *fd) {
    WIN32_FIND_DATAW w;
    if (!FindNextFileW(reinterpret_cast<HANDLE>(handle), &w)) return -1;
    copy_name(w, fd);
    return 0;
}

void find_close(intptr_t handle) {
    FindClose(reinterpret_cast<HANDLE>(handle));
}

bool stdout_is_terminal() {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

int terminal_width() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

bool terminal_escapes() {
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode;
    if (!GetConsoleMode(h, &mode)) return false;
    // Consoles before Windows 10 refuse the mode: blanks clear there.
    constexpr DWORD VT = 0x0004; // ENABLE_VIRTUAL_TERMINAL_PROCESSING
    return (mode & VT) != 0 || SetConsoleMode(h, mode | VT) != 0;
}

static char note_buf[2][INTERRUPT_NOTE_ROOM];
static volatile LONG note_len[2];
static volatile LONG note_at = 0;
static volatile LONG note_installed = 0;
static CRITICAL_SECTION note_lock;
static INIT_ONCE note_once = INIT_ONCE_STATIC_INIT;

// The console runs this on a thread of its own; returning FALSE passes the
// event on to the default handler, which ends the process as before.
static BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    LONG at = note_at;
    DWORD n;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), note_buf[at], static_cast<DWORD>(note_len[at]), &n,
              nullptr);
    return FALSE;
}

static BOOL CALLBACK note_init(PINIT_ONCE, PVOID, PVOID *) {
    InitializeCriticalSection(&note_lock);
    return TRUE;
}

void interrupt_note(const char *bytes, size_t len) {
    if (len > INTERRUPT_NOTE_ROOM) len = INTERRUPT_NOTE_ROOM;
    InitOnceExecuteOnce(&note_once, note_init, nullptr, nullptr);
    EnterCriticalSection(&note_lock);
    LONG next = 1 - note_at;
    std::memcpy(note_buf[next], bytes, len);
    note_len[next] = static_cast<LONG>(len);
    InterlockedExchange(&note_at, next);
    if (InterlockedExchange(&note_installed, 1) == 0) SetConsoleCtrlHandler(on_console_event, TRUE);
    LeaveCriticalSection(&note_lock);
}

void stdout_by_line() {
    // The C runtime treats line buffering as full buffering.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

void sleep_ms(uint32_t ms) {
    Sleep(ms);
}

uint64_t monotonic_ms() {
    return GetTickCount64();
}

int64_t wall_clock_ms() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return static_cast<int64_t>(ticks / 10000) - 11644473600000LL;
}

uint64_t monotonic_us() {
    LARGE_INTEGER f, now;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&now);
    uint64_t rate = static_cast<uint64_t>(f.QuadPart);
    uint64_t t = static_cast<uint64_t>(now.QuadPart);
    return t / rate * 1000000 + t % rate * 1000000 / rate;
}

} // namespace dorv
