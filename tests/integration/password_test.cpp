// Where the password comes from when it is not on the command line, and
// what other users can see of one that is.
#include "harness/run.h"
#include "harness/script_server.h"
#include "harness/servers.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace dorv::test {
namespace {

// Runs dorv with its password given by -p, by DORV_PASSWORD or by a netrc file, and checks which
// source wins, when the run refuses to start, and what it reveals. The Password fixture gives the
// runs a $HOME of their own, so put_netrc() decides what netrc file they find. The precedence test
// needs a real server to accept or reject the login; the refusal test needs only a listener that
// should see no connection. The last test works without the fixture and reads a live run's command
// line from /proc.
const std::string NO_PASSWORD_START = "No password: give it with -p, in the environment variable "
                                      "DORV_PASSWORD, or in a netrc file entry for the host\n";

class Password : public ::testing::Test {
  protected:
    std::string home; // the runs' $HOME, where their netrc file is
    std::string local;

    void SetUp() override {
        home = make_temp_dir("dorv-home-");
        local = make_temp_dir("dorv-local-");
        ASSERT_FALSE(home.empty());
        ASSERT_FALSE(local.empty());
        ASSERT_EQ(write_file(local + "/f.txt", "netrc test bytes\n"), 0);
    }
    void TearDown() override {
        remove_tree(home);
        remove_tree(local);
    }

