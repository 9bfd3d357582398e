// When a file counts as arrived, against real servers: a full disk on the
// server, a local file that cannot be read while a good copy waits on the
// server, and a local file regenerated since its last upload. The server's
// disk is the judge: what it holds afterwards, byte for byte.
#include "harness/run.h"
#include "harness/servers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace dorv::test {

void PrintTo(server_kind kind, std::ostream *os);

namespace {

constexpr int RUN_LIMIT_MS = 90000;
constexpr int FULL_DISK_LIMIT_MS = 150000; // an attempt that waits out the 120-s stall bound
constexpr int NOBODY = 65534;

// Stops the server (and removes a directory) however the test body ends,
// a failed ASSERT included.
struct cleanup {
    real_server &srv;
    std::string dir{};
    ~cleanup() {
        server_stop(srv);
        if (!dir.empty()) remove_tree(dir);
    }
};

std::string server_param_name(const ::testing::TestParamInfo<server_kind> &i) {
    return server_name(i.param);
}

class Arrival : public ::testing::TestWithParam<server_kind> {
  protected:
    real_server srv;
    std::string local; // the test's local files; dorv runs here

    void start(const server_options &o = {}) {
        std::string why;
        if (server_usable(GetParam(), why) == -1) GTEST_SKIP() << why;
        ASSERT_EQ(server_start(srv, GetParam(), o), 0) << srv.error;
        local = make_temp_dir("dorv-local-");
        ASSERT_FALSE(local.empty());
        // Readable for a run as another user.
        ASSERT_EQ(::chmod(local.c_str(), 0755), 0);
    }
    void TearDown() override {
        server_stop(srv);
        if (!local.empty()) remove_tree(local);
    }
    void run(const std::string &input, const std::vector<std::string> &extra, run_result &r,
             int uid = -1) {
        std::vector<std::string> a{"-u", srv.user, "-p", srv.pass, "-h", "127.0.0.1",
                                   "-i", input,    "-d", "in",     "-w", "0"};
        a.insert(a.end(), extra.begin(), extra.end());
        run_options o;
        o.cwd = local;
        o.limit_ms = RUN_LIMIT_MS;
        o.uid = uid;
        ASSERT_EQ(run_dorv(a, r, o), 0) << "cannot start " DORV_BINARY;
        ASSERT_FALSE(r.timed_out) << describe(r);
    }
    std::string remote(const std::string &rel) {
        std::string bytes;
        EXPECT_EQ(read_file(server_path(srv, rel), bytes), 0) << rel << " is not on the server";
        return bytes;
    }
};

// --- a full disk -------------------------------------------------------------

using full_disk_param = std::tuple<server_kind, bool>;

class FullDisk : public ::testing::TestWithParam<full_disk_param> {};

// The server's root is a file system of 64 KiB. A file that does not fit
// can never count as arrived, however many attempts and however the server
// words its final reply; one that fits arrives whole (the disk is real).
// pyftpdlib now and then fails to close the data connection after the
// write error (its buffered file cannot be flushed either): the attempt
// then ends at dorv's data stall bound of two minutes, hence the long limit
// and only one attempt there; the others get a second one, a restart.
TEST_P(FullDisk, NeverReportsAShortFileAsArrived) {
    auto [kind, active] = GetParam();
    std::string why;
    if (server_usable(kind, why) == -1) GTEST_SKIP() << why;
    real_server srv;
    cleanup done{srv};
    server_options o;
    o.root_limit = 65536;
    ASSERT_EQ(server_start(srv, kind, o), 0) << srv.error;
    std::string local = make_temp_dir("dorv-local-");
    ASSERT_FALSE(local.empty());
    done.dir = local;
    const char *attempts = kind == SERVER_PYFTPDLIB ? "1" : "2";
    struct {
        size_t size;
        bool fits;
    } cases[] = {{70000, false}, {60000, true}};
    for (const auto &c : cases) {
        std::string name = "f" + std::to_string(c.size) + ".bin";
        std::string bytes = random_bytes(c.size, static_cast<unsigned>(c.size));
        ASSERT_EQ(write_file(local + "/" + name, bytes), 0);
        std::vector<std::string> a{"-u", srv.user, "-p", srv.pass, "-h", "127.0.0.1", "-i",
                                   name, "-d",     "in", "-w",     "0",  "-r",        attempts};
        if (active) a.push_back("-t");
        run_result r;
        run_options ro;
        ro.cwd = local;
        ro.limit_ms = FULL_DISK_LIMIT_MS;
        ASSERT_EQ(run_dorv(a, r, ro), 0);
        ASSERT_FALSE(r.timed_out) << describe(r);
        std::string got;
        read_file(server_path(srv, "in/" + name), got);
        std::string said = r.err;
        for (auto &ch : said)
            if (ch == '\n') ch = '|';
        std::printf("[ figures ] %s %s, %zu bytes into 64 KiB: exit %d, server holds %zu, "
                    "%d transfers sent whole; stderr: %s\n",
                    server_name(kind), active ? "active" : "passive", c.size, r.exit_code,
                    got.size(), count_of(r.out, "[Upload finished]"), said.c_str());
        if (c.fits) {
            EXPECT_EQ(r.exit_code, 0) << describe(r);
            EXPECT_TRUE(got == bytes) << "the server's copy differs from the file";
        } else {
            EXPECT_NE(r.exit_code, 0) << "a short copy reported as arrived\n" << describe(r);
            EXPECT_LT(got.size(), c.size);
            EXPECT_TRUE(got == bytes.substr(0, got.size())) << "the copy holds wrong bytes";
            // Every attempt but the last is followed by the wait.
            EXPECT_EQ(count_of(r.err, "Waiting to restart...\n"), std::atoi(attempts) - 1)
                << describe(r);
        }
        // Make room for the next case.
        ::unlink(server_path(srv, "in/" + name).c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, FullDisk,
                         ::testing::Combine(::testing::Values(SERVER_PYFTPDLIB, SERVER_VSFTPD,
                                                              SERVER_INETUTILS),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<full_disk_param> &i) {
                             return std::string(server_name(std::get<0>(i.param))) +
                                    (std::get<1>(i.param) ? "_active" : "_passive");
                         });

// --- a local file that cannot be read ------------------------------------------

// A good copy is on the server; the local file (a newer, longer version)
// cannot be opened by the user running dorv. The attempt must fail before
// anything can empty the server's copy, and no retry is made that must
// fail the same way: alone and in a tree.
TEST_P(Arrival, UnreadableLocalFileLeavesTheServersCopy) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run dorv as another user";
    ASSERT_NO_FATAL_FAILURE(start());
    std::string good = random_bytes(5000, 1);
    ASSERT_EQ(server_put(srv, "in/f.bin", good), 0);
    ASSERT_EQ(server_put(srv, "in/tree/b.bin", good), 0);
    ASSERT_EQ(write_file(local + "/f.bin", random_bytes(6000, 2)), 0);
    ASSERT_EQ(::chmod((local + "/f.bin").c_str(), 0), 0);
    ASSERT_EQ(make_dirs(local + "/tree"), 0);
    ASSERT_EQ(::chmod((local + "/tree").c_str(), 0755), 0);
    std::string a = random_bytes(3000, 3);
    ASSERT_EQ(write_file(local + "/tree/a.bin", a), 0);
    ASSERT_EQ(::chmod((local + "/tree/a.bin").c_str(), 0644), 0);
    ASSERT_EQ(write_file(local + "/tree/b.bin", random_bytes(6000, 4)), 0);
    ASSERT_EQ(::chmod((local + "/tree/b.bin").c_str(), 0), 0);

    run_result r;
    ASSERT_NO_FATAL_FAILURE(run("f.bin", {"-r", "2"}, r, NOBODY));
    EXPECT_NE(r.exit_code, 0) << describe(r);
    const std::string cannot = "Can't open local source file to read: ";
    // No retry can read it: one attempt, though two were allowed.
    EXPECT_EQ(r.err, cannot + "f.bin: Permission denied\n") << describe(r);
    EXPECT_TRUE(remote("in/f.bin") == good) << "the server's copy was touched";

    // With no limit on the attempts and no wait, a retried file would hold
    // the tree for ever: it is named, passed over, and the status is 1.
    ASSERT_NO_FATAL_FAILURE(run("tree", {"-w", "0"}, r, NOBODY));
    EXPECT_FALSE(r.timed_out) << describe(r);
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(r.err, cannot + "tree/b.bin: Permission denied\n") << describe(r);
    EXPECT_TRUE(remote("in/tree/a.bin") == a) << describe(r);
    EXPECT_TRUE(remote("in/tree/b.bin") == good) << "the server's copy in the tree was touched";
}

// A directory in the tree that the user running dorv may not read is
// named with the system's reason and makes the status 1; the walk goes on
// and every other file arrives. Named by -i itself, it is no different.
TEST_P(Arrival, UnreadableDirectoryIsNamedAndTheRestArrives) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run dorv as another user";
    ASSERT_NO_FATAL_FAILURE(start());
    std::string a = random_bytes(3000, 5), b = random_bytes(4000, 6);
    ASSERT_EQ(make_dirs(local + "/tree/locked"), 0);
    ASSERT_EQ(make_dirs(local + "/tree/open"), 0);
    ASSERT_EQ(write_file(local + "/tree/a.bin", a), 0);
    ASSERT_EQ(write_file(local + "/tree/open/b.bin", b), 0);
    ASSERT_EQ(write_file(local + "/tree/locked/lost.bin", "never sent"), 0);
    for (const char *d : {"/tree", "/tree/open"})
        ASSERT_EQ(::chmod((local + d).c_str(), 0755), 0);
    for (const char *f : {"/tree/a.bin", "/tree/open/b.bin"})
        ASSERT_EQ(::chmod((local + f).c_str(), 0644), 0);
    ASSERT_EQ(::chmod((local + "/tree/locked").c_str(), 0), 0);

    run_result r;
    ASSERT_NO_FATAL_FAILURE(run("tree", {"-r", "1"}, r, NOBODY));
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(r.err,
              "Error encountered but ignored during opendir:tree/locked: Permission denied\n")
        << describe(r);
    EXPECT_TRUE(remote("in/tree/a.bin") == a) << describe(r);
    EXPECT_TRUE(remote("in/tree/open/b.bin") == b) << describe(r);
    EXPECT_FALSE(std::filesystem::exists(server_path(srv, "in/tree/locked/lost.bin")));

    ASSERT_NO_FATAL_FAILURE(run("tree/locked", {"-r", "1"}, r, NOBODY));
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(r.err,
              "Error encountered but ignored during opendir:tree/locked: Permission denied\n")
        << describe(r);
    std::string out = r.out;
    EXPECT_TRUE(take_summary(out)) << r.out;
    EXPECT_EQ(out, "");
}

// --- a regenerated file ----------------------------------------------------------

// Yesterday's report is on the server, whole; today's is longer and holds
// other bytes. Its size alone would call the old copy a partial upload of
// the new one: the server must end with the new report whole.
TEST_P(Arrival, RegeneratedLongerFileEndsWhole) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string old_report = random_bytes(8000, 5);
    std::string new_report = random_bytes(20000, 6);
    ASSERT_EQ(server_put(srv, "in/report.bin", old_report), 0);
    ASSERT_EQ(set_mtime(server_path(srv, "in/report.bin"), -86400), 0);
    ASSERT_EQ(write_file(local + "/report.bin", new_report), 0);

