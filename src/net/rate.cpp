#include "net/rate.h"

#include "platform/platform.h"

#include <cstdint>
#include <mutex>

namespace dorv {

namespace {

// Sends may run this far ahead of the rate before they wait: the limit is
// kept within bursts of this length.
constexpr int64_t AHEAD_US = 20 * 1000;
// A piece is this fraction of a second's worth.
constexpr int64_t PIECES_PER_S = 50;
constexpr int64_t PIECE_MAX = 1 << 20;

// The run's budget, shared by every session's thread.
struct budget {
    std::mutex lock;
    int64_t rate = 0; // bytes per second, 0: no limit
    uint64_t due = 0; // monotonic time (us) by which the bytes counted so far may have gone
};

budget run_budget;

} // namespace

void rate_set(int64_t bytes_per_s) {
    std::lock_guard<std::mutex> hold(run_budget.lock);
    run_budget.rate = bytes_per_s > 0 ? bytes_per_s : 0;
    run_budget.due = 0;
}

int64_t rate_limit() {
    std::lock_guard<std::mutex> hold(run_budget.lock);
    return run_budget.rate;
}

int64_t rate_piece() {
    int64_t rate = rate_limit();
    if (rate == 0) return INT64_MAX;
    int64_t piece = rate / PIECES_PER_S;
    return piece < 1 ? 1 : piece > PIECE_MAX ? PIECE_MAX : piece;
}

int64_t rate_bytes_in(int64_t ms) {
    int64_t rate = rate_limit();
    if (rate == 0) return INT64_MAX;
    if (ms <= 0) return 0;
    // Rates beyond what this could overflow are no limit worth a wait.
    if (rate > INT64_MAX / ms) return INT64_MAX;
    return rate * ms / 1000;
}

void rate_take(int64_t n) {
    if (n <= 0) return;
    uint64_t wait_us = 0;
    {
        std::lock_guard<std::mutex> hold(run_budget.lock);
        if (run_budget.rate == 0) return;
        uint64_t now = monotonic_us();
        // Time not used is not saved up: an idle moment earns no burst.
        if (run_budget.due < now) run_budget.due = now;
        long double us =
            static_cast<long double>(n) * 1000000.0L / static_cast<long double>(run_budget.rate);
        run_budget.due += us > 1e15L ? static_cast<uint64_t>(1e15) : static_cast<uint64_t>(us);
        if (run_budget.due > now + AHEAD_US) wait_us = run_budget.due - now - AHEAD_US;
    }
    // Each sender sleeps its own share of the wait, outside the lock.
    if (wait_us > UINT32_MAX / 2) wait_us = UINT32_MAX / 2;
    if (wait_us > 0) sleep_ms(static_cast<uint32_t>((wait_us + 999) / 1000));
}

} // namespace dorv
