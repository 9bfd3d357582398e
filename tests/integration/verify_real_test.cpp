// --verify against real servers: proftpd with mod_digest (HASH with
// SHA-256, and the X commands), a copy spoilt on the server's disk that
// only its digest shows, and servers that offer no digest at all.
#include "digest/digest.h"
#include "ftp/ftp.h"
#include "harness/run.h"
#include "harness/servers.h"
#include "net/net.h"
#include "state/ftpinfo.h"
#include "text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorv::test {
namespace {

const char *DIGEST_CONFIG = "LoadModule mod_digest.c\nDigestEngine on\n";

class VerifyReal : public ::testing::Test {
  protected:
    real_server srv;
    std::string local;

    void start(server_kind kind, const server_options &o = {}) {
        std::string why;
        if (server_usable(kind, why) == -1) GTEST_SKIP() << why;
        ASSERT_EQ(server_start(srv, kind, o), 0) << srv.error;
        local = make_temp_dir("dorv-verify-real-");
        ASSERT_FALSE(local.empty());
    }
    void TearDown() override {
        server_stop(srv);
        if (!local.empty()) remove_tree(local);
    }
    void run(std::vector<std::string> extra, const std::string &input, run_result &r) {
        std::vector<std::string> a{"-u",  srv.user, "-p", srv.pass, "-h", "127.0.0.1", "-i",
                                   input, "-d",     "in", "-w",     "0",  "--verify",  "-D"};
        a.insert(a.end(), extra.begin(), extra.end());
        run_options o;
        o.cwd = local;
        o.limit_ms = 90000;
        ASSERT_EQ(run_dorv(a, r, o), 0);
        ASSERT_FALSE(r.timed_out) << describe(r);
    }
    std::string remote(const std::string &rel) {
        std::string bytes;
        EXPECT_EQ(read_file(server_path(srv, rel), bytes), 0) << rel << " did not arrive";
        return bytes;
    }
};

// Files of several sizes, one over a session, each compared by SHA-256,
// which OPTS chooses from the algorithms HASH offers.
TEST_F(VerifyReal, ProftpdDigestsMatch) {
    server_options o;
    o.extra_config = DIGEST_CONFIG;
    ASSERT_NO_FATAL_FAILURE(start(SERVER_PROFTPD, o));
    const size_t sizes[] = {0, 1, 65, 100000, 5 * 1048576 + 3};
    ASSERT_EQ(make_dirs(local + "/t"), 0);
    std::vector<std::string> files;
    for (size_t n : sizes) {
        files.push_back("f" + std::to_string(n));
        ASSERT_EQ(write_file(local + "/t/" + files.back(), random_bytes(n, 3)), 0);
    }
    run_result r;
    ASSERT_NO_FATAL_FAILURE(run({"-s", "-r", "1"}, "t", r));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_NE(r.out.find("---->OPTS HASH SHA-256\r\n200"), std::string::npos) << r.out;
    EXPECT_EQ(count_of(r.out, "SHA-256 of the server's copy matches the local file's"),
              static_cast<int>(files.size()))
        << describe(r);
    for (const auto &f : files)
        EXPECT_TRUE(remote("in/t/" + f) == random_bytes(std::stoul(f.substr(1)), 3)) << f;
}

// An earlier copy whose first bytes were spoilt on the disk, written after
// the local file changed, looks like an interrupted upload: dorv resumes
// it, and the size then matches. Only the digest shows the copy is wrong;
// the next attempt sends the file whole.
TEST_F(VerifyReal, SpoiltCopyIsSentAgainWhole) {
    server_options o;
    o.extra_config = DIGEST_CONFIG;
    ASSERT_NO_FATAL_FAILURE(start(SERVER_PROFTPD, o));
    std::string bytes = random_bytes(3 * 1048576, 8);
    ASSERT_EQ(write_file(local + "/big.bin", bytes), 0);
    std::string earlier = bytes.substr(0, 1048576);
    earlier[1000] = static_cast<char>(earlier[1000] ^ 0x20);
    ASSERT_EQ(server_put(srv, "in/big.bin", earlier), 0);
    // A day before the copy: later in every zone, so its time alone lets
    // the restart go ahead, unproven by any digest of the copy.
    ASSERT_EQ(set_mtime(local + "/big.bin", -24 * 3600), 0);
    run_result r;
    ASSERT_NO_FATAL_FAILURE(run({"-r", "2"}, "big.bin", r));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.err, "The server's SHA-256 of its copy differs from the local file's: "
                     "in/big.bin: sending it whole again\nWaiting to restart...\n")
        << describe(r);
    EXPECT_NE(r.out.find("---->REST 1048576"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\t     2097152 bytes, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\t     3145728 bytes, "), std::string::npos) << r.out;
    EXPECT_TRUE(remote("in/big.bin") == bytes);
}

// A copy whose time cannot tell (an hour after the local file changed: in
// some zones before it) is proven by the server's digest of all of it
// against the local file's first bytes, read back from nowhere: a true
// beginning is resumed, other bytes of the same length are replaced whole.
TEST_F(VerifyReal, ProftpdDigestOfTheCopyDecidesTheRestart) {
    server_options o;
    o.extra_config = DIGEST_CONFIG;
    ASSERT_NO_FATAL_FAILURE(start(SERVER_PROFTPD, o));
    const size_t held = 1048576 + 7;
    std::string bytes = random_bytes(3 * 1048576, 9);
    const struct {
        const char *label;
        std::string copy;
        bool resumed;
    } cases[] = {
        {"a true beginning", bytes.substr(0, held), true},
        {"another version", random_bytes(held, 10), false},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(write_file(local + "/big.bin", bytes), 0);
        ASSERT_EQ(server_put(srv, "in/big.bin", c.copy), 0);
        ASSERT_EQ(set_mtime(local + "/big.bin", -3600), 0);
        run_result r;
        ASSERT_NO_FATAL_FAILURE(run({"-r", "1"}, "big.bin", r));
        EXPECT_EQ(r.exit_code, 0) << c.label << describe(r);
        EXPECT_NE(r.out.find("---->XSHA256 big.bin 0 " + std::to_string(held) + "\r\n250"),
                  std::string::npos)
            << c.label << r.out;
        EXPECT_NE(r.out.find(std::string("SHA-256 of the first ") + std::to_string(held) +
                             " bytes of the server's copy of big.bin " +
                             (c.resumed ? "matches" : "does not match") + " the local file's"),
                  std::string::npos)
            << c.label << r.out;
        EXPECT_EQ(r.out.find("---->RETR"), std::string::npos) << c.label << r.out;
        EXPECT_EQ(r.out.find("---->REST " + std::to_string(held)) != std::string::npos, c.resumed)
            << c.label << r.out;
        EXPECT_EQ(count_of(r.out, "SHA-256 of the server's copy matches the local file's"), 1)
            << c.label << describe(r);
        EXPECT_TRUE(remote("in/big.bin") == bytes) << c.label;
    }
}

// Without mod_digest proftpd offers no digest, and neither do pyftpdlib
// and vsftpd: the upload is checked by its size, as without --verify, and
// the trace says so once.
TEST_F(VerifyReal, ServersWithoutDigestsKeepTheSizeCheck) {
    for (server_kind kind : {SERVER_PYFTPDLIB, SERVER_VSFTPD, SERVER_PROFTPD}) {
        std::string why;
        if (server_usable(kind, why) == -1) continue;
        ASSERT_EQ(server_start(srv, kind), 0) << srv.error;
        local = make_temp_dir("dorv-verify-real-");
        ASSERT_EQ(make_dirs(local + "/t"), 0);
        ASSERT_EQ(write_file(local + "/t/a", random_bytes(5000, 1)), 0);
        ASSERT_EQ(write_file(local + "/t/b", random_bytes(7000, 2)), 0);
        run_result r;
        ASSERT_NO_FATAL_FAILURE(run({"-s", "-r", "1"}, "t", r));
        EXPECT_EQ(r.exit_code, 0) << server_name(kind) << describe(r);
        EXPECT_EQ(count_of(r.out, "The server offers no digest of its copies: uploads are "
                                  "checked by their size only\n"),
                  1)
            << server_name(kind) << describe(r);
        EXPECT_TRUE(remote("in/t/a") == random_bytes(5000, 1)) << server_name(kind);
        EXPECT_TRUE(remote("in/t/b") == random_bytes(7000, 2)) << server_name(kind);
        server_stop(srv);
        remove_tree(local);
        local.clear();
    }
}

} // namespace
} // namespace dorv::test

