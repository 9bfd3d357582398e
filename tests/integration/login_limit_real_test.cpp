// The login limits of real servers, as their users set them: proftpd's
// MaxClientsPerHost and MaxClientsPerUser (a 530 to PASS, in words of its
// own), pure-ftpd's -C and -c (a 421 with the greeting). Sessions side by
// side beyond the limit end and the others carry the tree; a single
// session waits and tries again, never taking the limit for a wrong
// password. The server's disk is the judge of what arrived.
#include "harness/real_run_test.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace dorv::test {

void PrintTo(server_kind kind, std::ostream *os);

namespace {

struct limit_case {
    const char *name;
    server_kind kind;
    const char *config;            // proftpd: lines of its configuration, %d the limit
    std::vector<std::string> args; // pure-ftpd: its arguments, "%d" the limit
    const char *said;              // the refusal as dorv shows it, %d the limit
};
void PrintTo(const limit_case &c, std::ostream *os) {
    *os << c.name;
}

const limit_case LIMITS[] = {
    {"proftpd_host",
     SERVER_PROFTPD,
     "MaxClientsPerHost %d\n",
     {},
     "Login refused (530 Sorry, the maximum number of clients (%d) from your host are already "
     "connected.)"},
    {"proftpd_user",
     SERVER_PROFTPD,
     "MaxClientsPerUser %d\n",
     {},
     "Login refused (530 Sorry, the maximum number of clients (%d) for this user are already "
     "connected.)"},
    {"pureftpd_address",
     SERVER_PUREFTPD,
     "",
     {"-C", "%d"},
     "The server refused the connection (421 Too many connections (%d) from this IP)"},
    {"pureftpd_all",
     SERVER_PUREFTPD,
     "",
     {"-c", "%d"},
     "The server refused the connection (421 %d users (the maximum) are already logged in, "
     "sorry)"},
};

std::string with_limit(const std::string &text, int limit) {
    std::string out = text;
    for (size_t at; (at = out.find("%d")) != std::string::npos;)
        out.replace(at, 2, std::to_string(limit));
    return out;
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

class LoginLimits : public RealRunTest<limit_case> {
  protected:
    void start(int limit) {
        const limit_case &c = GetParam();
        std::string why;
        if (server_usable(c.kind, why) == -1) GTEST_SKIP() << why;
        server_options so;
        so.extra_config = with_limit(c.config, limit);
        for (const auto &a : c.args)
            so.extra_args.push_back(with_limit(a, limit));
        ASSERT_EQ(server_start(srv, c.kind, so), 0) << srv.error;
        local = make_temp_dir("dorv-local-");
        ASSERT_FALSE(local.empty());
    }
    void run(const std::vector<std::string> &extra) {
        std::vector<std::string> args{"-u", srv.user, "-p", srv.pass, "-h", "127.0.0.1", "-w", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_NO_FATAL_FAILURE(run_here(args));
    }
};

// Eight sessions against a limit of three: the sessions turned away end,
// each with one line in the server's words, and every file of a tree of
// 80 arrives byte for byte, the run ending with status 0.
TEST_P(LoginLimits, SessionsBeyondTheLimitEndAndTheTreeArrives) {
    ASSERT_NO_FATAL_FAILURE(start(3));
    std::map<std::string, std::string> files;
    for (int d = 0; d < 8; d++) {
        std::string sub = "tree/d" + std::to_string(d);
        ASSERT_EQ(make_dirs(local + "/" + sub), 0);
        for (int i = 0; i < 10; i++) {
            std::string path = sub + "/f" + std::to_string(i);
            files[path] = random_bytes(300 + 97 * static_cast<size_t>(i + d),
                                       static_cast<unsigned>(10 * d + i + 1));
            ASSERT_EQ(write_file(local + "/" + path, files[path]), 0);
        }
    }
    ASSERT_NO_FATAL_FAILURE(run({"-i", "tree", "-d", "up", "-r", "2", "-j", "8"}));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    int arrived = 0;
    for (const auto &[path, bytes] : files) {
        std::string got;
        bool same = read_file(server_path(srv, "up/" + path), got) == 0 && got == bytes;
        EXPECT_TRUE(same) << path << " missing or different";
        arrived += same;
    }
    std::regex ended("Session [1-8] ends: " +
                     std::regex_replace(with_limit(GetParam().said, 3),
                                        std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                     "; the other sessions go on");
    auto err = split_lines(r.err);
    for (const auto &l : err)
        EXPECT_TRUE(std::regex_match(l, ended)) << "unexpected line: " << l;
    // Eight sessions, at most three let in: five end or more (proftpd may
    // count the logins it is refusing, letting only two in), fewer only
    // when the tree was gone before a session took a file; one always stays.
    EXPECT_GE(err.size(), 1u) << r.err;
    EXPECT_LE(err.size(), 7u) << r.err;
    std::printf("[ figures ] %s, -j 8 against a limit of 3: %d of %zu files arrived, exit %d, "
                "%zu sessions ended\n",
                GetParam().name, arrived, files.size(), r.exit_code, err.size());
}

// Logs in over a connection of its own on 127.0.0.1:21, holding one of the
// server's places; -1 when the server does not let it in.
int hold_login(const real_server &s, int &fd) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) return -1;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(21);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == -1) return -1;
    // Reads lines up to the last one of a reply: 0 when it has this code.
    std::string got;
    auto await = [&](const char *code) {
        char buf[512];
        for (;;) {
            size_t end;
            while ((end = got.find("\r\n")) != std::string::npos) {
                std::string line = got.substr(0, end);
                got.erase(0, end + 2);
                if (line.size() >= 4 && line[3] == ' ')
                    return line.compare(0, 3, code) == 0 ? 0 : -1;
            }
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return -1;
            got.append(buf, static_cast<size_t>(n));
        }
    };
    auto say = [&](const std::string &line) {
        std::string l = line + "\r\n";
        return ::send(fd, l.data(), l.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(l.size()) ? 0
                                                                                              : -1;
    };
    if (await("220") == -1 || say("USER " + s.user) == -1 || await("331") == -1 ||
        say("PASS " + s.pass) == -1 || await("230") == -1)
        return -1;
    return 0;
}

// A limit of one, held by another login: a single file's every attempt
// meets the limit, each refusal shown and followed by the wait (but the
// last), and the run ends as for any failed file once its attempts are
// used; never at the first refusal as for a wrong password.
TEST_P(LoginLimits, SingleSessionWaitsAndTriesAgain) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    // pure-ftpd may still count the probe that found its port open.
    int held = -1;
    for (int tries = 0; tries < 30 && hold_login(srv, held) == -1; tries++) {
        ::close(held);
        held = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(held, -1) << "the test's own login was refused";
    ASSERT_EQ(write_file(local + "/f.bin", random_bytes(5000, 3)), 0);
    ASSERT_NO_FATAL_FAILURE(run({"-i", "f.bin", "-d", "up", "-r", "3"}));
    ::close(held);
    std::string refused = with_limit(GetParam().said, 1) + "\n";
    EXPECT_EQ(r.err,
              refused + "Waiting to restart...\n" + refused + "Waiting to restart...\n" + refused)
        << describe(r);
    EXPECT_EQ(r.exit_code, 255) << describe(r);
}

INSTANTIATE_TEST_SUITE_P(Servers, LoginLimits, ::testing::ValuesIn(LIMITS),
                         [](const ::testing::TestParamInfo<limit_case> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
} // namespace dorv::test
