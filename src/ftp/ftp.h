// The client side of the FTP conversation for one file, and its driver.
#pragma once

#include "platform/platform.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dorv {

// --- control channel ------------------------------------------------------

// Formats "NAME ARG\r\n" (or "NAME\r\n" without arg) into cmdbuf; -1 when
// the line would not fit.
int make_cmd(const char *name, const char *arg = nullptr);
// Sends a command text in one call, tracing all but the password line.
long send_cmd(sock_t sock, const char *text);
// Reads one reply (whatever one recv returns) into buf, within the reply
// timeout; on a timeout or a closed connection buf is left empty.
long read_reply(sock_t sock, char *buf, size_t size);
// Waits at most timeout_ms for a reply; read_reply with its own bound.
long read_reply_within(sock_t sock, char *buf, size_t size, int timeout_ms);
// make_cmd, send_cmd and read_reply on the control connection; the class
// of the reply ('1', '2', '3', '5', or '\0' for none).
char exchange(const char *name, const char *arg = nullptr);
// The class of the last reply read into replybuf.
char reply_class();

// --- login and remote preparation ----------------------------------------

int ftp_login();
int ftp_cwd();
int ftp_mkdirs();
int ftp_size();
// Exchanges REST with the decimal text of offset; the class of the reply.
char ftp_rest(int64_t offset);
// The number after the "213 " of a SIZE reply, as strtoll with base 0
// reads it; never negative (a negative size names no usable offset).
int64_t parse_size_reply(const char *reply);

// --- data connection -----------------------------------------------------

int open_data();
int ftp_pasv();
int ftp_port();
// The data port of a 227 reply; -1 when the reply has fewer than five
// comma-separated fields.
int parse_pasv_port(const char *reply);

// --- transfer --------------------------------------------------------------

struct time_val {
    int32_t seconds;      // since 1970-01-01 00:00 UTC
    int32_t microseconds; // below 1 000 000
};

int send_file();
void ftp_abort();
void ftp_quit();
// Closes a socket field when it is open and marks it closed.
void close_socket(sock_t *s);
// Closes the listening, data and control sockets that are still open.
void close_sockets();
void get_time(time_val *tv);
double elapsed_us(const time_val &stop, const time_val &start);

// --- driver ----------------------------------------------------------------

// Uploads the file the per-file fields of ftpinfo describe; 0 when it
// arrived whole.
int upload_file();

} // namespace dorv