    void put_netrc(const std::string &text, mode_t mode) {
        std::string path = home + "/.netrc";
        ASSERT_EQ(write_file(path, text), 0);
        // Set after writing, so that the mode is exactly the one asked for, whatever the umask
        // made of the new file.
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

    // env: the value of DORV_PASSWORD, "" for none.
    void run(const std::vector<std::string> &args, const std::string &env, run_result &r) {
        run_options o;
        o.cwd = local;
        o.limit_ms = 30000;
        // For no value the bare name is passed, without "="; "DORV_PASSWORD=" would be a variable
        // that is set but empty, which is a different case.
        o.env = {"HOME=" + home, env.empty() ? "DORV_PASSWORD" : "DORV_PASSWORD=" + env};
        ASSERT_EQ(run_dorv(args, r, o), 0);
        ASSERT_FALSE(r.timed_out) << describe(r);
    }
};

// Each source in turn, the earlier ones wrong or absent: only the right
// one lets pyftpdlib take the login, so a source taken out of order fails.
TEST_F(Password, PrecedenceAndNetrcEntries) {
    std::string why;
    if (server_usable(SERVER_PYFTPDLIB, why) == -1) GTEST_SKIP() << why;
    real_server srv;
    ASSERT_EQ(server_start(srv, SERVER_PYFTPDLIB), 0) << srv.error;
    const std::string U = srv.user, P = srv.pass;
    struct {
        const char *name;
        // When false, -u is left out and the login has to come from the netrc file. An empty
        // dash_p likewise leaves out -p.
        bool give_user;
        std::string dash_p, env, netrc;
        int exit_code;
    } cases[] = {
        {"-p over the rest", true, P, "wrong", "machine 127.0.0.1 login " + U + " password wrong\n",
         0},
        {"environment over netrc", true, "", P,
         "machine 127.0.0.1 login " + U + " password wrong\n", 0},
        {"netrc alone", true, "", "", "machine 127.0.0.1 login " + U + " password " + P + "\n", 0},
        {"netrc gives the login", false, "", "",
         "machine other.example login x password y\nmachine 127.0.0.1 login " + U + " password " +
             P + "\n",
         0},
        {"the entry of -u's login", true, "", "",
         "machine 127.0.0.1 login someone password wrong\nmachine 127.0.0.1 login " + U +
             " password " + P + "\n",
         0},
        {"default for a host no entry names", false, "", "",
         "machine other.example login x password y\ndefault login " + U + " password " + P + "\n",
         0},
        {"a named entry before default", false, "", "",
         "machine 127.0.0.1 login " + U + " password " + P + "\ndefault login x password y\n", 0},
        {"a wrong netrc password fails", true, "", "",
         "machine 127.0.0.1 login " + U + " password wrong\n", 255},
    };
    for (const auto &c : cases) {
        // Each case overwrites the netrc file of the one before. Mode 0600 keeps the check on
        // readable files, tested further down, out of the way.
        put_netrc(c.netrc, 0600);
        std::vector<std::string> args{"-D", "-h", "127.0.0.1", "-i", "f.txt", "-d",
                                      "in", "-w", "0",         "-r", "1"};
        if (c.give_user) args.insert(args.end(), {"-u", U});
        if (!c.dash_p.empty()) args.insert(args.end(), {"-p", c.dash_p});
        run_result r;
        ASSERT_NO_FATAL_FAILURE(run(args, c.env, r));
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << describe(r);
        // Holds for the failing case too: the right login is sent there, and only its password is
        // wrong.
        EXPECT_NE(r.out.find("---->USER " + U + "\r\n"), std::string::npos) << c.name << "\n"
                                                                            << describe(r);
        // The password shows nowhere, whichever source gave it.
        EXPECT_EQ(r.out.find(P), std::string::npos) << c.name;
        EXPECT_EQ(r.err.find(P), std::string::npos) << c.name;
        if (c.exit_code == 0) {
            std::string got;
            EXPECT_EQ(read_file(server_path(srv, "in/f.txt"), got), 0) << c.name;
            EXPECT_EQ(got, "netrc test bytes\n") << c.name;
            // Without this, a later case that uploaded nothing could pass on the file left by an
            // earlier one.
            ASSERT_EQ(::unlink(server_path(srv, "in/f.txt").c_str()), 0);
        }
    }
    server_stop(srv);
}

// A netrc password others may read, or no password at all: the run ends
// before any connection (a listener on port 21 would see one).
TEST_F(Password, RefusedBeforeConnecting) {
    int port = 0;
    int l = listen_tcp("127.0.0.1", 21, 8, port, true);
    ASSERT_NE(l, -1);
    struct {
        const char *name;
        std::string netrc;
        mode_t mode;
        int exit_code;
        std::string err_start;
    } cases[] = {
        {"group may read", "machine 127.0.0.1 login a password secret1\n", 0640, 1,
         "The netrc file " + home + "/.netrc holds a password and others may read it"},
        {"all may read", "default login a password secret1\n", 0644, 1,
         "The netrc file " + home + "/.netrc holds a password and others may read it"},
        {"no entry for the host", "machine other.example login a password secret1\n", 0600, 2,
         NO_PASSWORD_START},
        {"no netrc", "", 0, 2, NO_PASSWORD_START},
        // A quote never closed takes the rest of the file into one word:
        // the file says something else than it was meant to.
        {"password's quote not closed", "machine 127.0.0.1 login a password \"secret1\n", 0600, 1,
         "unterminated quote in " + home + "/.netrc line 1\n"},
        {"quote not closed at the end of the file", "machine 127.0.0.1 login a\npassword \"secret1",
         0600, 1, "unterminated quote in " + home + "/.netrc line 2\n"},
        {"host's quote not closed",
         "machine other.example login b password x\n\nmachine \"127.0.0.1 login a password "
         "secret1\n",
         0600, 1, "unterminated quote in " + home + "/.netrc line 3\n"},
    };
    for (const auto &c : cases) {
        ::unlink((home + "/.netrc").c_str());
        if (!c.netrc.empty()) put_netrc(c.netrc, c.mode);
        run_result r;
        ASSERT_NO_FATAL_FAILURE(
            run({"-u", "a", "-h", "127.0.0.1", "-i", "f.txt", "-d", "in", "-w", "0", "-r", "1"}, "",
                r));
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << describe(r);
        EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << c.name << "\n" << describe(r);
        EXPECT_EQ(r.err.find("secret1"), std::string::npos) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        int s = ::accept(l, nullptr, nullptr);
        EXPECT_EQ(s, -1) << c.name << ": dorv connected";
        if (s != -1) ::close(s);
    }
    ::close(l);
}

// What others read in /proc of a run given -p, once it is under way.
std::string shown_arguments(const std::vector<std::string> &args) {
    int port = 0;
    // Takes the connection and never greets: the run waits for the reply.
    int l = listen_tcp("127.0.0.1", 21, 8, port, false);
    // This text contains neither "abc" nor "**", but it fails the caller's comparisons with the
    // full command line.
    if (l == -1) return "no listener";
    std::string shown;
    run_options o;
    // Longer than the 10 seconds the reader waits for a connection, so normally the reader's
    // SIGKILL ends the run and not this limit.
    o.limit_ms = 20000;
    std::thread reader;
    o.started = [&](pid_t pid) {
        // pid and l are copied because the thread outlives this callback's parameters. shown is
        // taken by reference, which holds because the thread is joined before the function
        // returns.
        reader = std::thread([&shown, pid, l] {
            // Once the connection comes, the options have all been read.
            pollfd p{l, POLLIN, 0};
            ::poll(&p, 1, 10000);
            std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
            read_file(path, shown);
            ::kill(pid, SIGKILL);
        });
    };
    run_result r;
    run_dorv(args, r, o);
    // The join comes before shown is returned and l is closed, as the thread uses both. If the
    // callback never ran, there is no thread to join.
    if (reader.joinable()) reader.join();
    ::close(l);
    return shown;
}

TEST(PasswordArgument, NeitherTextNorLengthShows) {
    const std::vector<std::string> base = {
        "-u", "a", "-h", "127.0.0.1", "-i", DORV_SOURCE_DIR "/LICENSE", "-d", "in"};
    std::string shown[3];
    // A short password, a long one, and the short one attached to its option.
    const std::vector<std::string> extra[3] = {
        {"-p", "abc"}, {"-p", "a-much-longer-password-1234567890"}, {"-pabc"}};
    for (int i = 0; i < 3; i++) {
        // The password option goes first, so it stands right after the program's name in the
        // expected text.
        std::vector<std::string> args = extra[i];
        args.insert(args.end(), base.begin(), base.end());
        shown[i] = shown_arguments(args);
        EXPECT_EQ(shown[i].find("abc"), std::string::npos) << shown[i];
        // One star for each character would give away the length: "abc" would show as "***".
        EXPECT_EQ(shown[i].find("**"), std::string::npos) << shown[i];
    }
    std::string tail = " -u a -h 127.0.0.1 -i " DORV_SOURCE_DIR "/LICENSE -d in";
    // Spaces between the arguments and a single NUL at the end: the run shows one rewritten
    // string, where untouched arguments would each end in a NUL. The NUL is added as a std::string
    // because one inside a literal would cut the text short.
    EXPECT_EQ(shown[0], DORV_BINARY " -p *" + tail + std::string(1, '\0'));
    // Passwords of 3 and 33 characters must look exactly alike.
    EXPECT_EQ(shown[1], shown[0]);
    // The attached form stays attached, with the star directly after -p.
    EXPECT_EQ(shown[2], DORV_BINARY " -p*" + tail + std::string(1, '\0'));
}

// The long name hides the password the same way, after its '=' or as
// the word after the name.
TEST(PasswordArgument, LongNameFormsShowOneStar) {
    const std::vector<std::string> base = {
        "--user", "a", "-h", "127.0.0.1", "-i", DORV_SOURCE_DIR "/LICENSE", "-d", "in"};
    const struct {
        std::vector<std::string> given;
        std::string shown;
    } cases[] = {
        {{"--password=abc"}, "--password=*"},
        {{"--password", "abc"}, "--password *"},
        {{"--pass=a-much-longer-password-1234567890"}, "--pass=*"},
    };
    std::string tail = " --user a -h 127.0.0.1 -i " DORV_SOURCE_DIR "/LICENSE -d in";
    for (const auto &c : cases) {
        std::vector<std::string> args = c.given;
        args.insert(args.end(), base.begin(), base.end());
        EXPECT_EQ(shown_arguments(args), DORV_BINARY " " + c.shown + tail + std::string(1, '\0'))
            << c.shown;
    }
}

} // namespace
} // namespace dorv::test
