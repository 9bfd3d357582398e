#include "console/events.h"
#include "console/screen.h"

#include "platform/platform.h"
#include "state/ftpinfo.h"

#include <cstdio>
#include <mutex>

namespace dorv {

const char *outcome_name(file_outcome o) {
    switch (o) {
    case OUTCOME_SENT:
        return "sent";
    case OUTCOME_UP_TO_DATE:
        return "up to date";
    case OUTCOME_REFUSED:
        return "refused";
    case OUTCOME_FAILED:
        return "failed";
    case OUTCOME_KEPT:
        return "kept";
    case OUTCOME_RENAMED:
        return "renamed";
    case OUTCOME_DELETED:
        return "deleted";
    }
    return "failed";
}

static std::mutex events_lock;
static run_totals totals;         // the lock's
static uint64_t run_start_us = 0; // the lock's
static int log_fd = -1;           // the run's log, -1 without one; the lock's
static bool log_failed = false;   // a line could not be written (said once); the lock's
static bool log_ended = false;    // the end line was written; the lock's

// One line to the log, whole in one write, under the lock. A log that
// cannot take a line is said once on standard error; the run goes on.
static void log_put(const std::string &line) {
    if (log_fd == -1 || log_ended) return;
    if (append_write(log_fd, line.data(), line.size()) == 0 || log_failed) return;
    log_failed = true;
    std::fprintf(stderr, "Cannot write to the log: %s\n", file_error_text());
}

int log_open(const char *path) {
    int fd = file_open_append(path);
    if (fd == -1) return -1;
    std::lock_guard<std::mutex> hold(events_lock);
    if (log_fd != -1) file_close(log_fd);
    log_fd = fd;
    log_failed = false;
    log_ended = false;
    return 0;
}

void run_end(int status) {
    std::lock_guard<std::mutex> hold(events_lock);
    if (log_fd == -1 || log_ended) return;
    double seconds = static_cast<double>(monotonic_us() - run_start_us) / 1e6;
    log_put(log_end_line(totals, seconds, exit_status_shown(status), wall_clock_ms()));
    log_ended = true;
    file_close(log_fd);
    log_fd = -1;
}

void run_begin() {
    std::lock_guard<std::mutex> hold(events_lock);
    totals = run_totals{};
    run_start_us = monotonic_us();
}

void record_file(const file_event &e) {
    std::lock_guard<std::mutex> hold(events_lock);
    totals.files++;
    totals.bytes += e.bytes_sent;
    switch (e.outcome) {
    case OUTCOME_SENT:
    case OUTCOME_KEPT:
    case OUTCOME_RENAMED:
        totals.sent++;
        totals.sent_bytes += e.bytes_sent;
        break;
    case OUTCOME_UP_TO_DATE:
        totals.up_to_date++;
        break;
    case OUTCOME_REFUSED:
        totals.refused++;
        totals.failed++;
        break;
    case OUTCOME_FAILED:
        totals.failed++;
        break;
    case OUTCOME_DELETED:
        totals.deleted++;
        break;
    }
    if (log_fd != -1) log_put(log_file_line(e, wall_clock_ms()));
    if (e.outcome != OUTCOME_DELETED) screen_file_done(ftpinfo.session.session_no, e.size);
}

run_totals run_totals_now() {
    std::lock_guard<std::mutex> hold(events_lock);
    return totals;
}

double run_seconds() {
    uint64_t start;
    {
        std::lock_guard<std::mutex> hold(events_lock);
        start = run_start_us;
    }
    return static_cast<double>(monotonic_us() - start) / 1e6;
}

std::string summary_line(const run_totals &t, double seconds) {
    // The rate in the unit of the per-file lines: bytes per millisecond.
    double ms = seconds * 1000.0;
    if (ms <= 0) ms = 1.0;
    char line[256];
    std::snprintf(line, sizeof line,
                  "%lld %s sent (%lld bytes), %lld up to date, %lld failed, %lld deleted in "
                  "%.2f s, %.2f kByte/s\n",
                  static_cast<long long>(t.sent), t.sent == 1 ? "file" : "files",
                  static_cast<long long>(t.sent_bytes), static_cast<long long>(t.up_to_date),
                  static_cast<long long>(t.failed), static_cast<long long>(t.deleted), seconds,
                  static_cast<double>(t.bytes) / ms);
    return line;
}

} // namespace dorv
