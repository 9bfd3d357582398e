// What a run says it did, against real servers: the summary line that ends
// a directory upload, drawn from the record of each file's end, whichever
// way the files went (one session, sessions side by side).
#include "harness/run.h"
#include "harness/servers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

namespace dorv::test {

void PrintTo(server_kind kind, std::ostream *os);

namespace {

constexpr int NOBODY = 65534;

// The summary line's counts, without the time and rate that vary.
std::string summary_counts(const std::string &out) {
    std::string rest = out;
    if (!take_summary(rest)) return "no summary line in: " + out;
    std::string line = out.substr(rest.size());
    return line.substr(0, line.find(" in "));
}

using record_param = std::tuple<server_kind, const char *>;

class RunRecord : public ::testing::TestWithParam<record_param> {
  protected:
    real_server srv;
    std::string local;

    void SetUp() override {
        std::string why;
        if (server_usable(std::get<0>(GetParam()), why) == -1) GTEST_SKIP() << why;
        ASSERT_EQ(server_start(srv, std::get<0>(GetParam())), 0) << srv.error;
        local = make_temp_dir("dorv-record-");
        ASSERT_FALSE(local.empty());
        ASSERT_EQ(::chmod(local.c_str(), 0755), 0);
    }
    void TearDown() override {
        server_stop(srv);
        if (!local.empty()) remove_tree(local);
    }
    void run(std::vector<std::string> extra, run_result &r, int uid = -1) {
        std::vector<std::string> a{"-u",   srv.user, "-p", srv.pass, "-h", "127.0.0.1", "-i",
                                   "tree", "-d",     "in", "-w",     "0",  "-r",        "2"};
        std::string mode = std::get<1>(GetParam());
        if (mode == "j3") {
            a.insert(a.end(), {"-j", "3"});
        } else {
            a.push_back("-s");
        }
        a.insert(a.end(), extra.begin(), extra.end());
        run_options o;
        o.cwd = local;
        o.limit_ms = 90000;
        o.uid = uid;
        ASSERT_EQ(run_dorv(a, r, o), 0);
        ASSERT_FALSE(r.timed_out) << describe(r);
    }
};

// One file arrives, one the server refuses to store (a directory stands
// at its name), one cannot be read: the summary counts each where it
// belongs, and a second run that judges copies (-N) finds the first up to
// date and sends nothing.
TEST_P(RunRecord, SummaryCountsWhatBecameOfEachFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run dorv as another user";
    std::string a = random_bytes(3000, 1);
    ASSERT_EQ(make_dirs(local + "/tree"), 0);
    ASSERT_EQ(::chmod((local + "/tree").c_str(), 0755), 0);
    ASSERT_EQ(write_file(local + "/tree/a.bin", a), 0);
    ASSERT_EQ(write_file(local + "/tree/dir.bin", "refused"), 0);
    ASSERT_EQ(write_file(local + "/tree/locked.bin", "unreadable"), 0);
    ASSERT_EQ(::chmod((local + "/tree/a.bin").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((local + "/tree/dir.bin").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((local + "/tree/locked.bin").c_str(), 0), 0);
    // Last changed 15 h before its upload: where the copy carries the time
    // of its upload (vsftpd) it is then up to date in whatever zone the
    // server tells times, and the re-run needs no file stored to learn it.
    ASSERT_EQ(set_mtime(local + "/tree/a.bin", -15 * 3600), 0);
    ASSERT_EQ(server_put(srv, "in/tree/dir.bin/keep", "k"), 0);

    // With -N from the first run: where the server sets times (MFMT) the
    // copy then carries the local file's own, which the re-run looks for.
    run_result r;
    ASSERT_NO_FATAL_FAILURE(run({"-N"}, r, NOBODY));
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    std::string got;
    EXPECT_EQ(read_file(server_path(srv, "in/tree/a.bin"), got), 0);
    EXPECT_TRUE(got == a);
    EXPECT_EQ(summary_counts(r.out), "1 file sent (3000 bytes), 0 up to date, 2 failed, 0 deleted")
        << describe(r);

    ASSERT_NO_FATAL_FAILURE(run({"-N"}, r, NOBODY));
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(summary_counts(r.out), "0 files sent (0 bytes), 1 up to date, 2 failed, 0 deleted")
        << describe(r);

    // Quiet, the run says nothing at all on standard output.
    ASSERT_NO_FATAL_FAILURE(run({"-q"}, r, NOBODY));
    EXPECT_EQ(r.out, "");
}

std::string param_name(const ::testing::TestParamInfo<record_param> &i) {
    return std::string(server_name(std::get<0>(i.param))) + "_" + std::get<1>(i.param);
}

INSTANTIATE_TEST_SUITE_P(Servers, RunRecord,
                         ::testing::Combine(::testing::Values(SERVER_PYFTPDLIB, SERVER_VSFTPD),
                                            ::testing::Values("one", "j3")),
                         param_name);

} // namespace
} // namespace dorv::test