namespace dorv::test {
namespace {

// Logs in to the server on 127.0.0.1:21 in this process, with --verify's
// set-up after the login; 0 or -1.
int login_here(const std::string &user, const std::string &pass) {
    ftpinfo_reset();
    set_field(ftpinfo.user, user);
    set_field(ftpinfo.pass, pass);
    runinfo.verify = 1;
    runinfo.reply_timeout_ms = 10000;
    conn_attach(ftpinfo.ctrl_sock, tcp_connect("127.0.0.1", 21, 5000));
    return ftp_login();
}

// Digests of a part of the copy, for a restart to show the server holds
// what was sent before: by the X commands, the end not included, and
// checked against the local digest of the same bytes.
TEST(ServerDigest, RangesOfProftpdsCopy) {
    std::string why;
    if (server_usable(SERVER_PROFTPD, why) == -1) GTEST_SKIP() << why;
    real_server srv;
    server_options o;
    o.extra_config = DIGEST_CONFIG;
    ASSERT_EQ(server_start(srv, SERVER_PROFTPD, o), 0) << srv.error;
    std::string bytes = random_bytes(200000, 4);
    ASSERT_EQ(server_put(srv, "in/f", bytes), 0);
    ASSERT_EQ(login_here(srv.user, srv.pass), 0) << ftpinfo.replybuf;
    ASSERT_EQ(exchange("CWD", "in"), '2');
    const struct {
        int64_t start, end;
        int result;
    } cases[] = {{0, 200000, 0},      {0, 1, 0},  {65536, 131072, 0},
                 {199999, 200000, 0}, {0, -1, 0}, {5, 200001, 1}};
    for (const auto &c : cases) {
        char hex[DIGEST_TEXT_ROOM];
        int kind = 0;
        ftpinfo.local_size = static_cast<int64_t>(bytes.size());
        EXPECT_EQ(ftp_server_digest("f", c.start, c.end, &kind, hex), c.result)
            << c.start << "-" << c.end << ": " << ftpinfo.replybuf;
        if (c.result != 0) continue;
        EXPECT_EQ(kind, DIGEST_SHA256);
        size_t from = static_cast<size_t>(c.start);
        size_t to = c.end < 0 ? bytes.size() : static_cast<size_t>(c.end);
        digest_state d;
        digest_begin(d, DIGEST_SHA256);
        digest_add(d, bytes.data() + from, to - from);
        char want[DIGEST_TEXT_ROOM];
        digest_end(d, want);
        EXPECT_STREQ(hex, want) << c.start << "-" << c.end;
    }
    ftp_quit();
    server_stop(srv);
}

} // namespace
} // namespace dorv::test
