// Leaving names out of a directory upload (-x), to pyftpdlib, with and
// without -s: what matches never reaches the server, a directory that
// matches is not walked, and everything else arrives as it is.
#include "harness/real_run_test.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace dorv::test {
namespace {

class Exclude : public RealRunTest<bool> {
  protected:
    const std::map<std::string, std::string> tree{
        {"a.txt", "top file"},
        {"x.tmp", "scratch at the top"},
        {".git/config", "[core]"},
        {".git/objects/ab", "object"},
        {"sub/b.txt", "below"},
        {"sub/y.tmp", "scratch below"},
        {"sub/deep/z.tmp", "scratch deeper"},
        {"sub/cache/keep.txt", "a cache below the top is not the top's cache"},
        {"cache/c.bin", "cached"},
        {"cache/more/d.bin", "cached deeper"},
    };

    void SetUp() override {
        ASSERT_EQ(server_start(srv, SERVER_PYFTPDLIB), 0) << srv.error;
        local = make_temp_dir("dorv-excl-");
        ASSERT_FALSE(local.empty());
        for (const auto &[rel, bytes] : tree)
            ASSERT_NO_FATAL_FAILURE(put_local_file("tree/" + rel, bytes));
    }
    void run(const std::vector<std::string> &extra) {
        std::vector<std::string> args{"-u",   srv.user, "-p", srv.pass, "-h", "127.0.0.1", "-i",
                                      "tree", "-d",     "up", "-w",     "0",  "-r",        "1"};
        if (GetParam()) args.push_back("-s");
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_NO_FATAL_FAILURE(run_here(args));
    }
    std::map<std::string, std::string> expect(const std::vector<std::string> &gone) {
        std::map<std::string, std::string> want;
        for (const auto &[rel, bytes] : tree) {
            bool out = false;
            for (const auto &g : gone)
                out = out || rel == g;
            if (!out) want["up/tree/" + rel] = bytes;
        }
        return want;
    }
};

TEST_P(Exclude, NamesAtEveryDepthAndOneSubtreeByPath) {
    ASSERT_NO_FATAL_FAILURE(run({"-D", "-x", ".git", "-x", "*.tmp", "-x", "cache/*"}));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(files_below(srv.root), expect({"x.tmp", ".git/config", ".git/objects/ab", "sub/y.tmp",
                                             "sub/deep/z.tmp", "cache/c.bin", "cache/more/d.bin"}));
    // A directory left out is not walked: nothing below it is even met.
    EXPECT_EQ(count_of(r.out, "Left out: tree/.git\n"), 1) << r.out;
    EXPECT_EQ(count_of(r.out, "Dir entry name: objects"), 0) << r.out;
    EXPECT_EQ(count_of(r.out, "Left out: tree/cache/more\n"), 1) << r.out;
    EXPECT_EQ(count_of(r.out, "Dir entry name: d.bin"), 0) << r.out;
    EXPECT_EQ(count_of(r.out, "Left out: "), 6) << r.out;
}

// With a '/' the pattern names a path below the top: the cache below sub
// goes, the one at the top stays.
TEST_P(Exclude, PathPatternMatchesOneSubtreeOnly) {
    ASSERT_NO_FATAL_FAILURE(run({"-x", "sub/cache"}));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(files_below(srv.root), expect({"sub/cache/keep.txt"}));
}

// Without -x every file arrives, hidden ones and scratch files included.
TEST_P(Exclude, NoPatternLeavesNothingOut) {
    ASSERT_NO_FATAL_FAILURE(run({}));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(files_below(srv.root), expect({}));
    EXPECT_EQ(count_of(r.out, "Left out: "), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, Exclude, ::testing::Bool(), [](const auto &info) {
    return info.param ? "OneSession" : "LoginPerFile";
});

} // namespace
} // namespace dorv::test
