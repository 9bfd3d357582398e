// The fixture of the single-file conversation tests: one local file, the
// scripted server, and a run of dorv against it.
#pragma once

#include "harness/run.h"
#include "harness/script_server.h"
#include "harness/servers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorv::test {

class ScriptFileTest : public ::testing::Test {
  protected:
    script_server srv;
    std::string dir;
    std::string path; // the local file, named f.bin
    std::string data; // its bytes
    run_result r;

    // A temporary directory holding f.bin of n random bytes made from seed.
    void make_file(const char *prefix, size_t n, unsigned seed) {
        dir = make_temp_dir(prefix);
        ASSERT_FALSE(dir.empty());
        path = dir + "/f.bin";
        rewrite_file(n, seed);
    }
    void rewrite_file(size_t n, unsigned seed) {
        data = random_bytes(n, seed);
        ASSERT_EQ(write_file(path, data), 0);
    }
    void TearDown() override {
        script_stop(srv);
        remove_tree(dir);
    }
    // Starts the server, runs dorv with args to its end and stops the
    // server, so that the transcript is whole.
    void run_args(const std::vector<std::string> &args) {
        ASSERT_EQ(script_start(srv), 0) << srv.error;
        ASSERT_EQ(run_dorv(args, r), 0);
        script_stop(srv);
        ASSERT_FALSE(r.timed_out) << describe(r, srv);
    }
    const std::vector<std::string> &transcript(size_t conn = 0) {
        static const std::vector<std::string> none;
        return conn < srv.conns.size() ? srv.conns[conn].lines : none;
    }
};

} // namespace dorv::test
