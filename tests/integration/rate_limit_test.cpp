// -l against a real server: the time a run takes at its rate, and how
// evenly the bytes arrive on the way.
#include "harness/run.h"
#include "harness/servers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace dorv::test {
namespace {

constexpr size_t MIB = 1048576;

// The server's copy's size every 50 ms while a run goes on.
struct sampler {
    std::vector<long long> sizes;
    std::atomic<bool> stop{false};
    std::thread t;

    void start(const std::vector<std::string> &paths) {
        t = std::thread([this, paths] {
            while (!stop) {
                long long total = 0;
                for (const auto &p : paths) {
                    struct stat st;
                    if (::stat(p.c_str(), &st) == 0) total += st.st_size;
                }
                sizes.push_back(total);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    void finish() {
        stop = true;
        if (t.joinable()) t.join();
    }
    // The most that arrived within any window of n samples.
    long long most_in(size_t n) const {
        long long most = 0;
        for (size_t i = n; i < sizes.size(); i++)
            most = std::max(most, sizes[i] - sizes[i - n]);
        return most;
    }
};

class RateLimit : public ::testing::TestWithParam<bool> {
  protected:
    real_server srv;
    std::string local;
    void SetUp() override {
        std::string why;
        if (server_usable(SERVER_PYFTPDLIB, why) == -1) GTEST_SKIP() << why;
        ASSERT_EQ(server_start(srv, SERVER_PYFTPDLIB), 0) << srv.error;
        local = make_temp_dir("dorv-local-");
        ASSERT_FALSE(local.empty());
    }
    void TearDown() override {
        server_stop(srv);
        if (!local.empty()) remove_tree(local);
    }
    void run(std::vector<std::string> more, const std::vector<std::string> &watch, run_result &r,
             sampler &s) {
        std::vector<std::string> a{"-u", srv.user, "-p", srv.pass, "-h", "127.0.0.1",
                                   "-w", "0",      "-r", "1",      "-o"};
        if (GetParam()) a.push_back("-t");
        a.insert(a.end(), more.begin(), more.end());
        run_options o;
        o.cwd = local;
        o.limit_ms = 30000;
        s.start(watch);
        ASSERT_EQ(run_dorv(a, r, o), 0);
        s.finish();
        ASSERT_FALSE(r.timed_out) << describe(r);
    }
};

// 8 MiB at 2 MiB/s: 4 s, within a tenth, and never much more than its
// share in any quarter of a second.
TEST_P(RateLimit, FileTakesItsTimeEvenly) {
    std::string bytes = random_bytes(8 * MIB, 5);
    ASSERT_EQ(write_file(local + "/f.bin", bytes), 0);
    run_result r;
    sampler s;
    ASSERT_NO_FATAL_FAILURE(
        run({"-l", "2M", "-i", "f.bin", "-d", "in"}, {server_path(srv, "in/f.bin")}, r, s));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_GT(r.seconds, 3.6) << describe(r);
    EXPECT_LT(r.seconds, 4.4) << describe(r);
    std::string got;
    EXPECT_EQ(read_file(server_path(srv, "in/f.bin"), got), 0);
    EXPECT_TRUE(got == bytes);
    // A quarter of a second's share is 512 KiB; the server's writes and
    // the sampling's own timing leave some room around it.
    EXPECT_LT(s.most_in(5), static_cast<long long>(900 * 1024)) << "burst above the rate";
    EXPECT_GT(s.most_in(5), static_cast<long long>(200 * 1024)) << "sampling saw nothing";
    std::printf("[ measured ] 8 MiB at -l 2M: %.3f s; most in 250 ms: %lld bytes\n", r.seconds,
                s.most_in(5));
}

// The limit is the whole run's: four files of 2 MiB over one session, or
// over four sessions side by side, take as long as one file of 8 MiB.
TEST_P(RateLimit, TreeSharesOneRate) {
    std::vector<std::string> watch;
    for (int k = 0; k < 4; k++) {
        std::string name = "t/f" + std::to_string(k) + ".bin";
        ASSERT_EQ(make_dirs(local + "/t"), 0);
        ASSERT_EQ(write_file(local + "/" + name, random_bytes(2 * MIB, 10 + k)), 0);
        watch.push_back(server_path(srv, "up/" + name));
    }
    const std::vector<std::string> ways[] = {{"-s"}, {"-j", "4"}};
    for (const auto &way : ways) {
        for (const auto &w : watch)
            ::unlink(w.c_str());
        std::vector<std::string> more = way;
        more.insert(more.end(), {"-l", "2048K", "-i", "t", "-d", "up"});
        run_result r;
        sampler s;
        ASSERT_NO_FATAL_FAILURE(run(more, watch, r, s));
        EXPECT_EQ(r.exit_code, 0) << way[0] << "\n" << describe(r);
        EXPECT_GT(r.seconds, 3.6) << way[0] << "\n" << describe(r);
        EXPECT_LT(r.seconds, 4.4) << way[0] << "\n" << describe(r);
        EXPECT_LT(s.most_in(5), static_cast<long long>(900 * 1024)) << way[0] << ": burst";
        for (int k = 0; k < 4; k++) {
            std::string got;
            EXPECT_EQ(read_file(watch[static_cast<size_t>(k)], got), 0);
            EXPECT_TRUE(got == random_bytes(2 * MIB, 10 + k)) << way[0] << " " << k;
        }
        std::printf("[ measured ] 4 x 2 MiB with %s at -l 2048K: %.3f s; most in 250 ms: %lld "
                    "bytes\n",
                    way[0].c_str(), r.seconds, s.most_in(5));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, RateLimit, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "active" : "passive");
                         });

} // namespace
} // namespace dorv::test
