// Servers reached over IPv6, and host names with several addresses: the
// built dorv against pyftpdlib and vsftpd listening on ::1 in the test's
// own network namespace.
#include "harness/netns.h"
#include "harness/run.h"
#include "harness/servers.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace dorv::test {
namespace {

// Starts a real FTP server on a chosen address, runs the built dorv against it, and judges the run
// by its exit code, its trace and the files left below the server's root. Ipv6Test holds the
// server and a local temporary directory: start() sets up both, run() works inside the directory,
// remote() reads back what arrived, and TearDown() clears up. Tests therefore write their files to
// upload after start() and before run(). The trace checks matter as much as the bytes, since they
// show which data command was used.
bool has(const std::string &text, const std::string &what) {
    return text.find(what) != std::string::npos;
}

class Ipv6Test : public ::testing::Test {
  protected:
    real_server srv;
    std::string local;

    // Called from the test bodies and not from SetUp(), because the kind, address and script
    // differ by test and one test starts two servers in turn. A failed ASSERT returns only from
    // this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
    void start(server_kind kind, const std::string &ip, const std::string &script = "") {
        std::string why;
        if (server_usable(kind, why) == -1) GTEST_SKIP() << why;
        server_options o;
        o.ip = ip;
        o.pyftpdlib_script = script;
        ASSERT_EQ(server_start(srv, kind, o), 0) << srv.error;
        local = make_temp_dir("dorv-local-");
        ASSERT_FALSE(local.empty());
    }
    // Also runs after a test that stopped early. An empty local means there is no directory to
    // remove: start() did not get that far, or the test removed it itself.
    void TearDown() override {
        server_stop(srv);
        if (!local.empty()) remove_tree(local);
    }
    // The result comes back through r because the ASSERT macros need a function that returns void.
    // The options in more go last, so a test can repeat one given here, as "-r 3" does after "-r
    // 1".
    void run(const std::string &host, std::vector<std::string> more, run_result &r) {
        std::vector<std::string> a{"-D", "-u", srv.user, "-p", srv.pass, "-h",
                                   host, "-w", "0",      "-r", "1"};
        a.insert(a.end(), more.begin(), more.end());
        run_options o;
        o.cwd = local;
        o.limit_ms = 60000;
        // The 0 is run_dorv's own result; dorv's exit code is in r.exit_code, left for the caller
        // to judge.
        ASSERT_EQ(run_dorv(a, r, o), 0);
        ASSERT_FALSE(r.timed_out) << describe(r);
    }
    std::string remote(const std::string &rel) {
        std::string bytes;
        // EXPECT and not ASSERT, since this function returns a value. After a failed read the
        // caller still goes on to its comparison.
        EXPECT_EQ(read_file(server_path(srv, rel), bytes), 0) << rel << " did not arrive";
        return bytes;
    }
};

using file_param = std::tuple<server_kind, bool>;

class Ipv6File : public Ipv6Test, public ::testing::WithParamInterface<file_param> {};

// A file passive and active, the address bare and in brackets: EPSV or
// EPRT, never PASV or PORT, and the same bytes on the server.
TEST_P(Ipv6File, ArrivesOverExtendedDataConnections) {
    auto [kind, active] = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(kind, "::1"));
    std::string bytes = random_bytes(300000, 61);
    ASSERT_EQ(write_file(local + "/f.bin", bytes), 0);
    // Both spellings upload to the same remote name, so the second round meets the file the first
    // one left.
    for (const char *host : {"::1", "[::1]"}) {
        std::vector<std::string> more{"-i", "f.bin", "-d", "in", "-o"};
        if (active) more.push_back("-t");
        run_result r;
        ASSERT_NO_FATAL_FAILURE(run(host, more, r));
        EXPECT_EQ(r.exit_code, 0) << host << "\n" << describe(r);
        // The brackets belong to the argument's spelling only: "[::1]" must show up here as plain
        // ::1 too.
        EXPECT_TRUE(has(r.out, "Upload f.bin to ::1\n")) << describe(r);
        EXPECT_TRUE(has(r.out, "Local IP: ::1\n")) << describe(r);
        // In EPRT the 2 stands for IPv6. The port that follows the address differs from run to
        // run, so the match stops before it.
        EXPECT_TRUE(has(r.out, active ? "---->EPRT |2|::1|" : "---->EPSV\r\n")) << describe(r);
        EXPECT_FALSE(has(r.out, active ? "---->EPSV" : "---->EPRT")) << describe(r);
        EXPECT_FALSE(has(r.out, "---->PASV") || has(r.out, "---->PORT")) << describe(r);
        // Comparing inside EXPECT_TRUE keeps 300000 random bytes out of a failure message.
        EXPECT_TRUE(remote("in/f.bin") == bytes) << host;
    }
}

