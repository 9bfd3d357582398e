#include "state/ftpinfo.h"

#include "state/server_clock.h"

#include <atomic>
#include <cstring>

namespace dorv {

thread_local ftp_info ftpinfo;

static std::atomic<bool> login_accepted{false};

void note_login_accepted() {
    login_accepted.store(true, std::memory_order_relaxed);
}

bool login_was_accepted() {
    return login_accepted.load(std::memory_order_relaxed);
}

void ftpinfo_reset() {
    ftpinfo = ftp_info{};
    login_accepted.store(false, std::memory_order_relaxed);
    server_clock_forget();
    ftpinfo.ctrl_sock.sock = NO_SOCKET;
    ftpinfo.listen_sock = NO_SOCKET;
    ftpinfo.data_sock.sock = NO_SOCKET;
    ftpinfo.data_file = -1;
    ftpinfo.passive = 1;
    ftpinfo.port = 21;
    ftpinfo.retries_left = -1;
    ftpinfo.retries = -1;
    ftpinfo.wait_min = 1;
    ftpinfo.aggressive = 1;
    ftpinfo.resume = 1;
    ftpinfo.reply_timeout_ms = 120 * 1000;
    ftpinfo.connect_timeout_ms = 30 * 1000;
    ftpinfo.data_stall_timeout_ms = 120 * 1000;
    ftpinfo.extra_reply_ms = 3 * 1000;
    ftpinfo.abort_reply_ms = 3 * 1000;
    ftpinfo.group_grace_ms = 3 * 1000;
    ftpinfo.file_pause_ms = 3 * 1000;
    ftpinfo.hash_rate = 16 * 1024 * 1024;
}

void ftpinfo_start_session(const ftp_info &run, int no) {
    ftpinfo = run;
    // The connections are run's to close; this session opens its own.
    ftpinfo.ctrl_sock = connection{};
    ftpinfo.data_sock = connection{};
    ftpinfo.listen_sock = NO_SOCKET;
    ftpinfo.data_file = -1;
    ftpinfo.sent_ahead = 0;
    ftpinfo.ahead = ahead_queue{};
    ftpinfo.session_open = 0;
    ftpinfo.home_known = 0;
    ftpinfo.session_moved = 0;
    ftpinfo.done = 0;
    ftpinfo.end_run = 0;
    ftpinfo.end_text[0] = '\0';
    ftpinfo.file_refused = 0;
    ftpinfo.closing_reply[0] = '\0';
    ftpinfo.server_closing = 0;
    ftpinfo.login_turned_away = 0;
    ftpinfo.turned_away_text[0] = '\0';
    ftpinfo.session_no = no;
}

} // namespace dorv
