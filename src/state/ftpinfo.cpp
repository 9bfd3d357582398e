#include "state/ftpinfo.h"

#include "state/server_clock.h"

#include <atomic>
#include <cstring>

namespace dorv {

run_info runinfo;
thread_local ftp_info ftpinfo;

static std::atomic<bool> login_accepted{false};

void note_login_accepted() {
    login_accepted.store(true, std::memory_order_relaxed);
}

bool login_was_accepted() {
    return login_accepted.load(std::memory_order_relaxed);
}

void ftpinfo_reset() {
    runinfo = run_info{};
    ftpinfo = ftp_info{};
    login_accepted.store(false, std::memory_order_relaxed);
    server_clock_forget();
    ftpinfo.ctrl_sock.sock = NO_SOCKET;
    ftpinfo.listen_sock = NO_SOCKET;
    ftpinfo.data_sock.sock = NO_SOCKET;
    ftpinfo.passive = 1;
    ftpinfo.retries_left = -1;
    ftpinfo.retries = -1;
    ftpinfo.wait_min = 1;
    ftpinfo.aggressive = 1;
    ftpinfo.resume = 1;
}

void ftpinfo_start_session(const ftp_info &main, int no) {
    ftpinfo = main;
    // The connections are main's to close; this session opens its own.
    ftpinfo.ctrl_sock = connection{};
    ftpinfo.data_sock = connection{};
    ftpinfo.listen_sock = NO_SOCKET;
    ftpinfo.attempt.data_file = -1;
    ftpinfo.attempt.sent_ahead = 0;
    ftpinfo.session.ahead = ahead_queue{};
    ftpinfo.session.session_open = 0;
    ftpinfo.session.home_known = 0;
    ftpinfo.session.session_moved = 0;
    ftpinfo.done = 0;
    ftpinfo.session.end_run = 0;
    ftpinfo.session.end_text[0] = '\0';
    ftpinfo.file.file_refused = 0;
    ftpinfo.attempt.closing_reply[0] = '\0';
    ftpinfo.attempt.server_closing = 0;
    ftpinfo.attempt.turned_away_text[0] = '\0';
    ftpinfo.session.session_no = no;
}

} // namespace dorv
