#include "console/console.h"
#include "ftp/ftp.h"
#include "main/ftpinfo.h"
#include "net/net.h"

#include <climits>
#include <cstdio>

namespace dorv {

// The wait after a failed attempt, cut to what 32-bit milliseconds hold.
static void wait_to_restart() {
    std::fprintf(stderr, "Waiting to restart...\n");
    int64_t ms = static_cast<int64_t>(ftpinfo.wait_min) * 60 * 1000;
    if (ms < 0) ms = 0;
    if (ms > INT32_MAX) ms = INT32_MAX;
    sleep_ms(static_cast<uint32_t>(ms));
}

// Changes to the file's remote directory, creating it when allowed. -1
// when the connection was lost on the way (no reply at all): that is a
// failed attempt, not a refused directory, and a later attempt may succeed.
static int prepare_remote() {
    if (ftp_cwd() == 0) return 0;
    if (reply_class() == '\0') return -1;
    if (!ftpinfo.aggressive) return 0; // stay where the login left us
    if (ftp_mkdirs() == 0) return 0;
    if (reply_class() == '\0') return -1;
    fatal("Failed to change to target directory");
}

// One attempt on a new control connection: the result of its last step,
// -1 when it failed and the wait must follow.
static int attempt() {
    // The file may have changed since it was first examined; comparing
    // against a stale size would never let a changed file count as whole.
    file_stat st;
    if (path_stat(ftpinfo.local_file, &st) == 0 && st.kind == KIND_FILE)
        ftpinfo.local_size = st.size;

    ftpinfo.ctrl_sock = tcp_connect(ftpinfo.server_ip, 21);
    if (get_local_ip(ftpinfo.ctrl_sock, ftpinfo.local_ip) == -1)
        fatal("Cannot determine local IP address");
    const unsigned char *ip = ftpinfo.local_ip;
    dbg_print("Local IP: %d.%d.%d.%d\n", ip[0], ip[1], ip[2], ip[3]);

    if (ftp_login() == -1) {
        ftp_quit();
        return -1;
    }
    if (prepare_remote() == -1) {
        close_sockets();
        return -1;
    }
    if (ftp_size() == -1) ftpinfo.remote_size = 0;
    int result = send_file();
    if (result == -1) {
        // No QUIT on a connection whose transfer failed, but nothing of it
        // may outlive the attempt either.
        close_sockets();
        return -1;
    }
    ftp_quit();
    return result;
}

int upload_file() {
    int result = 0;
    dbg_print("%s : %s : %s : %s : %s\n", ftpinfo.local_dir, ftpinfo.local_file,
              ftpinfo.remote_base, ftpinfo.remote_dir, ftpinfo.remote_file);
    std::printf("Upload %s to %s\n", ftpinfo.local_file, ftpinfo.server_ip);
    while (!ftpinfo.done) {
        if (ftpinfo.retries_left <= 0 && ftpinfo.retries_left != -1) break;
        if (ftpinfo.retries_left != -1) ftpinfo.retries_left--;
        result = attempt();
        // A completion reply for a file that is not whole retries at once.
        if (result == -1) wait_to_restart();
    }
    return result;
}

} // namespace dorv
