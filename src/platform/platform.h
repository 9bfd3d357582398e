// The few operating-system services dorv needs, behind names of its own.
// Only the two platform_*.cpp files include system headers for sockets,
// files, directories and time; everything else goes through this file, so
// no caller needs an #ifdef.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#include <winsock2.h>
using sock_t = SOCKET;
using sock_len_t = int;
constexpr sock_t NO_SOCKET = INVALID_SOCKET;
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
using sock_t = int;
using sock_len_t = socklen_t;
constexpr sock_t NO_SOCKET = -1;
#endif

namespace dorv {

// --- sockets -------------------------------------------------------------

// Prepares the socket library (Winsock 1.1 on Windows); 0 on success.
int sock_startup();
// Closes a socket; a no-socket value is ignored.
void sclose(sock_t s);
// Writes "msg: <text of the last socket error>\n" to standard error.
void sock_perror(const char *msg);
// Connects with a time limit; 0, or -1 with the cause kept for sock_perror.
int sock_connect(sock_t s, const sockaddr_in *addr, int timeout_ms);
// Waits until s can be read (or accepted on); 1 ready, 0 timed out, -1 error.
int sock_wait_readable(sock_t s, int timeout_ms);
// Makes a blocked send give up after timeout_ms (a short count or -1).
int sock_set_send_timeout(sock_t s, int timeout_ms);
// One send call; never raises a signal on a connection the peer closed.
long sock_send(sock_t s, const char *buf, size_t len);
// One recv call.
long sock_recv(sock_t s, char *buf, size_t len);
// Ends the sending side of a connection (the peer reads end of file); 0 or -1.
int sock_shutdown_send(sock_t s);
// The first IPv4 address of a host name, first octet first; 0 or -1.
int lookup_ipv4(const char *name, unsigned char out[4]);

// --- files ---------------------------------------------------------------

enum file_kind { KIND_OTHER, KIND_FILE, KIND_DIR };

struct file_stat {
    file_kind kind; // regular file, directory, or anything else
    int64_t size;   // bytes; 64-bit so files of 2 GiB and more are ordinary
};

// Examines a path; 0 with st filled, or -1.
int path_stat(const char *path, file_stat *st);
// Opens a file read-only in binary mode; a descriptor, or -1.
int file_open_read(const char *path);
// Reads up to len bytes; the count, 0 at the end, -1 on error.
long file_read(int fd, char *buf, size_t len);
// Moves the read position to an absolute 64-bit offset; 0 or -1.
int file_seek(int fd, int64_t offset);
void file_close(int fd);

// --- directory search ----------------------------------------------------

constexpr size_t FIND_NAME_ROOM = 260;

struct find_data {
    char name[FIND_NAME_ROOM]; // one name the search returned
};

// Starts a search for "<dir>/*" style patterns. Returns a search handle
// (>= 0) with the first name in fd, or -1 when the search finds nothing.
// "." and ".." are returned like every other name, in the system's order.
intptr_t find_first(const char *pattern, find_data *fd);
// The next name: 0, or -1 when there is none.
int find_next(intptr_t handle, find_data *fd);
void find_close(intptr_t handle);

// --- time ----------------------------------------------------------------

// The system clock as 100-nanosecond ticks since 1601-01-01 UTC.
uint64_t clock_ticks_1601();
void sleep_ms(uint32_t ms);
// Milliseconds from an arbitrary start that never goes back, for deadlines.
uint64_t monotonic_ms();

} // namespace dorv
