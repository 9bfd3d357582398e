// The one record of options, buffers, sockets and transfer state.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace dorv {

constexpr size_t PATH_ROOM = 512; // characters kept of any local or remote path

struct ftp_info {
    char cmdbuf[4096];               // last command line formatted, CR LF included
    char replybuf[4096];             // last reply read, always NUL-terminated
    char numbuf[64];                 // decimal text of the restart offset
    sock_t ctrl_sock;                // control connection to the server
    sock_t listen_sock;              // listening socket of active mode
    sock_t data_sock;                // data connection
    char user[33];                   // login user name, 32 characters at most
    char pass[128];                  // login password, 64 characters at most
    char server_ip[36];              // server's IPv4 address as dotted-quad text
    unsigned char local_ip[4];       // local address of the control connection
    char local_dir[PATH_ROOM + 1];   // the directory named by -i
    char local_file[PATH_ROOM + 1];  // path of the local file being uploaded
    char remote_base[PATH_ROOM + 2]; // target directory from -d, with a final '/'
    char remote_dir[PATH_ROOM + 2];  // remote directory of the current file
    char remote_file[PATH_ROOM + 1]; // remote file name used with SIZE and STOR
    int64_t local_size;              // size of the local file in bytes
    int64_t remote_size;             // size of the remote copy reported by SIZE
    int retries_left;                // attempts left for this file; -1: no limit
    int retries;                     // attempts configured per file; -1: no limit
    int wait_min;                    // minutes to wait after a failed attempt
    int passive;                     // 1: passive data connection first; 0: active
    int resume;                      // 1: restart partial uploads
    int aggressive;                  // 1: create the target directory when missing
    int overwrite;                   // 1: never ask for the size of an earlier copy
    int done;                        // 1: the current file reached the server whole
    int debug;                       // 1: dbg_print writes the trace
    int64_t restart_at;              // offset where this attempt's transfer starts

    // Bounds on every blocking wait, so a silent peer never hangs a run.
    int reply_timeout_ms;      // longest wait for one reply, and for active accept
    int connect_timeout_ms;    // longest wait for a TCP connect
    int data_stall_timeout_ms; // longest a single data send may stay blocked
    int extra_reply_ms;        // wait for the second reply after USER answered 2xx
    int file_pause_ms;         // pause after each file of a directory upload
};

extern ftp_info ftpinfo;

// Clears the record and sets its defaults.
void ftpinfo_reset();

// Copies text into a fixed field, cut to the field's room (or to max
// characters when that is less), always terminated.
template <size_t N>
void set_field(char (&dst)[N], std::string_view src, size_t max = N - 1) {
    size_t n = src.size();
    if (n > max) n = max;
    if (n > N - 1) n = N - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// Appends text to a fixed field, cut so the whole stays within max characters.
template <size_t N>
void add_field(char (&dst)[N], std::string_view src, size_t max = N - 1) {
    size_t have = std::strlen(dst);
    if (max > N - 1) max = N - 1;
    if (have >= max) return;
    size_t n = src.size();
    if (n > max - have) n = max - have;
    std::memcpy(dst + have, src.data(), n);
    dst[have + n] = '\0';
}

// True when text holds a CR or LF, which would split one FTP command into two.
inline bool has_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

} // namespace dorv
