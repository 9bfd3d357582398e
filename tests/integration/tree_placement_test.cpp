// Trees uploaded to real servers with and without -s: one session must put
// every file exactly where a login per file puts it, on pyftpdlib, on
// vsftpd both chrooted and not, and on inetutils ftpd, whatever way the tree
// is named.
#include "harness/run.h"
#include "harness/servers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace dorv::test {
namespace {

// The server set-ups a tree must land the same on.
enum setup { PYFTPDLIB, VSFTPD_CHROOT, VSFTPD_OPEN, INETUTILS };
const char *setup_name(setup s) {
    return s == PYFTPDLIB       ? "pyftpdlib"
           : s == VSFTPD_CHROOT ? "vsftpd_chroot"
           : s == VSFTPD_OPEN   ? "vsftpd_open"
                                : "inetutils";
}

struct tree_case {
    const char *name;
    std::vector<std::pair<const char *, size_t>> files; // below the tree, with sizes
    std::vector<const char *> empty_dirs;               // below the tree
    const char *cwd;                                    // dorv runs here (below the local dir)
    const char *input;  // -i; "@" stands for the tree's absolute path
    bool remote_exists; // the remote directories are there before the run
};
void PrintTo(const tree_case &c, std::ostream *os) {
    *os << c.name;
}

const tree_case CASES[] = {
    {"nested",
     {{"a.txt", 10}, {"sub/b.bin", 4097}, {"sub/deeper/c.bin", 1}},
     {},
     "",
     "tree",
     false},
    // Directories without files leave nothing on the server.
    {"empty_dirs",
     {{"x", 5}, {"sub/y", 0}},
     {"empty", "sub/empty", "sub/e2/e3"},
     "",
     "tree",
     false},
    {"dot_names",
     {{".hidden", 3}, {".dot/f", 7}, {"a..b", 2}, {"..x/y", 1}},
     {},
     "",
     "tree",
     false},
    {"slash", {{"a", 100}, {"s/b", 200}}, {}, "", "tree/", false},
    {"parent", {{"a", 100}, {"s/b", 200}}, {}, "w", "../tree", false},
    {"absolute", {{"a", 100}, {"s/b", 200}}, {}, "", "@", false},
    // The way back to where the login stands matters when the target is
    // relative and need not be created: unchrooted, "/" is somewhere else.
    {"existing_relative", {{"a", 1}, {"s/b", 2}, {"s/t/c", 3}, {"d", 4}}, {}, "", "tree", true},
};

using param = std::tuple<setup, tree_case, bool>;

class TreePlacement : public ::testing::TestWithParam<param> {
  protected:
    real_server srv;
    std::string local;

    void TearDown() override {
        server_stop(srv);
        if (!local.empty()) remove_tree(local);
    }

    // A directory below the server's root, owned like the root so the
    // login may write into it.
    void remote_dir(const std::string &rel) {
        struct stat st;
        ASSERT_EQ(::stat(srv.root.c_str(), &st), 0);
        for (size_t at = rel.find('/'); at != std::string::npos; at = rel.find('/', at + 1)) {
            std::string p = server_path(srv, rel.substr(0, at));
            ASSERT_EQ(make_dirs(p), 0);
            ASSERT_EQ(::chown(p.c_str(), st.st_uid, st.st_gid), 0);
        }
    }
};

// The local tree's path as the remote directory repeats it: without "."
// and ".." components and without a leading '/'.
std::string remote_part(const std::string &input) {
    std::string out;
    size_t at = 0;
    while (at <= input.size()) {
        size_t end = input.find('/', at);
        if (end == std::string::npos) end = input.size();
        std::string part = input.substr(at, end - at);
        if (!part.empty() && part != "." && part != "..") out += part + "/";
        at = end + 1;
    }
    return out;
}

TEST_P(TreePlacement, SameFilesAtSamePaths) {
    auto [where, c, session] = GetParam();
    server_kind kind = where == PYFTPDLIB   ? SERVER_PYFTPDLIB
                       : where == INETUTILS ? SERVER_INETUTILS
                                            : SERVER_VSFTPD;
    std::string why;
    if (server_usable(kind, why) == -1) GTEST_SKIP() << why;
    server_options so;
    so.chroot = where != VSFTPD_OPEN;
    ASSERT_EQ(server_start(srv, kind, so), 0) << srv.error;
    local = make_temp_dir("dorv-place-");
    ASSERT_FALSE(local.empty());

    std::string tree = local + "/tree/";
    for (const auto &[path, size] : c.files) {
        std::string p = tree + path;
        ASSERT_EQ(make_dirs(p.substr(0, p.rfind('/'))), 0);
        ASSERT_EQ(write_file(p, random_bytes(size, static_cast<unsigned>(size) + 3)), 0);
    }
    for (const char *d : c.empty_dirs)
        ASSERT_EQ(make_dirs(tree + d), 0);
    ASSERT_EQ(make_dirs(local + "/" + c.cwd), 0);
    std::string input = std::string(c.input) == "@" ? local + "/tree" : c.input;

    // A relative target is made where the login stands: unchrooted, that
    // is the login's home, not the machine's root.
    std::string target = "up";
    std::string under = "up/" + remote_part(input); // below the server's root
    std::set<std::string> want;
    for (const auto &[path, size] : c.files) {
        std::string rel = under + path;
        want.insert("f " + rel + " " + std::to_string(size));
        for (size_t at = rel.find('/'); at != std::string::npos; at = rel.find('/', at + 1))
            want.insert("d " + rel.substr(0, at));
        if (c.remote_exists) {
            ASSERT_NO_FATAL_FAILURE(remote_dir(rel));
        }
    }

    std::vector<std::string> args{"-u",  srv.user, "-p",   srv.pass, "-h", "127.0.0.1", "-i",
                                  input, "-d",     target, "-w",     "0",  "-r",        "1"};
    if (session) args.push_back("-s");
    run_options o;
    o.cwd = local + "/" + c.cwd;
    o.limit_ms = 120000;
    run_result r;
    ASSERT_EQ(run_dorv(args, r, o), 0);
    ASSERT_FALSE(r.timed_out) << describe(r);

    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(count_of(r.out, "[Upload finished]\n"), static_cast<int>(c.files.size()))
        << describe(r);
    EXPECT_EQ(tree_listing(srv.root), want) << describe(r);
    for (const auto &[path, size] : c.files) {
        std::string got;
        EXPECT_EQ(read_file(server_path(srv, under + path), got), 0) << path;
        EXPECT_TRUE(got == random_bytes(size, static_cast<unsigned>(size) + 3))
            << path << " differs on the server";
    }
}

INSTANTIATE_TEST_SUITE_P(Trees, TreePlacement,
                         ::testing::Combine(::testing::Values(PYFTPDLIB, VSFTPD_CHROOT, VSFTPD_OPEN,
                                                              INETUTILS),
                                            ::testing::ValuesIn(CASES), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<param> &i) {
                             return std::string(setup_name(std::get<0>(i.param))) + "_" +
                                    std::get<1>(i.param).name +
                                    (std::get<2>(i.param) ? "_session" : "_default");
                         });

} // namespace
} // namespace dorv::test
