// The built dorv against real FTP servers (pyftpdlib, vsftpd, GNU inetutils
// ftpd, proftpd and pure-ftpd from Debian), each started on 127.0.0.1:21 in this test's
// own network namespace with a fresh root: what arrives on the server's
// disk must be byte for byte the local file.
#include "harness/run.h"
#include "harness/servers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace dorv::test {
namespace {

constexpr int RUN_LIMIT_MS = 90000; // a tree of four files takes about 13 s

// The summary line of one transfer, with the byte count as dorv prints it.
std::string summary_of(long long bytes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "\t%12lld bytes, ", bytes);
    return buf;
}

std::string mode_name(bool active) {
    return active ? "active" : "passive";
}

} // namespace

// Readable parameters in test listings and failure messages.
void PrintTo(server_kind kind, std::ostream *os) {
    *os << server_name(kind);
}

namespace {

// One server per test, started before the body and stopped (with its
// directories removed) after it, whatever the body did.
template <typename P>
class RealServerTest : public ::testing::TestWithParam<P> {
  protected:
    real_server srv;
    std::string local; // the test's local files

    void start(server_kind kind) {
        std::string why;
        if (server_usable(kind, why) == -1) GTEST_SKIP() << why;
        ASSERT_EQ(server_start(srv, kind), 0) << srv.error;
        local = make_temp_dir("dorv-local-");
        ASSERT_FALSE(local.empty());
    }
    void TearDown() override {
        server_stop(srv);
        if (!local.empty()) remove_tree(local);
    }

    std::vector<std::string> dorv_args(const std::string &input, const std::string &target,
                                       bool active) {
        // One attempt and no wait: a failure shows at once, never as a retry.
        std::vector<std::string> a{"-u",  srv.user, "-p",   srv.pass, "-h", "127.0.0.1", "-i",
                                   input, "-d",     target, "-w",     "0",  "-r",        "1"};
        if (active) a.push_back("-t");
        return a;
    }

    // Runs the built dorv in cwd; it must start and end by itself in time.
    void run(const std::vector<std::string> &args, const std::string &cwd, run_result &r) {
        run_options o;
        o.cwd = cwd;
        o.limit_ms = RUN_LIMIT_MS;
        ASSERT_EQ(run_dorv(args, r, o), 0) << "cannot start " DORV_BINARY;
        ASSERT_FALSE(r.timed_out) << describe(r);
    }

    std::string remote(const std::string &rel) {
        std::string bytes;
        EXPECT_EQ(read_file(server_path(srv, rel), bytes), 0) << rel << " did not arrive";
        return bytes;
    }
};

// --- single files of awkward sizes ------------------------------------------

using upload_param = std::tuple<server_kind, bool, size_t>;

class RealUpload : public RealServerTest<upload_param> {
  protected:
    void SetUp() override { start(std::get<0>(GetParam())); }
};

// Empty, one byte, one either side of the 4096-byte piece, several pieces
// with a short tail, and one large file; each into a target directory that
// does not exist yet, three levels deep.
TEST_P(RealUpload, FileArrivesWholeInNewNestedDirectory) {
    auto [kind, active, size] = GetParam();
    std::string name = "f" + std::to_string(size) + ".bin";
    std::string bytes = random_bytes(size, static_cast<unsigned>(size) + 1);
    ASSERT_EQ(write_file(local + "/" + name, bytes), 0);

    run_result r;
    ASSERT_NO_FATAL_FAILURE(run(dorv_args(name, "up/a/b", active), local, r));

    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.out.rfind("Upload " + name + " to 127.0.0.1\n", 0), 0u) << describe(r);
    EXPECT_EQ(count_of(r.out, "[Upload finished]\n"), 1) << describe(r);
    EXPECT_NE(r.out.find(summary_of(static_cast<long long>(size))), std::string::npos)
        << describe(r);
    EXPECT_EQ(r.err, "");
    std::string got = remote("up/a/b/" + name);
    EXPECT_EQ(got.size(), size);
    EXPECT_TRUE(got == bytes) << "bytes on the server differ from the local file";
    EXPECT_EQ(tree_listing(srv.root),
              (std::set<std::string>{"d up", "d up/a", "d up/a/b",
                                     "f up/a/b/" + name + " " + std::to_string(size)}));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, RealUpload,
    ::testing::Combine(::testing::Values(SERVER_PYFTPDLIB, SERVER_VSFTPD, SERVER_INETUTILS,
                                         SERVER_PROFTPD, SERVER_PUREFTPD),
                       ::testing::Bool(),
                       ::testing::Values<size_t>(0, 1, 1024, 4095, 4096, 4097, 10000,
                                                 3 * 1048576 + 123, 5 * 1048576)),
    [](const ::testing::TestParamInfo<upload_param> &i) {
        return std::string(server_name(std::get<0>(i.param))) + "_" +
               mode_name(std::get<1>(i.param)) + "_" + std::to_string(std::get<2>(i.param));
    });