// Two servers times two modes make four tests, with "_active" or "_passive" ending each name.
INSTANTIATE_TEST_SUITE_P(Servers, Ipv6File,
                         ::testing::Combine(::testing::Values(SERVER_PYFTPDLIB, SERVER_VSFTPD),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<file_param> &i) {
                             return std::string(server_name(std::get<0>(i.param))) +
                                    (std::get<1>(i.param) ? "_active" : "_passive");
                         });

class Ipv6Tree : public Ipv6Test, public ::testing::WithParamInterface<server_kind> {};

TEST_P(Ipv6Tree, OneSessionCarriesTheTree) {
    ASSERT_NO_FATAL_FAILURE(start(GetParam(), "::1"));
    ASSERT_EQ(make_dirs(local + "/t/sub/deep"), 0);
    ASSERT_EQ(write_file(local + "/t/a.txt", random_bytes(5000, 1)), 0);
    ASSERT_EQ(write_file(local + "/t/sub/b.txt", random_bytes(70000, 2)), 0);
    // An empty file has to arrive as well, as the "f t/sub/deep/c.txt 0" entry below.
    ASSERT_EQ(write_file(local + "/t/sub/deep/c.txt", ""), 0);
    run_result r;
    ASSERT_NO_FATAL_FAILURE(run("::1", {"-s", "-i", "t", "-d", "up"}, r));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(count_of(r.out, "---->USER "), 1) << describe(r);
    // One data connection for each of the three files, the empty one included, and none for
    // anything else.
    EXPECT_EQ(count_of(r.out, "---->EPSV\r\n"), 3) << describe(r);
    // The whole set is compared, so a stray file or directory on the server fails the test just as
    // a lost one does.
    EXPECT_EQ(tree_listing(server_path(srv, "up")),
              (std::set<std::string>{"d t", "d t/sub", "d t/sub/deep", "f t/a.txt 5000",
                                     "f t/sub/b.txt 70000", "f t/sub/deep/c.txt 0"}));
    // Relies on random_bytes giving the same bytes again for the same two arguments.
    EXPECT_TRUE(remote("up/t/sub/b.txt") == random_bytes(70000, 2));
}

INSTANTIATE_TEST_SUITE_P(Servers, Ipv6Tree, ::testing::Values(SERVER_PYFTPDLIB, SERVER_VSFTPD),
                         [](const ::testing::TestParamInfo<server_kind> &i) {
                             return std::string(server_name(i.param));
                         });

// pyftpdlib that knows neither extended command: over IPv6 there is no
// other way, and the run says so once, without retrying.
const char *PYFTPDLIB_NO_EXTENDED = R"(import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

address, port, root, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
authorizer = DummyAuthorizer()
authorizer.add_user(user, password, root, perm="elradfmwMT")
handler = FTPHandler
handler.authorizer = authorizer
handler.proto_cmds = {k: v for k, v in handler.proto_cmds.items() if k not in ("EPSV", "EPRT")}
FTPServer((address, port), handler).serve_forever()
)";