    run_result r;
    ASSERT_NO_FATAL_FAILURE(run("report.bin", {"-r", "1"}, r));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_NE(r.out.find("\t       20000 bytes"), std::string::npos) << describe(r);
    std::string got = remote("in/report.bin");
    EXPECT_EQ(got.size(), new_report.size());
    EXPECT_TRUE(got == new_report) << "the server's copy is not the new report";
}

// The inetutils daemon leaves us as it starts; stopping it must still end
// it and every session it forked, or each test would leave processes behind.
TEST(InetutilsServer, StopEndsTheDaemonAndItsSessions) {
    std::string why;
    if (server_usable(SERVER_INETUTILS, why) == -1) GTEST_SKIP() << why;
    real_server srv;
    cleanup done{srv};
    ASSERT_EQ(server_start(srv, SERVER_INETUTILS), 0) << srv.error;
    ASSERT_TRUE(srv.daemon);
    pid_t daemon = srv.pid, group = ::getpgid(daemon);
    ASSERT_GT(group, 0);
    // A control connection of our own: the daemon forks a session for it.
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(21);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    char greeting[512];
    ASSERT_GT(::recv(c, greeting, sizeof greeting, 0), 0);
    server_stop(srv);
    ::close(c);
    EXPECT_EQ(srv.pid, -1);
    // Nothing of the group is left but zombies, which init reaps.
    bool alive = false;
    for (int waited = 0; waited < 2000; waited += 20) {
        alive = false;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator("/proc", ec)) {
            std::string stat;
            if (read_file(e.path().string() + "/stat", stat) == -1) continue;
            size_t paren = stat.rfind(')');
            if (paren == std::string::npos) continue;
            char state = 0;
            int ppid = 0, pgrp = 0;
            if (std::sscanf(stat.c_str() + paren + 1, " %c %d %d", &state, &ppid, &pgrp) != 3)
                continue;
            if (pgrp == group && state != 'Z') alive = true;
        }
        if (!alive) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(alive) << "processes of the daemon's group " << group << " (daemon " << daemon
                        << ") outlived the stop";
}

INSTANTIATE_TEST_SUITE_P(Servers, Arrival,
                         ::testing::Values(SERVER_PYFTPDLIB, SERVER_VSFTPD, SERVER_INETUTILS),
                         server_param_name);

} // namespace
} // namespace dorv::test
