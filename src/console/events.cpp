#include "console/events.h"

#include "platform/platform.h"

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