// --- the file's first commands written with the login -----------------------

// A single file's SIZE and PASV go with the login's CWD. Into a directory
// that is there, they serve the file; into one that is not, they were
// asked where the login stands, and a copy of the same name there (the
// beginning of this very file) must neither start a restart in the new
// directory nor be touched.
class RealFirstCommands : public RealServerTest<server_kind> {
  protected:
    void SetUp() override { start(GetParam()); }
};

TEST_P(RealFirstCommands, FileArrivesWholeWhereverItsSizeWasAsked) {
    const size_t size = 1048576 + 17;
    std::string bytes = random_bytes(size, 11);
    ASSERT_EQ(write_file(local + "/f.bin", bytes), 0);
    std::string prefix = bytes.substr(0, 4000);
    ASSERT_EQ(server_put(srv, "up/other.bin", "x"), 0);
    ASSERT_EQ(server_put(srv, "f.bin", prefix), 0);
    for (const char *target : {"up", "up/new"}) {
        SCOPED_TRACE(target);
        run_result r;
        ASSERT_NO_FATAL_FAILURE(run(dorv_args("f.bin", target, false), local, r));
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        EXPECT_NE(r.out.find(summary_of(static_cast<long long>(size))), std::string::npos)
            << describe(r);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(remote(std::string(target) + "/f.bin") == bytes)
            << "bytes on the server differ from the local file";
        EXPECT_TRUE(remote("f.bin") == prefix) << "the copy where the login stands changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, RealFirstCommands,
                         ::testing::Values(SERVER_PYFTPDLIB, SERVER_VSFTPD, SERVER_INETUTILS,
                                           SERVER_PROFTPD, SERVER_PUREFTPD),
                         [](const ::testing::TestParamInfo<server_kind> &i) {
                             return std::string(server_name(i.param));
                         });

// --- restart and replacement of an earlier copy -----------------------------

struct resume_case {
    const char *name;
    size_t local_size;
    size_t remote_size;
    bool remote_is_prefix; // false: the earlier copy holds other bytes
    long long sent;        // bytes that must travel
};
void PrintTo(const resume_case &c, std::ostream *os) {
    *os << c.name;
}

const resume_case RESUME_CASES[] = {
    // A partial upload: only the missing two MiB travel.
    {"prefix", 3 * 1048576, 1048576, true, 2 * 1048576},
    // A copy longer than the local file cannot be a partial upload of it.
    {"longer", 10000, 15000, false, 10000},
    // Same size is no proof of same bytes: sent again whole.
    {"equal", 10000, 10000, false, 10000},
};

using resume_param = std::tuple<server_kind, bool, resume_case>;

class RealResume : public RealServerTest<resume_param> {
  protected:
    void SetUp() override { start(std::get<0>(GetParam())); }
};

TEST_P(RealResume, EarlierCopyIsCompletedOrReplaced) {
    auto [kind, active, c] = GetParam();
    std::string bytes = random_bytes(c.local_size, 7);
    ASSERT_EQ(write_file(local + "/big.bin", bytes), 0);
    std::string earlier =
        c.remote_is_prefix ? bytes.substr(0, c.remote_size) : random_bytes(c.remote_size, 99);
    ASSERT_EQ(server_put(srv, "in/big.bin", earlier), 0);
    // The earlier copy was written after the local file was last changed,
    // as an interrupted upload of it would be.
    ASSERT_EQ(set_mtime(local + "/big.bin", -3600), 0);

    run_result r;
    ASSERT_NO_FATAL_FAILURE(run(dorv_args("big.bin", "in", active), local, r));

    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(count_of(r.out, "[Upload finished]\n"), 1) << describe(r);
    EXPECT_NE(r.out.find(summary_of(c.sent)), std::string::npos)
        << "expected " << c.sent << " bytes to travel\n"
        << describe(r);
    std::string got = remote("in/big.bin");
    EXPECT_EQ(got.size(), c.local_size);
    EXPECT_TRUE(got == bytes) << "bytes on the server differ from the local file";
}

INSTANTIATE_TEST_SUITE_P(Copies, RealResume,
                         ::testing::Combine(::testing::Values(SERVER_PYFTPDLIB, SERVER_VSFTPD,
                                                              SERVER_INETUTILS, SERVER_PROFTPD,
                                                              SERVER_PUREFTPD),
                                            ::testing::Bool(), ::testing::ValuesIn(RESUME_CASES)),
                         [](const ::testing::TestParamInfo<resume_param> &i) {
                             return std::string(server_name(std::get<0>(i.param))) + "_" +
                                    mode_name(std::get<1>(i.param)) + "_" +
                                    std::get<2>(i.param).name;
                         });

// --- directory trees ----------------------------------------------------------

struct tree_file {
    const char *path; // below the tree
    size_t size;
};

// Nested, empty and dot-named directories, a dot file, an empty file. Four
// files only: each one costs dorv's pause of three seconds.
const tree_file TREE[] = {
    {"a.bin", 4097}, {".hidden", 0}, {".dot/x", 1}, {"sub/deeper/z.bin", 10000}};
const char *const TREE_EMPTY_DIRS[] = {"empty", "sub/empty"};

struct tree_case {
    const char *name;
    const char *cwd;   // below the local directory
    const char *input; // the -i value
    const char *shown; // how dorv names the tree's files
    bool active;
    // One session, each file under a temporary name until it is whole: its
    // rename waits for the size check, written with the end of the data.
    bool one_session_temp = false;
};
void PrintTo(const tree_case &c, std::ostream *os) {
    *os << c.name;
}

const tree_case TREE_CASES[] = {
    {"plain", "", "tree", "tree/", false},
    // A trailing '/' changes neither the local names nor the remote directory.
    {"slash_active", "", "tree/", "tree/", true},
    // ".." is a local detail: the tree still lands under the target.
    {"parent", "work", "../tree", "../tree/", false},
    {"one_session_temp", "", "tree", "tree/", false, true},
};

using tree_param = std::tuple<server_kind, tree_case>;

class RealTree : public RealServerTest<tree_param> {
  protected:
    void SetUp() override { start(std::get<0>(GetParam())); }
};

TEST_P(RealTree, TreeArrivesUnderTarget) {
    auto [kind, c] = GetParam();
    std::set<std::string> want{"d up", "d up/tree"};
    for (const auto &f : TREE) {
        std::string path = local + "/tree/" + f.path;
        ASSERT_EQ(make_dirs(path.substr(0, path.rfind('/'))), 0);
        ASSERT_EQ(write_file(path, random_bytes(f.size, static_cast<unsigned>(f.size))), 0);
        std::string rel = std::string("up/tree/") + f.path;
        want.insert("f " + rel + " " + std::to_string(f.size));
        for (size_t at = rel.find('/', 8); at != std::string::npos; at = rel.find('/', at + 1))
            want.insert("d " + rel.substr(0, at));
    }
    for (const char *d : TREE_EMPTY_DIRS)
        ASSERT_EQ(make_dirs(local + "/tree/" + d), 0);
    ASSERT_EQ(make_dirs(local + "/" + c.cwd), 0);

    run_result r;
    std::vector<std::string> args = dorv_args(c.input, "up", c.active);
    if (c.one_session_temp) args.insert(args.end(), {"-s", "-T", "-D"});
    ASSERT_NO_FATAL_FAILURE(run(args, local + "/" + c.cwd, r));

    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(count_of(r.out, "[Upload finished]\n"), 4) << describe(r);
    if (c.one_session_temp)
        std::printf("[ figures ] %s -s -T: size checks answered before the final reply: %d\n",
                    server_name(kind),
                    count_of(r.out, "answered the size check before the transfer's end"));
    for (const auto &f : TREE) {
        EXPECT_EQ(count_of(r.out, std::string("Upload ") + c.shown + f.path + " to 127.0.0.1\n"), 1)
            << describe(r);
        std::string got = remote(std::string("up/tree/") + f.path);
        EXPECT_TRUE(got == random_bytes(f.size, static_cast<unsigned>(f.size)))
            << f.path << " differs on the server";
    }
    // Nothing above or beside the target, and no directory for a subtree
    // without files.
    EXPECT_EQ(tree_listing(srv.root), want);
}

INSTANTIATE_TEST_SUITE_P(Trees, RealTree,
                         ::testing::Combine(::testing::Values(SERVER_PYFTPDLIB, SERVER_VSFTPD,
                                                              SERVER_INETUTILS, SERVER_PROFTPD,
                                                              SERVER_PUREFTPD),
                                            ::testing::ValuesIn(TREE_CASES)),
                         [](const ::testing::TestParamInfo<tree_param> &i) {
                             return std::string(server_name(std::get<0>(i.param))) + "_" +
                                    std::get<1>(i.param).name;
                         });

} // namespace
} // namespace dorv::test
