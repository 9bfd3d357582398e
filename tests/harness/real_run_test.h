// The fixture of the tests that upload a local tree to a real server: the
// server, the local directory dorv runs in, and a run of dorv there.
#pragma once

#include "harness/run.h"
#include "harness/servers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorv::test {

template <typename Param>
class RealRunTest : public ::testing::TestWithParam<Param> {
  protected:
    real_server srv;
    std::string local; // dorv runs here
    run_result r;

    void TearDown() override {
        server_stop(srv);
        if (!local.empty()) remove_tree(local);
    }
    // Writes bytes to local/rel, making the directories on its way.
    void put_local_file(const std::string &rel, const std::string &bytes) {
        std::string p = local + "/" + rel;
        ASSERT_EQ(make_dirs(p.substr(0, p.rfind('/'))), 0);
        ASSERT_EQ(write_file(p, bytes), 0);
    }
    // Runs dorv with args to its end in local, with a tree's time allowed.
    void run_here(const std::vector<std::string> &args) {
        run_options o;
        o.cwd = local;
        o.limit_ms = 120000;
        ASSERT_EQ(run_dorv(args, r, o), 0);
        ASSERT_FALSE(r.timed_out) << describe(r);
    }
};

} // namespace dorv::test