TEST_F(Ipv6Test, ServerWithoutExtendedCommandsIsReported) {
    std::string dir = make_temp_dir("dorv-script-");
    ASSERT_FALSE(dir.empty());
    // The script must be on disk before start() launches the server with it.
    ASSERT_EQ(write_file(dir + "/ftpd.py", PYFTPDLIB_NO_EXTENDED), 0);
    ASSERT_NO_FATAL_FAILURE(start(SERVER_PYFTPDLIB, "::1", dir + "/ftpd.py"));
    ASSERT_EQ(write_file(local + "/f.bin", "x"), 0);
    for (bool active : {false, true}) {
        run_result r;
        // Three tries are allowed here, so the single USER expected below shows that the run gave
        // up by itself.
        std::vector<std::string> more{"-i", "f.bin", "-d", "in", "-r", "3"};
        if (active) more.push_back("-t");
        ASSERT_NO_FATAL_FAILURE(run("::1", more, r));
        EXPECT_EQ(r.exit_code, 1) << describe(r);
        // Compares the whole of standard error, so a second message or a repeat would fail.
        EXPECT_EQ(r.err, "The server refuses both EPSV and EPRT, without which no data "
                         "connection can be made over IPv6")
            << describe(r);
        // Both commands are expected once in either mode: whichever way was asked for, the other
        // is tried before giving up.
        EXPECT_EQ(count_of(r.out, "---->EPSV"), 1) << describe(r);
        EXPECT_EQ(count_of(r.out, "---->EPRT"), 1) << describe(r);
        EXPECT_EQ(count_of(r.out, "---->STOR"), 0) << describe(r);
        EXPECT_EQ(count_of(r.out, "---->USER"), 1) << describe(r);
    }
    remove_tree(dir);
}

// A name whose first address refuses and whose second answers, from a
// hosts file of the test's own: the run goes on to the second, names
// each in the trace, and the data connection follows the one that answered.
// The resolver puts ::1 before the others (RFC 6724's precedence), so it is
// the one that refuses; the second is IPv4, or an IPv6 address of lo's.
TEST_F(Ipv6Test, NameTriesEachAddressInTurn) {
    std::string why;
    if (enter_private_mounts(why) == -1) GTEST_SKIP() << why;
    // With nodad the address skips duplicate address detection and can be used at once.
    ASSERT_EQ(std::system("ip -6 addr add fd00::2/128 dev lo nodad"), 0);
    const std::string refusing = "::1";
    for (const char *answering : {"127.0.0.1", "fd00::2"}) {
        ASSERT_NO_FATAL_FAILURE(start(SERVER_PYFTPDLIB, answering));
        std::string hosts = local + "/hosts";
        ASSERT_EQ(write_file(hosts, refusing + " two.test\n" + answering + " two.test\n"), 0);
        // Lays the test's file over /etc/hosts, where the name lookup reads it. It lives in local,
        // so it is unmounted before that directory is removed.
        ASSERT_EQ(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        std::string bytes = random_bytes(100000, 7);
        ASSERT_EQ(write_file(local + "/f.bin", bytes), 0);
        run_result r;
        ASSERT_NO_FATAL_FAILURE(run("two.test", {"-i", "f.bin", "-d", "in"}, r));
        ::umount("/etc/hosts");
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        EXPECT_TRUE(has(r.out, "Translating two.test to " + refusing + ", " + answering + "\n"))
            << describe(r);
        size_t first = r.out.find("Trying " + refusing + "\n");
        size_t second = r.out.find("Trying " + std::string(answering) + "\n");
        // A missing line gives npos, the largest size_t. If only the second were missing, the
        // order check below would still pass, hence these two checks.
        EXPECT_NE(first, std::string::npos) << describe(r);
        EXPECT_NE(second, std::string::npos) << describe(r);
        EXPECT_LT(first, second) << describe(r);
        EXPECT_TRUE(
            has(r.err, "client: could not connect to [" + refusing + "]:21: Connection refused\n"))
            << describe(r);
        // The data command follows the address that answered: EPSV for fd00::2, PASV for
        // 127.0.0.1. The std::string makes this a comparison of text and not of pointers.
        EXPECT_TRUE(has(r.out, std::string(answering) == "fd00::2" ? "---->EPSV" : "---->PASV"))
            << describe(r);
        EXPECT_TRUE(remote("in/f.bin") == bytes);
        // The next round starts another server in the same srv and makes a new local, so both are
        // given up here. Clearing local tells TearDown() that the directory is gone.
        server_stop(srv);
        remove_tree(local);
        local.clear();
    }
}

} // namespace
} // namespace dorv::test
