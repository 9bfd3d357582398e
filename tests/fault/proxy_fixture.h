// The fault proxy in front of a real pyftpdlib, and an upload of one
// file through it with a list of cuts: the checks every such run must pass.
#pragma once

#include "fault/proxy.h"
#include "harness/run.h"
#include "harness/servers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace dorv::test {

constexpr int64_t MiB = 1024 * 1024;

inline std::string sha256_of(const std::string &path) {
    std::string cmd = "sha256sum '" + path + "'";
    FILE *p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return "";
    char buf[128] = "";
    if (std::fgets(buf, sizeof buf, p) == nullptr) buf[0] = '\0';
    ::pclose(p);
    return std::string(buf).substr(0, 64);
}

// The offsets of every "---->REST n" in a -D trace, in order.
inline std::vector<int64_t> traced_rests(const std::string &trace) {
    std::vector<int64_t> v;
    for (size_t at = trace.find("---->REST "); at != std::string::npos;
         at = trace.find("---->REST ", at + 1))
        v.push_back(std::strtoll(trace.c_str() + at + 10, nullptr, 10));
    return v;
}

struct proxy_fixture : ::testing::Test {
    fault::proxy proxy;
    fault::upstream_server server;
    std::string work;

    void SetUp() override {
        work = make_temp_dir("dorv-fault-");
        ASSERT_FALSE(work.empty());
        ASSERT_EQ(make_dirs(work + "/root/up"), 0);
        ASSERT_EQ(
            fault::upstream_start(server, "127.0.0.2", 2121, work + "/root", work + "/server.log"),
            0)
            << "pyftpdlib did not start on 127.0.0.2:2121";
    }
    void TearDown() override {
        fault::proxy_stop(proxy);
        fault::upstream_stop(server);
        if (!HasFailure()) remove_tree(work);
    }

    // Uploads a file of size bytes through the proxy with the given cuts;
    // checks the bytes and the restart points, returns the run.
    void upload_with_cuts(int64_t size, const std::vector<int64_t> &cuts, run_result &run) {
        std::string local = work + "/data.bin";
        ASSERT_EQ(write_file(local, random_bytes(static_cast<size_t>(size), 5)), 0);
        // Older than any partial copy the cuts leave, as a file being
        // uploaded normally is: the copies' times let the restarts happen.
        timespec t[2];
        t[0].tv_sec = t[1].tv_sec = std::time(nullptr) - 3600;
        t[0].tv_nsec = t[1].tv_nsec = 0;
        ASSERT_EQ(::utimensat(AT_FDCWD, local.c_str(), t, 0), 0);
        std::string remote = work + "/root/up/data.bin";
        fault::proxy_config cfg;
        cfg.cuts = cuts;
        cfg.watch_file = remote;
        ASSERT_EQ(fault::proxy_start(proxy, cfg), 0) << proxy.error;

        run_options opt;
        opt.cwd = work;
        opt.limit_ms = 240000;
        ASSERT_EQ(run_dorv({"-u", server.user, "-p", server.pass, "-h", "127.0.0.1", "-i", local,
                            "-d", "up", "-w", "0", "-D"},
                           run, opt),
                  0);
        fault::proxy_stop(proxy);
        EXPECT_FALSE(run.timed_out);
        ASSERT_EQ(run.exit_code, 0) << run.err << "\n" << run.out.substr(0, 4000);

        // Every cut was made and survived, then one attempt went through.
        ASSERT_EQ(proxy.data_connections, static_cast<int>(cuts.size()) + 1);
        std::vector<const fault::session_record *> data_sessions;
        for (const auto &s : proxy.sessions)
            if (s.start >= 0) data_sessions.push_back(&s);
        ASSERT_EQ(data_sessions.size(), cuts.size() + 1);
        for (size_t i = 0; i < cuts.size(); i++)
            EXPECT_TRUE(data_sessions[i]->cut) << "attempt " << i + 1 << " was not cut";
        EXPECT_FALSE(data_sessions.back()->cut);

        // Each attempt after a cut restarts where the server's copy ended:
        // SIZE reports the bytes on disk, REST asks for exactly that, and
        // the data connection starts there.
        std::vector<int64_t> rests;
        for (size_t i = 1; i < data_sessions.size(); i++) {
            const fault::session_record &s = *data_sessions[i];
            SCOPED_TRACE("attempt " + std::to_string(i + 1));
            EXPECT_EQ(s.size_reply, s.disk_at_size);
            EXPECT_GT(s.size_reply, 0);
            EXPECT_EQ(s.rest, s.size_reply);
            EXPECT_EQ(s.disk_at_rest, s.size_reply);
            EXPECT_EQ(s.start, s.size_reply);
            // Nothing of what reached the server before the cut is lost.
            const fault::session_record &before = *data_sessions[i - 1];
            EXPECT_EQ(s.size_reply, before.start + before.forwarded);
            rests.push_back(s.rest);
        }
        // The trace shows the same restart points: per attempt the login's
        // probe (REST 100, REST 0), then, after the first, REST <size>.
        std::vector<int64_t> want;
        for (size_t i = 0; i < data_sessions.size(); i++) {
            want.push_back(100);
            want.push_back(0);
            if (i == 0) continue;
            want.push_back(rests[i - 1]);
        }
        // The first attempt's SIZE is refused (no copy yet): REST 0.
        want.insert(want.begin() + 2, 0);
        EXPECT_EQ(traced_rests(run.out), want);

        EXPECT_EQ(sha256_of(remote), sha256_of(local));
        std::string got;
        ASSERT_EQ(read_file(remote, got), 0);
        EXPECT_EQ(static_cast<int64_t>(got.size()), size);

        int64_t resent = 0;
        for (const auto *s : data_sessions)
            resent += s->forwarded;
        std::printf("[ figures ] %zu cuts injected and survived, %lld bytes lost, %lld bytes "
                    "carried for a %lld-byte file, %.1f s\n",
                    cuts.size(), static_cast<long long>(size - static_cast<int64_t>(got.size())),
                    static_cast<long long>(resent), static_cast<long long>(size), run.seconds);
    }
};

} // namespace dorv::test
