#include "ftp/ftp.h"
#include "main/ftpinfo.h"
#include "net/net.h"

#include <cmath>
#include <cstdio>

namespace dorv {

// Writes the percentage done, but only when its text changed: a terminal
// shows the same, and a large upload writes a hundred texts instead of one
// per piece. Formatting a double costs more than the rest of a piece, so the
// rounded value is compared first: "%.0f" rounds to nearest with ties to
// even, as nearbyint does, so an equal rounded value means an equal text.
// An empty file that grew gives an infinite value, equal to itself too.
static void show_progress(double *last_rounded, int64_t done_bytes) {
    double v = 100.0 * static_cast<double>(done_bytes) / static_cast<double>(ftpinfo.local_size);
    double rounded = std::nearbyint(v);
    if (rounded == *last_rounded) return;
    *last_rounded = rounded;
    std::printf("%.0f%%\r", v);
    std::fflush(stdout);
}

// Sends the file from restart_at on; the count sent, or -1 when a read or a
// send failed (the message is written here).
static int64_t send_pieces(int fd) {
    char databuf[4096];
    double shown = -1.0; // rounded percentage last written
    int64_t sent = 0;
    for (;;) {
        long n = file_read(fd, databuf, sizeof databuf);
        if (n == 0) return sent;
        if (n < 0) {
            std::fprintf(stderr, "Error reading local file");
            return -1;
        }
        sent += n;
        if (sock_send(ftpinfo.data_sock, databuf, static_cast<size_t>(n)) != n) {
            std::fprintf(stderr, "Error encountered during uploading data");
            ftp_abort();
            return -1;
        }
        show_progress(&shown, ftpinfo.restart_at + sent);
    }
}

int send_file() {
    if (open_data() == -1) {
        std::fprintf(stderr, "Cannot create data socket");
        return -1;
    }
    int fd = file_open_read(ftpinfo.local_file);
    if (fd == -1) {
        std::fprintf(stderr, "Can't open local source file to read");
        return -1;
    }
    if (ftpinfo.restart_at > 0 && file_seek(fd, ftpinfo.restart_at) == -1) {
        std::fprintf(stderr, "Error reading local file");
        file_close(fd);
        return -1;
    }
    time_val start, stop;
    get_time(&start);
    std::printf("File is being uploaded, please wait...\n");
    int64_t sent = send_pieces(fd);
    file_close(fd);
    if (sent == -1) return -1;
    // A connection reset after the last send would otherwise go unnoticed:
    // the bytes may still have been in our own buffer when it broke.
    if (tcp_finish_send(ftpinfo.data_sock, ftpinfo.data_stall_timeout_ms) == -1) {
        std::fprintf(stderr, "Error encountered during uploading data");
        ftp_abort();
        return -1;
    }

    get_time(&stop);
    double ms = elapsed_us(stop, start) / 1000.0;
    if (ms == 0.0) ms = 1.0;
    std::printf("\t%12lld bytes, %.2f kByte/s [Upload finished]\n", static_cast<long long>(sent),
                static_cast<double>(sent) / ms);
    close_socket(&ftpinfo.data_sock);

    read_reply(ftpinfo.ctrl_sock, ftpinfo.replybuf, sizeof ftpinfo.replybuf);
    // A completion reply for a file that is not whole must not read as a
    // failed attempt (-1) nor as success (0).
    int result = reply_class() == '2' ? 1 : -1;
    if (ftpinfo.restart_at + sent == ftpinfo.local_size) {
        ftpinfo.done = 1;
        result = 0;
    }
    return result;
}

void ftp_abort() {
    send_cmd(ftpinfo.ctrl_sock, "ABOR\r\n");
    read_reply(ftpinfo.ctrl_sock, ftpinfo.replybuf, sizeof ftpinfo.replybuf);
    close_socket(&ftpinfo.ctrl_sock);
}

void close_socket(sock_t *s) {
    sclose(*s);
    *s = NO_SOCKET;
}

void close_sockets() {
    close_socket(&ftpinfo.listen_sock);
    close_socket(&ftpinfo.data_sock);
    close_socket(&ftpinfo.ctrl_sock);
}

void ftp_quit() {
    send_cmd(ftpinfo.ctrl_sock, "QUIT\r\n");
    read_reply(ftpinfo.ctrl_sock, ftpinfo.replybuf, sizeof ftpinfo.replybuf);
    close_sockets();
}

void get_time(time_val *tv) {
    // 100-ns ticks since 1601 to microseconds since 1970.
    int64_t us = static_cast<int64_t>(clock_ticks_1601() / 10) - 0x295E9648864000LL;
    tv->seconds = static_cast<int32_t>(us / 1000000);
    tv->microseconds = static_cast<int32_t>(us % 1000000);
}

double elapsed_us(const time_val &stop, const time_val &start) {
    return 1000000.0 * (static_cast<double>(stop.seconds) - start.seconds) +
           (static_cast<double>(stop.microseconds) - start.microseconds);
}

} // namespace dorv
