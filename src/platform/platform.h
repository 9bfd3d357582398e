// The few operating-system services dorv needs, behind names of its own.
// Only the two platform_*.cpp files include system headers for sockets,
// files, directories and time; everything else goes through this file, so
// no caller needs an #ifdef.
#pragma once

#include <cstddef>
#include <cstdint>

// A socket is an int on POSIX and a SOCKET (an unsigned pointer-sized
// number) on Windows; callers only compare it with NO_SOCKET, so the
// system's socket headers stay inside the platform files.
#if defined(_WIN32)
using sock_t = uintptr_t;
constexpr sock_t NO_SOCKET = ~static_cast<uintptr_t>(0);
#else
using sock_t = int;
constexpr sock_t NO_SOCKET = -1;
#endif

namespace dorv {

// How the system names files. Windows separates with '\' as well as '/',
// and knows drive letters ("C:") and network names ("//host/share"); on
// POSIX only '/' separates and '\' and ':' are ordinary characters.
// PATH_LIMIT is the longest path the system takes, terminator included:
// PATH_MAX on Linux, the long-path form on Windows.
#if defined(_WIN32)
constexpr bool WINDOWS_NAMES = true;
constexpr size_t PATH_LIMIT = 32767;
#else
constexpr bool WINDOWS_NAMES = false;
constexpr size_t PATH_LIMIT = 4096;
#endif

// A character that separates the components of a local path.
inline bool is_path_sep(char c) {
    return c == '/' || (WINDOWS_NAMES && c == '\\');
}

// --- console -------------------------------------------------------------

// Makes standard output go out line by line even into a pipe or a file, so
// that a log holding both streams shows them in the order they happened.
void stdout_by_line();
// Whether standard output is a terminal (a console on Windows), where a
// line may be redrawn in place.
bool stdout_is_terminal();
// Columns of that terminal's window; 0 when it does not tell.
int terminal_width();
// Makes the console take the terminal's escape sequences (ESC [ K clears
// to the end of the line); false where it does not, and then only carriage
// returns and blanks redraw a line. On POSIX terminals, always true.
bool terminal_escapes();
// Bytes to write to standard output when the user interrupts the run
// (Ctrl-C), before it ends as it would without them: what leaves the
// screen clean. Kept up to INTERRUPT_NOTE_ROOM bytes; may be called from
// any thread, again and again. The first call installs the handler.
constexpr size_t INTERRUPT_NOTE_ROOM = 1024;
void interrupt_note(const char *bytes, size_t len);

// --- time ----------------------------------------------------------------

void sleep_ms(uint32_t ms);
// Milliseconds from an arbitrary start that never goes back, for deadlines.
uint64_t monotonic_ms();
// The same clock in microseconds, for timing a transfer.
uint64_t monotonic_us();
// The system's calendar clock: milliseconds since 1970-01-01 00:00 UTC, as
// file times are told; it may be set back or forward at any time.
int64_t wall_clock_ms();

// The end of one bounded wait, fixed when the wait begins: however many
// calls the wait takes, each asks how long is left of the same bound.
struct deadline {
    uint64_t at_ms; // the monotonic_ms() value at which the bound runs out
};

// A deadline bound_ms from now; a negative bound is none at all.
inline deadline deadline_in(int bound_ms) {
    return {monotonic_ms() + static_cast<uint64_t>(bound_ms < 0 ? 0 : bound_ms)};
}
// Milliseconds left, 0 once the deadline has passed, at most INT32_MAX.
inline int ms_left(deadline d) {
    uint64_t now = monotonic_ms();
    if (now >= d.at_ms) return 0;
    uint64_t left = d.at_ms - now;
    return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}
inline bool passed(deadline d) {
    return monotonic_ms() >= d.at_ms;
}
// The earlier of two deadlines.
inline deadline earlier(deadline a, deadline b) {
    return a.at_ms < b.at_ms ? a : b;
}

// --- threads -------------------------------------------------------------

// A thread started by thread_start, to be joined once.
struct thread_handle {
    void *h = nullptr;
};
// Runs fn(arg) on a thread of its own; 0, or -1 when the system would not
// start one.
int thread_start(void (*fn)(void *), void *arg, thread_handle *t);
// Waits for the thread to end.
void thread_join(thread_handle t);

// --- sockets -------------------------------------------------------------
// IPv4 addresses are four octets, first octet first; ports are host order.

// An IPv4 or an IPv6 address, its octets first octet first (an IPv4
// address in the first four).
struct net_addr {
    int family = 4; // 4 or 6
    unsigned char ip[16] = {};
    uint32_t scope = 0; // the interface of an IPv6 link-local address, else 0
};
constexpr size_t ADDR_TEXT_ROOM = 64; // an address as text, terminator included
constexpr int HOST_ADDRS_MAX = 16;    // addresses of one host name kept to try

inline bool same_addr(const net_addr &a, const net_addr &b) {
    size_t n = a.family == 6 ? 16 : 4;
    if (a.family != b.family) return false;
    for (size_t i = 0; i < n; i++)
        if (a.ip[i] != b.ip[i]) return false;
    return true;
}

// Prepares the socket library (Winsock 2.2 on Windows); 0 on success.
int sock_startup();
// A new TCP socket for addresses of family (4 or 6), or NO_SOCKET.
sock_t sock_tcp_for(int family);
// Closes a socket; a no-socket value is ignored.
void sclose(sock_t s);
// Writes "msg: <text of the last socket error>\n" to standard error.
void sock_perror(const char *msg);
// The system's words for the last socket error of this thread, into out
// (cut to room, which must be at least 1).
void sock_error_text(char *out, size_t room);
// True when the socket call that just failed on this thread only would
// have had to wait: a non-blocking socket with nothing to take or no room.
bool sock_would_block();
// Whether the last socket call failed because the peer refused the
// connection (nothing listens there, or a server turns logins away).
bool sock_error_refused();
// Connects with a time limit; 0, or -1 with the cause kept for sock_perror.
int sock_connect_to(sock_t s, const net_addr &addr, int port, int timeout_ms);
// Binds to port (0: any free port) on every local address of family (4 or 6); 0 or -1.
int sock_bind_any_for(sock_t s, int family, int port);
// Listens with the given backlog; 0 or -1.
int sock_listen(sock_t s, int backlog);
// The local address and port a socket is bound to; addr or port may be null. 0 or -1.
int sock_local_to(sock_t s, net_addr *addr, int *port);
// The address of the far end of a connected socket; 0 or -1.
int sock_peer_of(sock_t s, net_addr *addr);
// Accepts one connection, with the connecting side's address; NO_SOCKET on failure.
sock_t sock_accept_from(sock_t s, net_addr *peer);
// Waits until s can be read (or accepted on); 1 ready, 0 timed out, -1 error.
int sock_wait_readable(sock_t s, int timeout_ms);
// Waits until s takes more bytes (or has failed, which the next send
// tells); 1 ready, 0 timed out, -1 error.
int sock_wait_writable(sock_t s, int timeout_ms);
// Switches s to non-blocking mode (on) or back to blocking; the mode it had
// before, 1 non-blocking or 0 blocking, for giving it back; -1 on failure.
// Where the system cannot tell (Winsock), a socket counts as blocking,
// as every socket dorv makes is between calls.
int sock_set_nonblocking(sock_t s, bool on);
// Makes a blocked send give up after timeout_ms (a short count or -1).
int sock_set_send_timeout(sock_t s, int timeout_ms);
// Sends each write at once instead of holding a short one back until the
// peer has acknowledged the last (Nagle); 0 or -1.
int sock_set_nodelay(sock_t s);
// Acknowledges what s received at once rather than after the system's
// delay, where the system lets a program ask (Linux); the next bytes too.
void sock_ack_now(sock_t s);
// One send call; never raises a signal on a connection the peer closed.
long sock_send(sock_t s, const char *buf, size_t len);
// One recv call.
long sock_recv(sock_t s, char *buf, size_t len);
// Sends up to len bytes of the open file fd, from byte offset on, to s:
// where the system can, straight from the file to the connection, else
// read and sent in large blocks. Returns as soon as some bytes went, with
// their count; 0 when nothing could go within timeout_ms; -1 when sending
// failed (the cause kept for sock_perror); SEND_FILE_END when offset is at
// or past the end of the file; SEND_FILE_READ_FAILED when the file could
// not be read. Every call names its offset: where fd's read position is
// left is not part of the result.
constexpr int64_t SEND_FILE_END = -2;
constexpr int64_t SEND_FILE_READ_FAILED = -3;
// The system keeps little of it queued unsent, as suits a peer on this host.
int64_t sock_send_file(sock_t s, int fd, int64_t offset, int64_t len, int timeout_ms);
// The same to a peer across a wire: as much queued as the send buffer holds.
int64_t sock_send_file_far(sock_t s, int fd, int64_t offset, int64_t len, int timeout_ms);
// The same through a buffer of the program's own, one large block a call:
// what sock_send_file falls back to where the system cannot send a file.
int64_t sock_send_file_copy(sock_t s, int fd, int64_t offset, int64_t len, int timeout_ms);
// Bytes sent on s that the peer has not acknowledged yet; -1 where the
// system does not tell, or when the connection failed.
int64_t sock_unacked(sock_t s);
// Ends the sending side of a connection (the peer reads end of file); 0 or -1.
int sock_shutdown_send(sock_t s);
// Sets s to be reset rather than closed in order when it is closed: the
// peer learns the transfer broke off, instead of reading an end of file it
// could take for a whole file. Unsent bytes are dropped. 0 or -1.
int sock_set_reset_on_close(sock_t s);
// Reads and drops whatever s still receives until the peer closes its side,
// the one wait for a peer's end of a connection. 0 at that orderly end; -1
// when the connection was reset or failed, or the deadline came first, also
// while bytes still arrived (a flood must not hold the wait open).
int sock_drain(sock_t s, deadline until);
// Every address of a host name (or of a numeric IPv4 or IPv6 address), in
// the order the system's resolver gives them, at most room of them: the
// count, or -1 when there is none.
int lookup_host(const char *name, net_addr out[], int room);
// A numeric address ("192.0.2.1", "2001:db8::1") into addr; 0 or -1.
int addr_from_text(const char *text, net_addr *addr);
// The usual text of an address into out (room ADDR_TEXT_ROOM).
void addr_to_text(const net_addr &addr, char *out);

// --- files ---------------------------------------------------------------

enum file_kind { KIND_OTHER, KIND_FILE, KIND_DIR };

struct file_stat {
    file_kind kind;       // regular file, directory, or anything else
    int64_t size;         // bytes; 64-bit so files of 2 GiB and more are ordinary
    int64_t mtime_ms = 0; // last modification, milliseconds since 1970-01-01 00:00 UTC
    // Which file it is, whatever name or link reached it: the device (the
    // volume on Windows) and the file's number on it. Both 0 when the
    // system could not tell; such a file equals no other.
    uint64_t device = 0;
    uint64_t inode = 0;
};

// True when a and b name the same file (both identities known).
inline bool same_file(const file_stat &a, const file_stat &b) {
    return (a.device != 0 || a.inode != 0) && a.device == b.device && a.inode == b.inode;
}

// Why the last file or directory call of this thread that failed
// (path_stat, file_open_read, file_read, file_seek, find_first) failed, in
// the system's words.
const char *file_error_text();
// Failures the program finds itself, before or instead of a system call.
enum file_failure { FILE_NAME_TOO_LONG, FILE_NOT_A_DIRECTORY, FILE_NO_MEMORY };
// Makes f the failure file_error_text describes.
void file_error_set(file_failure f);
// Whether the last file failure will meet a retry too: no permission, or
// no such file or directory (1), rather than a passing one such as a file
// another program holds open or no descriptors left (0).
int file_error_lasting();

// Examines a path, following links; 0 with st filled, or -1.
int path_stat(const char *path, file_stat *st);
// Opens a file read-only in binary mode; a descriptor, or -1.
int file_open_read(const char *path);
// Reads up to len bytes; the count, 0 at the end, -1 on error.
long file_read(int fd, char *buf, size_t len);
// Moves the read position to an absolute 64-bit offset; 0 or -1.
int file_seek(int fd, int64_t offset);
void file_close(int fd);
// Removes a regular file; 0 or -1.
int file_remove(const char *path);
// Opens a file for appending, creating it when missing: every write goes
// to its end as it stands then, whoever else appends to it at the same
// time. A descriptor for append_write, or -1 (file_error_text says why).
int file_open_append(const char *path);
// Writes the bytes with one system call, so that another process
// appending to the same file at once never cuts into them; 0, or -1 when
// the system took fewer or none.
int append_write(int fd, const char *bytes, size_t len);
// The status a process returning status from main shows its parent (POSIX
// keeps the low 8 bits: -1 is 255).
int exit_status_shown(int status);

// 1 when users other than the file's owner may read it, 0 when not (or
// where the system keeps no such permission bits), -1 when it cannot be
// examined.
int file_others_may_read(const char *path);

// --- the user and the process ---------------------------------------------

// The user's home directory ($HOME; on Windows %USERPROFILE%), or null.
const char *home_dir();
// The names a netrc file goes by in the home directory, the first found used.
#if defined(_WIN32)
constexpr const char *NETRC_NAMES[] = {".netrc", "_netrc"};
#else
constexpr const char *NETRC_NAMES[] = {".netrc"};
#endif
// Gives the program a copy of its arguments of its own and points argv at
// it, so that what other users see of them (ps, /proc) can be rewritten
// later without moving what the program reads and keeps. Where they cannot
// be moved, argv stays as it is.
void args_make_private(int argc, char *argv[]);
// Overwrites an argument from arg (a pointer into argv) to its end with
// '*', in argv and in what others see of it.
void args_star(const char *arg);
// Rewrites what other users see of the arguments (ps, /proc) so that each
// of the secrets shows as a single '*': neither its text nor its length.
// Each secret points into one argument of argv and runs to its end. Only
// after args_make_private; where the system shows those users another
// copy of the command line, nothing changes.
void conceal_arguments(int argc, char *argv[], const char *const secrets[], int count);

// --- directory search ----------------------------------------------------

constexpr size_t FIND_NAME_ROOM = 260;

struct find_data {
    char name[FIND_NAME_ROOM]; // one name the search returned
};

// Starts a search for "<dir>/*" style patterns. Returns a search handle
// (>= 0) with the first name in fd, -1 when the search finds nothing, or
// FIND_FAILED when the directory cannot be read (file_error_text says why):
// an unreadable directory must not pass for an empty one.
constexpr intptr_t FIND_FAILED = -2;
// "." and ".." are returned like every other name, in the system's order.
intptr_t find_first(const char *pattern, find_data *fd);
// The next name: 0, or -1 when there is none.
int find_next(intptr_t handle, find_data *fd);
void find_close(intptr_t handle);

} // namespace dorv
