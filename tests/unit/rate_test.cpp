// The run's rate limit: kept over time, shared by every sender.
#include "net/rate.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace dorv {
namespace {

// Sends total bytes in the limit's pieces, as one session's sends would.
void send_as_limited(int64_t total) {
    int64_t piece = rate_piece();
    for (int64_t sent = 0; sent < total; sent += piece)
        rate_take(total - sent < piece ? total - sent : piece);
}

double seconds_since(uint64_t start_us) {
    return static_cast<double>(monotonic_us() - start_us) / 1e6;
}

TEST(Rate, NoLimitNeverWaits) {
    rate_set(0);
    EXPECT_EQ(rate_piece(), INT64_MAX);
    EXPECT_EQ(rate_bytes_in(1000), INT64_MAX);
    uint64_t start = monotonic_us();
    send_as_limited(int64_t{1} << 40);
    EXPECT_LT(seconds_since(start), 0.1);
}

TEST(Rate, PiecesAreAFewHundredthsOfASecond) {
    rate_set(2 * 1048576);
    EXPECT_EQ(rate_piece(), 2 * 1048576 / 50);
    EXPECT_EQ(rate_bytes_in(1500), 3 * 1048576);
    rate_set(10);
    EXPECT_EQ(rate_piece(), 1);
    rate_set(int64_t{1} << 40);
    EXPECT_EQ(rate_piece(), 1 << 20);
    rate_set(0);
}

// One sender, and four at once drawing from the same budget: either way
// 2 MiB at 1 MiB/s takes 2 s, and the senders' clocks never ran ahead.
TEST(Rate, OneBudgetForEverySender) {
    for (int senders : {1, 4}) {
        rate_set(1048576);
        uint64_t start = monotonic_us();
        std::vector<std::thread> threads;
        for (int k = 0; k < senders; k++)
            threads.emplace_back([senders] { send_as_limited(2 * 1048576 / senders); });
        for (auto &t : threads)
            t.join();
        double s = seconds_since(start);
        EXPECT_GT(s, 1.9) << senders << " senders";
        EXPECT_LT(s, 2.2) << senders << " senders";
    }
    rate_set(0);
}

// An idle moment earns no burst afterwards.
TEST(Rate, IdleTimeIsNotSavedUp) {
    rate_set(1048576);
    send_as_limited(100 * 1024);
    sleep_ms(500);
    uint64_t start = monotonic_us();
    send_as_limited(512 * 1024);
    double s = seconds_since(start);
    EXPECT_GT(s, 0.45);
    EXPECT_LT(s, 0.65);
    rate_set(0);
}

} // namespace
} // namespace dorv
