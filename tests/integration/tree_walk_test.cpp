// Trees as they lie on users' disks, uploaded to pyftpdlib with and
// without -s: links back into the walk, deep paths, names that are only
// names on POSIX, and paths longer than the system takes.
#include "harness/real_run_test.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace dorv::test {
namespace {

// dorv runs in local; the tree is local/tree.
class TreeWalk : public RealRunTest<bool> {
  protected:
    void SetUp() override {
        ASSERT_EQ(server_start(srv, SERVER_PYFTPDLIB), 0) << srv.error;
        local = make_temp_dir("dorv-walk-");
        ASSERT_FALSE(local.empty());
    }
    void put(const std::string &rel, const std::string &bytes) {
        ASSERT_NO_FATAL_FAILURE(put_local_file(rel, bytes));
    }
    void link(const std::string &target, const std::string &rel) {
        ASSERT_EQ(::symlink(target.c_str(), (local + "/" + rel).c_str()), 0) << rel;
    }
    void run(const std::string &input, const std::string &target = "up") {
        std::vector<std::string> args{"-u",  srv.user, "-p",   srv.pass, "-h", "127.0.0.1", "-i",
                                      input, "-d",     target, "-w",     "0",  "-r",        "1"};
        if (GetParam()) args.push_back("-s");
        ASSERT_NO_FATAL_FAILURE(run_here(args));
    }
};

// --- links back into the walk ------------------------------------------------

struct loop_case {
    const char *name;
    std::vector<std::pair<const char *, const char *>> files; // below local
    std::vector<std::pair<const char *, const char *>> links; // target, link below local
    std::map<std::string, std::string> arrive;                // below the server's root
    std::vector<const char *> skipped;                        // named on stderr
};

const loop_case LOOPS[] = {
    {"parent",
     {{"tree/a", "A"}, {"tree/sub/b", "B"}},
     {{"..", "tree/sub/up"}},
     {{"up/tree/a", "A"}, {"up/tree/sub/b", "B"}},
     {"tree/sub/up"}},
    {"self", {{"tree/a", "A"}}, {{".", "tree/self"}}, {{"up/tree/a", "A"}}, {"tree/self"}},
    // x -> elsewhere -> back to x: two links, one cycle, each file once.
    {"two_link_cycle",
     {{"tree/x/f1", "1"}, {"elsewhere/f2", "2"}},
     {{"../../elsewhere", "tree/x/out"}, {"../tree/x", "elsewhere/back"}},
     {{"up/tree/x/f1", "1"}, {"up/tree/x/out/f2", "2"}},
     {"tree/x/out/back"}},
    // A link to a file, and one to a directory beside the walk's path, are
    // followed as any entry.
    {"followed",
     {{"tree/a", "A"}, {"tree/d/f", "F"}},
     {{"a", "tree/alias"}, {"d", "tree/also"}},
     {{"up/tree/a", "A"}, {"up/tree/alias", "A"}, {"up/tree/d/f", "F"}, {"up/tree/also/f", "F"}},
     {}},
};

class TreeLoops : public TreeWalk {};

TEST_P(TreeLoops, EachFileOnceAndTheLoopNamed) {
    for (const auto &c : LOOPS) {
        SCOPED_TRACE(c.name);
        remove_tree(local + "/tree");
        remove_tree(local + "/elsewhere");
        remove_tree(srv.root + "/up");
        for (const auto &[path, bytes] : c.files)
            ASSERT_NO_FATAL_FAILURE(put(path, bytes));
        for (const auto &[target, path] : c.links)
            ASSERT_NO_FATAL_FAILURE(link(target, path));
        ASSERT_NO_FATAL_FAILURE(run("tree"));
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        EXPECT_EQ(files_below(srv.root), c.arrive) << describe(r);
        EXPECT_EQ(count_of(r.out, "[Upload finished]\n"), static_cast<int>(c.arrive.size()));
        std::string want_err;
        for (const char *s : c.skipped)
            want_err += std::string("Skipped a link back to a directory being walked:") + s + "\n";
        EXPECT_EQ(r.err, want_err);
    }
}

// --- deep paths and names -----------------------------------------------------

TEST_P(TreeWalk, DeepestFileOf300CharactersArrives) {
    std::string rel = "tree";
    while (rel.size() < 280)
        rel += "/" + std::string(40, 'd');
    rel += "/" + std::string(300 - rel.size() - 1, 'f');
    ASSERT_EQ(rel.size(), 300u);
    ASSERT_NO_FATAL_FAILURE(put(rel, "deep"));
    ASSERT_NO_FATAL_FAILURE(put("tree/top", "top"));
    ASSERT_NO_FATAL_FAILURE(run("tree"));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(files_below(srv.root),
              (std::map<std::string, std::string>{{"up/" + rel, "deep"}, {"up/tree/top", "top"}}));
}

// On POSIX '\' and ':' are parts of names like any other character.
TEST_P(TreeWalk, BackslashAndColonAreOrdinaryCharacters) {
    const std::map<std::string, std::string> local_files{
        {"tree/win\\/a", "1"},  {"tree/win/b", "2"}, {"tree/colon:/c", "3"},
        {"tree/a\\b.txt", "4"}, {"tree/c:d", "5"},   {"tree/C:/e", "6"}};
    std::map<std::string, std::string> want;
    for (const auto &[path, bytes] : local_files) {
        ASSERT_NO_FATAL_FAILURE(put(path, bytes));
        want["up/" + path] = bytes;
    }
    ASSERT_NO_FATAL_FAILURE(run("tree"));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(files_below(srv.root), want) << describe(r);
}

// A single file named with a '\': the remote name is the whole name.
TEST_P(TreeWalk, SingleFileNameWithBackslashKeepsIt) {
    ASSERT_NO_FATAL_FAILURE(put("dir/re\\port.csv", "R"));
    ASSERT_NO_FATAL_FAILURE(run("dir/re\\port.csv"));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(files_below(srv.root),
              (std::map<std::string, std::string>{{"up/re\\port.csv", "R"}}));
}

INSTANTIATE_TEST_SUITE_P(Modes, TreeWalk, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? "session" : "default";
                         });
