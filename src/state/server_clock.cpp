/*
 * Holds two findings for the whole process, each a number with its own flag; the first value set
 * stays until both are forgotten together.
 */
#include "state/server_clock.h"

#include <mutex>

namespace dorv {

namespace {
struct clock_finding {
    std::mutex lock;
    bool known = false;
    int64_t offset_ms = 0;
    bool list_known = false;
    int64_t list_delta_ms = 0;
};
clock_finding run_clock;
} // namespace

void server_clock_forget() {
    std::lock_guard<std::mutex> hold(run_clock.lock);
    run_clock.known = false;
    run_clock.offset_ms = 0;
    run_clock.list_known = false;
    run_clock.list_delta_ms = 0;
}

bool server_clock_known(int64_t *offset_ms) {
    std::lock_guard<std::mutex> hold(run_clock.lock);
    // While nothing is known, the caller's variable is left untouched, so only a true return makes
    // it meaningful.
    if (run_clock.known) *offset_ms = run_clock.offset_ms;
    return run_clock.known;
}

bool server_clock_set(int64_t offset_ms) {
    std::lock_guard<std::mutex> hold(run_clock.lock);
    // Test and write share one hold of the lock: after 5000 is set, a racing 7000 gets false and
    // 5000 stays.
    if (run_clock.known) return false;
    run_clock.known = true;
    run_clock.offset_ms = offset_ms;
    return true;
}

bool server_list_delta_known(int64_t *delta_ms) {
    std::lock_guard<std::mutex> hold(run_clock.lock);
    // Zero is a valid delta, hence the separate flag.
    if (run_clock.list_known) *delta_ms = run_clock.list_delta_ms;
    return run_clock.list_known;
}

bool server_list_delta_set(int64_t delta_ms) {
    std::lock_guard<std::mutex> hold(run_clock.lock);
    if (run_clock.list_known) return false;
    run_clock.list_known = true;
    run_clock.list_delta_ms = delta_ms;
    return true;
}

} // namespace dorv
