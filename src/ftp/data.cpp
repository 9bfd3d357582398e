#include "console/console.h"
#include "ftp/ftp.h"
#include "main/ftpinfo.h"
#include "net/net.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace dorv {

static bool stor_refused; // a STOR of this data set-up was already refused

// Sends STOR. When an earlier STOR of the same set-up was refused, the
// server may have spent the restart marker on it, so the marker is sent
// again first; if the server now refuses it, the file goes from byte 0.
static char send_stor() {
    if (stor_refused && ftpinfo.restart_at > 0 && ftp_rest(ftpinfo.restart_at) != '3')
        ftpinfo.restart_at = 0;
    char c = exchange("STOR", ftpinfo.remote_file);
    if (c != '1') stor_refused = true;
    return c;
}

// atoi that stops at the first non-digit and saturates instead of
// overflowing.
static long to_long(const char *s, const char *end) {
    while (s < end && std::isspace(static_cast<unsigned char>(*s)))
        s++;
    bool negative = s < end && *s == '-';
    if (s < end && (*s == '-' || *s == '+')) s++;
    long v = 0;
    for (; s < end && *s >= '0' && *s <= '9' && v < 1000000; s++)
        v = v * 10 + (*s - '0');
    return negative ? -v : v;
}

int parse_pasv_port(const char *reply) {
    // Fields as strtok would split them at ',': empty ones do not count.
    const char *field[6];
    const char *field_end[6];
    int n = 0;
    for (const char *p = reply; *p && n < 6;) {
        while (*p == ',')
            p++;
        if (*p == '\0') break;
        field[n] = p;
        while (*p && *p != ',')
            p++;
        field_end[n++] = p;
    }
    if (n < 5) return -1;
    long p1 = to_long(field[4], field_end[4]);
    if (n < 6) return static_cast<uint16_t>(p1);
    long p2 = to_long(field[5], field_end[5]);
    return static_cast<uint16_t>((p1 % 256) * 256 + p2);
}

int ftp_pasv() {
    if (exchange("PASV") != '2') return -1;
    int port = parse_pasv_port(ftpinfo.replybuf);
    if (port == -1) return -1;
    dbg_print("Remote server data port: %d\n", port);
    // Whatever address the reply names, the data goes to the server we
    // logged in to: a reply must not steer our connection elsewhere.
    sclose(ftpinfo.data_sock);
    ftpinfo.data_sock = tcp_connect(ftpinfo.server_ip, port);
    return send_stor() == '1' ? 0 : -1;
}

// Waits, within the reply timeout, for the server's data connection; a
// connection from any other address is closed and the wait goes on.
static int accept_from_server() {
    uint32_t server = inet_addr(ftpinfo.server_ip);
    uint64_t deadline = monotonic_ms() + static_cast<uint64_t>(ftpinfo.reply_timeout_ms);
    for (;;) {
        uint64_t now = monotonic_ms();
        int left = now >= deadline ? 0 : static_cast<int>(deadline - now);
        if (sock_wait_readable(ftpinfo.listen_sock, left) != 1) {
            dbg_print("No data connection from the server.\n");
            return -1;
        }
        sockaddr_in peer;
        sock_t s = tcp_accept(ftpinfo.listen_sock, &peer);
        if (peer.sin_addr.s_addr == server) {
            sclose(ftpinfo.data_sock);
            ftpinfo.data_sock = s;
            return 0;
        }
        sclose(s);
    }
}

int ftp_port() {
    int sport = 0;
    close_socket(&ftpinfo.listen_sock);
    if (tcp_listen(&ftpinfo.listen_sock, &sport) == -1) return -1;
    char portbuf[64];
    const unsigned char *ip = ftpinfo.local_ip;
    std::snprintf(portbuf, sizeof portbuf, "%d,%d,%d,%d,%d,%d", ip[0], ip[1], ip[2], ip[3],
                  (sport / 256) % 256, sport % 256);
    if (exchange("PORT", portbuf) != '2') return -1;
    if (send_stor() != '1') return -1;
    if (accept_from_server() == -1) return -1;
    close_socket(&ftpinfo.listen_sock);
    return 0;
}

int open_data() {
    stor_refused = false;
    int r;
    if (ftpinfo.passive) {
        r = ftp_pasv();
        if (r == -1) r = ftp_port();
    } else {
        r = ftp_port();
        if (r == -1) r = ftp_pasv();
    }
    if (r == 0) sock_set_send_timeout(ftpinfo.data_sock, ftpinfo.data_stall_timeout_ms);
    return r;
}

} // namespace dorv
