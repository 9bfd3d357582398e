// What the server's refusals do, through the scripted server: which are
// tried again and which end the file or the run at once, the reply line
// shown beside dorv's own message, and the exit status.
#include "harness/run.h"
#include "harness/script_server.h"
#include "harness/servers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorv::test {
namespace {

using lines = std::vector<std::string>;

const lines LOGIN = {"USER anna", "PASS pw", "SYST", "TYPE I", "REST 100", "REST 0"};
const lines UPLOAD_START = {"CWD in/", "SIZE f.bin", "PASV", "REST 0", "STOR f.bin"};

lines operator+(lines a, const lines &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct refusal_case {
    const char *name;
    script_rule rule;
    std::vector<lines> transcripts; // one per control connection
    std::string err;
    int exit_code;
};

const std::string WAIT = "Waiting to restart...\n";

class Refusals : public ::testing::Test {
  protected:
    std::string dir, path;
    void SetUp() override {
        dir = make_temp_dir("dorv-refusal-");
        ASSERT_FALSE(dir.empty());
        path = dir + "/f.bin";
        ASSERT_EQ(write_file(path, random_bytes(3000, 5)), 0);
    }
    void TearDown() override { remove_tree(dir); }
};

// -r 3 allows three attempts; the wait is a whole minute, so a refusal
// that waited where it must not would show in the run's time.
TEST_F(Refusals, Table) {
    const std::string temp530 = "530 Too many users, try again later";
    const std::string greet421 = "421 There are too many connections from your internet address.";
    const std::string limit530 =
        "530 Sorry, the maximum number of clients (3) from your host are already connected.";
    const refusal_case cases[] = {
        {"wrong password ends the run",
         {.cmd = "PASS", .reply = "530 Login incorrect."},
         {{"USER anna", "PASS pw"}},
         "Login refused (530 Login incorrect.)\n",
         255},
        {"unknown user ends the run",
         {.cmd = "USER", .reply = "530 Permission denied."},
         {{"USER anna"}},
         "Login refused (530 Permission denied.)\n",
         255},
        {"password refused for now is tried again",
         {.cmd = "PASS", .conn = 1, .reply = temp530},
         {{"USER anna", "PASS pw", "QUIT"}, LOGIN + UPLOAD_START + lines{"SIZE f.bin", "QUIT"}},
         "Login refused (" + temp530 + ")\n" + WAIT,
         0},
        {"busy server is tried again",
         {.cmd = "PASS", .conn = 1, .reply = "530 Server busy"},
         {{"USER anna", "PASS pw", "QUIT"}, LOGIN + UPLOAD_START + lines{"SIZE f.bin", "QUIT"}},
         "Login refused (530 Server busy)\n" + WAIT,
         0},
        // proftpd's MaxClientsPerHost and MaxClientsPerUser answer PASS so.
        {"limit on clients in the server's words is tried again",
         {.cmd = "PASS", .conn = 1, .reply = limit530},
         {{"USER anna", "PASS pw", "QUIT"}, LOGIN + UPLOAD_START + lines{"SIZE f.bin", "QUIT"}},
         "Login refused (" + limit530 + ")\n" + WAIT,
         0},
        {"TLS required by the user's reply ends the run",
         {.cmd = "USER", .reply = "550 SSL/TLS required on the control channel"},
         {{"USER anna"}},
         "The server wants TLS on the control connection: try -e (550 SSL/TLS required on the "
         "control channel)\n",
         255},
        {"reconnect using TLS ends the run",
         {.cmd = "USER", .reply = "421 Please reconnect using TLS"},
         {{"USER anna"}},
         "The server wants TLS on the control connection: try -e (421 Please reconnect using "
         "TLS)\n",
         255},
        {"refused greeting sends no user name and is tried again",
         {.cmd = GREETING, .conn = 1, .reply = greet421, .action = REPLY_THEN_CLOSE},
         {{"QUIT"}, LOGIN + UPLOAD_START + lines{"SIZE f.bin", "QUIT"}},
         "The server refused the connection (" + greet421 + ")\n" + WAIT,
         0},
        {"refused greeting every time uses every attempt",
         {.cmd = GREETING, .reply = greet421, .action = REPLY_THEN_CLOSE},
         {{"QUIT"}, {"QUIT"}, {"QUIT"}},
         "The server refused the connection (" + greet421 + ")\n" + WAIT +
             "The server refused the connection (" + greet421 + ")\n" + WAIT +
             "The server refused the connection (" + greet421 + ")\n",
         255},
        {"STOR refused for good ends the file at once",
         {.cmd = "STOR", .reply = "553 Could not create file."},
         {LOGIN + UPLOAD_START + lines{"QUIT"}},
         "The server refused to store the file: in/f.bin (553 Could not create file.)\n",
         255},
        {"STOR of a directory ends the file at once",
         {.cmd = "STOR", .reply = "550 f.bin: Not a regular file"},
         {LOGIN + UPLOAD_START + lines{"QUIT"}},
         "The server refused to store the file: in/f.bin (550 f.bin: Not a regular file)\n",
         255},
        {"STOR refused for now tries the other way, then again",
         {.cmd = "STOR", .conn = 1, .reply = "452 Insufficient storage space"},
         {LOGIN + UPLOAD_START + lines{"PORT", "REST 0", "STOR f.bin"},
          LOGIN + UPLOAD_START + lines{"SIZE f.bin", "QUIT"}},
         "Cannot create data socket (452 Insufficient storage space)\n" + WAIT,
         0},
        {"server ending the session says so",
         {.cmd = "SIZE", .conn = 1, .reply = "421 Timeout.", .action = REPLY_THEN_CLOSE},
         {LOGIN + lines{"CWD in/", "SIZE f.bin"},
          LOGIN + UPLOAD_START + lines{"SIZE f.bin", "QUIT"}},
         "The server ended the session (421 Timeout.)\n" + WAIT,
         0},
    };
    for (const auto &c : cases) {
        script_server srv;
        srv.rules = {c.rule};
        ASSERT_EQ(script_start(srv), 0) << srv.error;
        // Waits of a minute: only the cases that are tried again may wait,
        // and those the script lets through at the second attempt; the
        // others must end without any wait.
        bool retried = c.transcripts.size() > 1;
        lines args = {"-u", "anna", "-p", "pw", "-h", "127.0.0.1", "-d",
                      "in", "-i",   path, "-r", "3",  "-w",        retried ? "0" : "1"};
        run_result r;
        run_options o;
        o.limit_ms = 30000;
        ASSERT_EQ(run_dorv(args, r, o), 0);
        script_stop(srv);
        ASSERT_FALSE(r.timed_out) << c.name << describe(r, srv);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name << describe(r, srv);
        ASSERT_EQ(srv.conns.size(), c.transcripts.size()) << c.name << describe(r, srv);
        for (size_t i = 0; i < c.transcripts.size(); i++) {
            lines got = srv.conns[i].lines;
            for (auto &l : got)
                if (l.rfind("PORT ", 0) == 0) l = "PORT"; // its port is the system's choice
            // A refused greeting closes at once; whether QUIT got there first is a race.
            if (got.empty() && c.transcripts[i] == lines{"QUIT"}) got = {"QUIT"};
            EXPECT_EQ(got, c.transcripts[i]) << c.name << " connection " << i + 1;
        }
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_LT(r.seconds, 20.0) << c.name;
    }
}

// A 530 to the name and password that logged in earlier in the run is no
// wrong password (the server counts the sessions of a user or address):
// the file is tried again after the wait instead of the run ending.
TEST_F(Refusals, RefusalOfAnAcceptedLoginIsTriedAgain) {
    script_server srv;
    srv.rules = {{.cmd = "SIZE", .conn = 1, .reply = "421 Timeout.", .action = REPLY_THEN_CLOSE},
                 {.cmd = "PASS", .conn = 2, .reply = "530 Login incorrect."}};
    ASSERT_EQ(script_start(srv), 0) << srv.error;
    run_result r;
    ASSERT_EQ(run_dorv({"-u", "anna", "-p", "pw", "-h", "127.0.0.1", "-d", "in", "-i", path, "-r",
                        "3", "-w", "0"},
                       r),
              0);
    script_stop(srv);
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    ASSERT_EQ(srv.conns.size(), 3u) << describe(r, srv);
    EXPECT_EQ(srv.conns[1].lines, (lines{"USER anna", "PASS pw", "QUIT"}));
    EXPECT_EQ(r.err, "The server ended the session (421 Timeout.)\n" + WAIT +
                         "Login refused (530 Login incorrect.)\n" + WAIT);
    ASSERT_EQ(srv.uploads.size(), 1u);
    EXPECT_TRUE(srv.uploads[0].bytes == random_bytes(3000, 5));
}

// A file the server will not take is passed over at once; the rest of the
// tree arrives and the status says that one did not.
TEST_F(Refusals, RefusedFileInATreeLetsTheRestArrive) {
    ASSERT_EQ(make_dirs(dir + "/tree"), 0);
    ASSERT_EQ(write_file(dir + "/tree/a.bin", "AAAA"), 0);
    ASSERT_EQ(write_file(dir + "/tree/b.bin", "BBBB"), 0);
    script_server srv;
    srv.rules = {{.cmd = "STOR", .conn = 1, .reply = "553 Could not create file."}};
    ASSERT_EQ(script_start(srv), 0) << srv.error;
    run_result r;
    run_options o;
    o.cwd = dir;
    ASSERT_EQ(run_dorv({"-u", "anna", "-p", "pw", "-h", "127.0.0.1", "-d", "in", "-i", "tree", "-w",
                        "1", "-r", "3"},
                       r, o),
              0);
    script_stop(srv);
    EXPECT_EQ(r.exit_code, 1) << describe(r, srv);
    ASSERT_EQ(srv.conns.size(), 2u) << describe(r, srv);
    ASSERT_EQ(srv.uploads.size(), 1u) << describe(r, srv);
    std::string refused = srv.conns[0].lines[srv.conns[0].lines.size() - 2].substr(5);
    std::string arrived = srv.uploads[0].name;
    EXPECT_NE(refused, arrived);
    EXPECT_EQ(r.err, "The server refused to store the file: in/tree/" + refused +
                         " (553 Could not create file.)\n");
    EXPECT_LT(r.seconds, 20.0);
}

// The upload lines and the errors keep their order in one combined log:
// standard output goes out line by line even into a pipe.
TEST_F(Refusals, CombinedLogKeepsTheOrder) {
    script_server srv;
    srv.rules = {{.cmd = "PASS", .conn = 1, .reply = "421 Too many connections"}};
    ASSERT_EQ(script_start(srv), 0) << srv.error;
    run_result r;
    std::string cmd = std::string(DORV_BINARY) +
                      " -u anna -p pw -h 127.0.0.1 -d in -w 0 -r 2 -i '" + path + "' 2>&1";
    ASSERT_EQ(run_program({"/bin/sh", "-c", cmd}, r), 0);
    script_stop(srv);
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    std::string upload = "Upload " + path + " to 127.0.0.1\n";
    std::string refused = "Login refused (421 Too many connections)\n" + WAIT;
    EXPECT_EQ(r.out.substr(0, upload.size() + refused.size()), upload + refused) << r.out;
    EXPECT_NE(r.out.find("[Upload finished]\n"), std::string::npos) << r.out;
}

// -q leaves standard output empty and still says what went wrong.
TEST_F(Refusals, QuietShowsOnlyTheErrors) {
    for (bool fail : {false, true}) {
        script_server srv;
        if (fail) srv.rules = {{.cmd = "STOR", .reply = "553 Could not create file."}};
        ASSERT_EQ(script_start(srv), 0) << srv.error;
        run_result r;
        ASSERT_EQ(run_dorv({"-q", "-u", "anna", "-p", "pw", "-h", "127.0.0.1", "-d", "in", "-i",
                            path, "-w", "0", "-r", "1"},
                           r),
                  0);
        script_stop(srv);
        EXPECT_EQ(r.out, "") << fail;
        EXPECT_EQ(r.exit_code, fail ? 255 : 0) << describe(r, srv);
        EXPECT_EQ(r.err, fail ? "The server refused to store the file: in/f.bin (553 Could not "
                                "create file.)\n"
                              : "")
            << fail;
        EXPECT_EQ(srv.uploads.size(), fail ? 0u : 1u);
    }
}

} // namespace
} // namespace dorv::test