INSTANTIATE_TEST_SUITE_P(Modes, TreeLoops, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? "session" : "default";
                         });

// --- paths longer than a field held before ------------------------------------

// Paths of several hundred characters are held whole: -i names exactly
// the file it names (not the one its first 512 characters would name),
// and -d exactly the directory.
TEST(LongPaths, LongInputAndTargetAreHeldWhole) {
    real_server srv;
    ASSERT_EQ(server_start(srv, SERVER_PYFTPDLIB), 0) << srv.error;
    std::string local = make_temp_dir("dorv-long-");
    std::string dir = local;
    while (dir.size() < 440)
        dir += "/" + std::string(60, 'p');
    // Two files: b's path is a's first 512 characters.
    std::string name(511 - dir.size(), 'x');
    std::string a = dir + "/" + name + "-first", b = dir + "/" + name;
    ASSERT_EQ(b.size(), 512u);
    ASSERT_EQ(make_dirs(dir), 0);
    ASSERT_EQ(write_file(a, "first"), 0);
    ASSERT_EQ(write_file(b, "second"), 0);
    std::string target;
    while (target.size() < 600)
        target += std::string(70, 't') + "/";
    run_result r;
    ASSERT_EQ(run_dorv({"-u", srv.user, "-p", srv.pass, "-h", "127.0.0.1", "-i", a, "-d", target,
                        "-w", "0", "-r", "1"},
                       r),
              0);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    std::string got;
    EXPECT_EQ(read_file(srv.root + "/" + target + name + "-first", got), 0);
    EXPECT_EQ(got, "first");
    EXPECT_EQ(files_below(srv.root).size(), 1u);
    server_stop(srv);
    remove_tree(local);
}

// A path longer than the system takes is refused, never cut to one it takes.
TEST(LongPaths, TooLongInputOrTargetIsRefused) {
    std::string local = make_temp_dir("dorv-long-");
    ASSERT_EQ(write_file(local + "/f", "F"), 0);
    // "./" repeated still names local/f once its prefix is cut away.
    std::string input;
    while (input.size() < 5000)
        input += "./";
    input += "f";
    std::string target(5000, 't');
    struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-i", input, "-d", "up"}, "The local path is longer than 4095 characters\n"},
        {{"-i", "f", "-d", target}, "The target directory is longer than 4095 characters\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"-u", "u", "-p", "p", "-h", "127.0.0.1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_options o;
        o.cwd = local;
        run_result r;
        ASSERT_EQ(run_dorv(args, r, o), 0);
        EXPECT_EQ(r.exit_code, 1) << describe(r);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
    }
    remove_tree(local);
}

} // namespace
} // namespace dorv::test
