// The publishing options with one session (-s) and with four side by side
// (-j 4), to pyftpdlib and vsftpd: over four sessions each does what it
// does over one, and the bytes that arrive are the local ones.
#include "harness/real_run_test.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace dorv::test {
namespace {

// Modification times (ns) of every file below root: a file the server
// wrote again has a new one.
std::map<std::string, long long> times_below(const std::string &root) {
    std::map<std::string, long long> out;
    for (const auto &[rel, bytes] : files_below(root)) {
        struct stat st;
        if (::stat((root + "/" + rel).c_str(), &st) == 0)
            out[rel] = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    }
    return out;
}

using mode_param = std::tuple<server_kind, bool>; // the server, and -j 4 (else -s)

class PublishModes : public RealRunTest<mode_param> {
  protected:
    std::map<std::string, std::string> tree; // by path below the local directory

    void SetUp() override {
        std::string why;
        if (server_usable(std::get<0>(GetParam()), why) == -1) GTEST_SKIP() << why;
        ASSERT_EQ(server_start(srv, std::get<0>(GetParam())), 0) << srv.error;
        local = make_temp_dir("dorv-pubj-");
        ASSERT_FALSE(local.empty());
        // Thirteen files in three directories, each its own bytes.
        for (int i = 1; i <= 4; i++)
            for (const char *where : {"tree/f", "tree/a/g", "tree/a/b/h"}) {
                std::string rel = where + std::to_string(i);
                tree[rel] = random_bytes(100 * i + rel.size(), static_cast<unsigned>(i));
            }
        // A name met again deeper down: its temporary name is the same too.
        tree["tree/a/b/f1"] = "the same name one level down";
        for (const auto &[rel, bytes] : tree)
            ASSERT_NO_FATAL_FAILURE(put_local(rel, bytes));
    }
    void TearDown() override {
        server_stop(srv);
        if (!local.empty() && !HasFailure()) remove_tree(local);
    }
    void put_local(const std::string &rel, const std::string &bytes) {
        ASSERT_NO_FATAL_FAILURE(put_local_file(rel, bytes));
        std::string p = local + "/" + rel;
        // An hour old: older than any copy the server writes.
        ASSERT_EQ(set_mtime(p, -3600), 0);
    }
    void run(const std::vector<std::string> &extra) {
        std::vector<std::string> args{"-D", "-u",        srv.user, "-p",   srv.pass,
                                      "-h", "127.0.0.1", "-i",     "tree", "-d",
                                      "up", "-w",        "0",      "-r",   "1"};
        if (std::get<1>(GetParam())) {
            args.insert(args.end(), {"-j", "4"});
        } else {
            args.push_back("-s");
        }
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_NO_FATAL_FAILURE(run_here(args));
    }
    std::string remote() { return server_path(srv, "up"); }
};

// A first run sends all; an unchanged re-run stores nothing (but what
// tells the server's zone) and writes no other server file; a grown file
// and a new one are sent.
TEST_P(PublishModes, NewerOnly) {
    ASSERT_NO_FATAL_FAILURE(run({"-N"}));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(files_below(remote()), tree);
    EXPECT_EQ(stored_names(r.out).size(), tree.size()) << r.out;

    // Where copies carry the time of their upload (vsftpd: no MFMT),
    // nothing tells the server's zone before a file is stored: each
    // session's first file whose time some zone would judge otherwise goes
    // again, and its copy tells the zone for the rest of the run.
    bool by_upload_time = std::get<0>(GetParam()) == SERVER_VSFTPD;
    size_t tellers = by_upload_time ? (std::get<1>(GetParam()) ? 4 : 1) : 0;
    auto before = times_below(remote());
    ASSERT_NO_FATAL_FAILURE(run({"-N"}));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_LE(stored_names(r.out).size(), tellers) << r.out;
    if (by_upload_time) {
        EXPECT_GE(stored_names(r.out).size(), 1u) << r.out;
    }
    auto after = times_below(remote());
    size_t rewritten = 0;
    for (const auto &[rel, t] : before)
        rewritten += after[rel] != t;
    EXPECT_EQ(rewritten, stored_names(r.out).size());
    EXPECT_EQ(files_below(remote()), tree);
    // One listing a directory serves every session: the run keeps it, and
    // a session wanting it while another lists it waits for that one.
    EXPECT_EQ(count_of(r.out, "---->MLSD"), std::get<0>(GetParam()) == SERVER_PYFTPDLIB ? 3 : 0)
        << r.out;

    tree["tree/a/g2"] += "grown";
    tree["tree/a/b/new"] = "a new file";
    for (const char *rel : {"tree/a/g2", "tree/a/b/new"})
        ASSERT_NO_FATAL_FAILURE(put_local(rel, tree[rel]));
    ASSERT_NO_FATAL_FAILURE(run({"-N"}));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    std::vector<std::string> sent = stored_names(r.out);
    for (const char *name : {"g2", "new"})
        EXPECT_EQ(std::count(sent.begin(), sent.end(), name), 1) << name << r.out;
    EXPECT_LE(sent.size(), 2 + tellers) << r.out;
    EXPECT_EQ(files_below(remote()), tree);
}

// A first run lists only the first directory it meets (which is not there
// yet; sessions side by side may meet two before one is made): every other
// one it made itself, or lies below one it made, and holds no copy but the
// run's own. A later run lists every directory it
// did not make: a new one below those that are there is made, and what
// lies beside it and above it is judged from its listing as before.
TEST_P(PublishModes, NewerOnlyListsOnlyWhatTheRunDidNotMake) {
    bool mlsd = std::get<0>(GetParam()) == SERVER_PYFTPDLIB;
    const char *listing = mlsd ? "---->MLSD" : "---->LIST";
    ASSERT_NO_FATAL_FAILURE(run({"-N"}));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(files_below(remote()), tree);
    EXPECT_EQ(stored_names(r.out).size(), tree.size()) << r.out;
    // Sessions side by side may meet a second directory before any of them
    // has made the first; the third is always made by then.
    int listed = count_of(r.out, listing);
    EXPECT_GE(listed, 1) << r.out;
    EXPECT_LE(listed, std::get<1>(GetParam()) ? 2 : 1) << r.out;
    EXPECT_GT(count_of(r.out, "this run made its directory\n"), 0) << r.out;

    tree["tree/a/c/new"] = "a new file in a new directory";
    ASSERT_NO_FATAL_FAILURE(put_local("tree/a/c/new", tree["tree/a/c/new"]));
    size_t tellers = mlsd ? 0 : (std::get<1>(GetParam()) ? 4 : 1);
    auto before = times_below(remote());
    ASSERT_NO_FATAL_FAILURE(run({"-N"}));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(files_below(remote()), tree);
    std::vector<std::string> sent = stored_names(r.out);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "new"), 1) << r.out;
    EXPECT_LE(sent.size(), 1 + tellers) << r.out;
    auto after = times_below(remote());
    size_t rewritten = 0;
    for (const auto &[rel, t] : before)
        rewritten += after[rel] != t;
    EXPECT_EQ(rewritten + 1, sent.size()) << r.out;
    // The three directories that were there, and the new one, found missing.
    EXPECT_EQ(count_of(r.out, listing), 4) << r.out;
}

