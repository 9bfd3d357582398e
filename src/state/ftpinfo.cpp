#include "state/ftpinfo.h"

#include "state/server_clock.h"

#include <atomic>
#include <cstring>

namespace dorv {

run_info runinfo;
thread_local ftp_info ftpinfo;

static std::atomic<bool> login_accepted{false};
static std::atomic<bool> stor_took_before{false};

void note_login_accepted() {
    login_accepted.store(true, std::memory_order_relaxed);
}

bool login_was_accepted() {
    return login_accepted.load(std::memory_order_relaxed);
}

void note_stor_took_before() {
    stor_took_before.store(true, std::memory_order_relaxed);
}

bool stor_took_before_seen() {
    return stor_took_before.load(std::memory_order_relaxed);
}

void ftpinfo_reset() {
    runinfo = run_info{};
    ftpinfo = ftp_info{};
    login_accepted.store(false, std::memory_order_relaxed);
    stor_took_before.store(false, std::memory_order_relaxed);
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
    // The record's own fields are main's options as they stand; the run
    // is shared, and nothing of what main's session, file or attempt knew.
    ftpinfo = main;
    // The connections are main's to close; this session opens its own.
    ftpinfo.ctrl_sock = connection{};
    ftpinfo.data_sock = connection{};
    ftpinfo.listen_sock = NO_SOCKET;
    ftpinfo.done = 0;
    ftpinfo.session = session_info{};
    ftpinfo.session.session_no = no;
    ftpinfo_begin_file();
}

void ftpinfo_begin_file() {
    ftpinfo.file = file_info{};
    ftpinfo_begin_attempt();
}

void ftpinfo_begin_attempt() {
    ftpinfo.attempt = attempt_info{};
}

} // namespace dorv
