// Windows implementation of the platform layer: Winsock 1.1, the C
// runtime's low-level file calls, the Find*File search and the system clock.
#include "platform/platform.h"

#include <windows.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace dorv {

// WSAStartup reports its failure only through its result; WSAGetLastError
// is not defined before the library has started, so the code is kept here.
static int startup_error = 0;

int sock_startup() {
    WSADATA data;
    int r = WSAStartup(MAKEWORD(1, 1), &data);
    if (r != 0) {
        startup_error = r;
        return -1;
    }
    return 0;
}

void sclose(sock_t s) {
    if (s != NO_SOCKET) closesocket(s);
}

void sock_perror(const char *msg) {
    int err = startup_error != 0 ? startup_error : WSAGetLastError();
    char text[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(err), 0, text, sizeof text, nullptr);
    // The system's texts end in a line break of their own.
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' '))
        n--;
    if (n == 0)
        std::snprintf(text, sizeof text, "Socket error %d", err);
    else
        text[n] = '\0';
    if (msg != nullptr && *msg != '\0')
        std::fprintf(stderr, "%s: %s\n", msg, text);
    else
        std::fprintf(stderr, "%s\n", text);
}

static timeval to_timeval(int timeout_ms) {
    if (timeout_ms < 0) timeout_ms = 0;
    return timeval{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
}

int sock_connect(sock_t s, const sockaddr_in *addr, int timeout_ms) {
    u_long on = 1;
    if (ioctlsocket(s, FIONBIO, &on) == SOCKET_ERROR) return -1;
    int r = connect(s, reinterpret_cast<const sockaddr *>(addr), sizeof *addr);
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

int sock_set_send_timeout(sock_t s, int timeout_ms) {
    // Winsock takes the limit as a DWORD of milliseconds, not a timeval.
    DWORD ms = timeout_ms < 0 ? 0 : static_cast<DWORD>(timeout_ms);
    return setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&ms), sizeof ms) ==
                   SOCKET_ERROR
               ? -1
               : 0;
}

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

int sock_shutdown_send(sock_t s) {
    return shutdown(s, SD_SEND) == SOCKET_ERROR ? -1 : 0;
}

int lookup_ipv4(const char *name, unsigned char out[4]) {
    hostent *h = gethostbyname(name);
    if (h == nullptr || h->h_addrtype != AF_INET || h->h_addr_list[0] == nullptr) return -1;
    std::memcpy(out, h->h_addr_list[0], 4);
    return 0;
}

static bool is_slash(char c) {
    return c == '/' || c == '\\';
}

// "//host/share" with nothing after the share name.
static bool is_share_root(const char *path) {
    if (!is_slash(path[0]) || !is_slash(path[1])) return false;
    int separators = 0; // the one between host and share
    for (const char *p = path + 2; *p; p++)
        if (is_slash(*p)) separators++;
    return separators == 1 && !is_slash(path[std::strlen(path) - 1]);
}

int path_stat(const char *path, file_stat *st) {
    // The C runtime refuses "dir/", which POSIX takes for the directory, and
    // "C:", which means the drive's current directory. Trailing separators
    // therefore go (the result must then be a directory, as on POSIX),
    // except after a drive root, and a bare drive becomes "C:.".
    char work[MAX_PATH + 2];
    size_t n = std::strlen(path);
    if (n > MAX_PATH) return -1;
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
    if (r == -1) return -1;
    bool dir = (sb.st_mode & _S_IFMT) == _S_IFDIR;
    bool reg = (sb.st_mode & _S_IFMT) == _S_IFREG;
    if (slashed && !dir) return -1;
    st->kind = reg ? KIND_FILE : dir ? KIND_DIR : KIND_OTHER;
    st->size = static_cast<int64_t>(sb.st_size);
    return 0;
}

int file_open_read(const char *path) {
    return _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

long file_read(int fd, char *buf, size_t len) {
    unsigned int n = len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<unsigned int>(len);
    return _read(fd, buf, n);
}

int file_seek(int fd, int64_t offset) {
    // A failed seek returns -1, which must not pass for offset -1.
    if (offset < 0) return -1;
    return _lseeki64(fd, offset, SEEK_SET) == offset ? 0 : -1;
}

void file_close(int fd) {
    _close(fd);
}

static void copy_name(const WIN32_FIND_DATAA &w, find_data *fd) {
    std::snprintf(fd->name, sizeof fd->name, "%s", w.cFileName);
}

intptr_t find_first(const char *pattern, find_data *fd) {
    WIN32_FIND_DATAA w;
    HANDLE h = FindFirstFileA(pattern, &w);
    // INVALID_HANDLE_VALUE is -1 as an intptr_t, so no open search looks
    // like a failed one.
    if (h == INVALID_HANDLE_VALUE) return -1;
    copy_name(w, fd);
    return reinterpret_cast<intptr_t>(h);
}

int find_next(intptr_t handle, find_data *fd) {
    WIN32_FIND_DATAA w;
    if (!FindNextFileA(reinterpret_cast<HANDLE>(handle), &w)) return -1;
    copy_name(w, fd);
    return 0;
}

void find_close(intptr_t handle) {
    FindClose(reinterpret_cast<HANDLE>(handle));
}

uint64_t clock_ticks_1601() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

void sleep_ms(uint32_t ms) {
    Sleep(ms);
}

uint64_t monotonic_ms() {
    return GetTickCount64();
}

} // namespace dorv