// Every file is stored under its temporary name and arrives under its
// final one, a second run replacing the first run's copies; no temporary
// name is left over.
TEST_P(PublishModes, TemporaryNames) {
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass ? "over the first run's copies" : "into an empty directory");
        if (pass)
            for (const char *rel : {"tree/f1", "tree/a/g3", "tree/a/b/h4"}) {
                tree[rel] = random_bytes(tree[rel].size() + 7, 99);
                ASSERT_NO_FATAL_FAILURE(put_local(rel, tree[rel]));
            }
        ASSERT_NO_FATAL_FAILURE(run({"-T"}));
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        EXPECT_EQ(files_below(remote()), tree);
        std::vector<std::string> temps;
        for (const auto &[rel, bytes] : tree)
            temps.push_back("." + rel.substr(rel.rfind('/') + 1) + ".dorv-part");
        std::sort(temps.begin(), temps.end());
        EXPECT_EQ(stored_names(r.out), temps) << r.out;
        EXPECT_EQ(count_of(r.out, "---->RNTO "), static_cast<int>(tree.size())) << r.out;
    }
}

// The server refuses one file (a directory holds its name there): the
// others arrive and are gone here, the refused one stays with a line
// saying so, every directory stays, and the run ends with 1.
TEST_P(PublishModes, Move) {
    ASSERT_EQ(server_put(srv, "up/tree/a/g3/x", "in the way"), 0);
    ASSERT_NO_FATAL_FAILURE(run({"-M"}));
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(tree_listing(local),
              (std::set<std::string>{"d tree", "d tree/a", "d tree/a/b",
                                     "f tree/a/g3 " + std::to_string(tree["tree/a/g3"].size())}));
    auto sent = tree;
    sent.erase("tree/a/g3");
    sent["tree/a/g3/x"] = "in the way";
    EXPECT_EQ(files_below(remote()), sent);
    EXPECT_EQ(count_of(r.out, "Kept tree/a/g3: not uploaded\n"), 1) << r.out;
    EXPECT_EQ(count_of(r.out, "Kept "), 1) << r.out;
}

// All three together, as a nightly job runs them: every file arrives
// whole under its final name, with nothing temporary left, and is gone
// here.
TEST_P(PublishModes, NewerOnlyTemporaryNamesAndMoveTogether) {
    ASSERT_NO_FATAL_FAILURE(run({"-N", "-T", "-M"}));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(files_below(remote()), tree);
    EXPECT_EQ(count_of(r.out, "---->RNTO "), static_cast<int>(tree.size())) << r.out;
    EXPECT_EQ(tree_listing(local), (std::set<std::string>{"d tree", "d tree/a", "d tree/a/b"}));
}

// Names left out by pattern, at every depth and as one subtree by path,
// never reach the server; the rest arrives as it is.
TEST_P(PublishModes, Exclude) {
    const std::map<std::string, std::string> extra{{"tree/x.tmp", "scratch"},
                                                   {"tree/a/b/y.tmp", "scratch below"},
                                                   {"tree/.git/config", "[core]"},
                                                   {"tree/c/b/keep", "not the b below a"}};
    for (const auto &[rel, bytes] : extra)
        ASSERT_NO_FATAL_FAILURE(put_local(rel, bytes));
    ASSERT_NO_FATAL_FAILURE(run({"-x", ".git", "-x", "*.tmp", "-x", "a/b"}));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    auto want = tree;
    std::erase_if(want, [](const auto &e) { return e.first.rfind("tree/a/b/", 0) == 0; });
    want["tree/c/b/keep"] = extra.at("tree/c/b/keep");
    EXPECT_EQ(files_below(remote()), want);
    EXPECT_EQ(count_of(r.out, "Left out: "), 3) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Servers, PublishModes,
                         ::testing::Combine(::testing::Values(SERVER_PYFTPDLIB, SERVER_VSFTPD),
                                            ::testing::Bool()),
                         [](const auto &info) {
                             return std::string(server_name(std::get<0>(info.param))) +
                                    (std::get<1>(info.param) ? "_FourSessions" : "_OneSession");
                         });

} // namespace
} // namespace dorv::test
