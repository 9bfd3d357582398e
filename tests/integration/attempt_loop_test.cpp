// What each way an attempt can end leads to, for one file uploaded alone,
// over a kept session (-s) and over sessions side by side (-j 2): how
// many attempts the file's record counts, how many waits, how many logins,
// what the record says became of it and the exit status. The three run
// the same loop of attempts; where the pool differs (a session turned away
// leaves the file to the other one without counting the attempt, a
// session the server closes hands its file back), the table says so.
#include "harness/run.h"
#include "harness/script_server.h"
#include "harness/servers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace dorv::test {
namespace {

enum loop_mode { ALONE, KEPT, POOL };

// What one mode of a case must show.
struct seen {
    int attempts; // in the file's record
    int waits;    // "Waiting to restart..." lines
    int logins;   // control connections the server accepted
    int status;   // exit status
};

struct loop_case {
    const char *name;
    std::vector<script_rule> rules;
    std::vector<std::string> extra; // options beyond the common ones
    const char *outcome;            // in the file's record
    const char *err_has;            // a line the run's standard error holds; "" for none
    seen by_mode[3];                // ALONE, KEPT, POOL
    bool copy_before = false;       // the server holds the file already
    bool partial_before = false;    // ...or its first 1000 bytes, and ignores REST
};

class AttemptLoop : public ::testing::TestWithParam<loop_mode> {
  protected:
    std::string dir, bytes;
    void SetUp() override {
        dir = make_temp_dir("dorv-loop-");
        ASSERT_FALSE(dir.empty());
        make_dirs(dir + "/t");
        bytes = random_bytes(3000, 17);
        ASSERT_EQ(write_file(dir + "/t/f.bin", bytes), 0);
    }
    void TearDown() override {
        if (!HasFailure()) remove_tree(dir);
    }
    // The server's path of the file in this mode.
    std::string remote() const { return GetParam() == ALONE ? "/in/f.bin" : "/in/t/f.bin"; }
};

TEST_P(AttemptLoop, EachOutcomeLeadsWhereItShould) {
    const std::string turned = "421 Too many connections";
    const loop_case cases[] = {
        {"arrives at once", {}, {}, "sent", "", {{1, 0, 1, 0}, {1, 0, 1, 0}, {1, 0, 1, 0}}},
        {"a failed attempt waits, then the next one logs in again",
         {{.cmd = "STOR", .conn = 1, .reply = "452 Insufficient storage space"}},
         {},
         "sent",
         "Cannot create data socket (452 Insufficient storage space)\n",
         {{2, 1, 2, 0}, {2, 1, 2, 0}, {2, 1, 2, 0}}},
        // The server took the restart marker and wrote from 0 anyway: its
        // copy is not the file, and the next attempt sends it whole at once.
        {"a copy that is not the file is sent again at once",
         {},
         {},
         "sent",
         "The server did not restart the upload correctly: sending whole files from now on\n",
         {{2, 0, 2, 0}, {2, 0, 1, 0}, {2, 0, 1, 0}},
         false,
         true},
        {"a file the server refuses for good ends at once",
         {{.cmd = "STOR", .reply = "553 Could not create file."}},
         {},
         "refused",
         "(553 Could not create file.)\n",
         {{1, 0, 1, 255}, {1, 0, 1, 1}, {1, 0, 1, 1}}},
        {"a copy the server will not rename ends at once",
         {{.cmd = "RNFR", .reply = "550 Not enough privileges"}},
         {"-T"},
         "refused",
         "refused: 550 Not enough privileges\n",
         {{1, 0, 1, 1}, {1, 0, 1, 1}, {1, 0, 1, 1}}},
        {"a copy up to date is left alone",
         {{.cmd = "MDTM", .reply = "213 20900101000000"}},
         {"-N"},
         "up to date",
         "",
         {{1, 0, 1, 0}, {1, 0, 1, 0}, {1, 0, 1, 0}},
         true},
        // The pool hands the file back, the attempt counted, and waits.
        {"a session the server closes is shown, waited for and logged in again",
         {{.cmd = "SIZE", .conn = 1, .reply = "421 Timeout.", .action = REPLY_THEN_CLOSE}},
         {},
         "sent",
         "The server ended the session (421 Timeout.)\n",
         {{2, 1, 2, 0}, {2, 1, 2, 0}, {2, 1, 2, 0}}},
        // Alone it is a failed attempt; in the pool the session leaves the
        // file to the other one, not counting the attempt, and no wait.
        {"a login turned away",
         {{.cmd = GREETING, .conn = 1, .reply = turned, .action = REPLY_THEN_CLOSE}},
         {},
         "sent",
         "(421 Too many connections)",
         {{2, 1, 2, 0}, {2, 1, 2, 0}, {1, 0, 2, 0}}},
        {"a refusal no attempt can get past ends the run",
         {{.cmd = "PASS", .reply = "530 Login incorrect."}},
         {},
         "failed",
         "Login refused (530 Login incorrect.)\n",
         {{1, 0, 1, 255}, {1, 0, 1, 1}, {1, 0, 1, 1}}},
    };
    const loop_mode mode = GetParam();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const seen &want = c.by_mode[mode];
        script_server srv;
        // Where the login stands, so the kept sessions need no second login.
        srv.rules = {{.cmd = "PWD", .reply = "257 \"/\""}};
        srv.rules.insert(srv.rules.end(), c.rules.begin(), c.rules.end());
        if (c.copy_before) srv.files[remote()] = bytes;
        if (c.partial_before) {
            srv.files[remote()] = bytes.substr(0, 1000);
            srv.rest = REST_IGNORED;
        }
        ASSERT_EQ(script_start(srv), 0) << srv.error;
        std::string log = dir + "/run.log";
        std::remove(log.c_str());
        std::vector<std::string> args = {"-u", "anna", "-p", "pw", "-h", "127.0.0.1", "-d",
                                         "in", "-r",   "3",  "-w", "0",  "--log",     log};
        if (mode == ALONE) args.insert(args.end(), {"-i", "t/f.bin"});
        if (mode == KEPT) args.insert(args.end(), {"-i", "t", "-s"});
        if (mode == POOL) args.insert(args.end(), {"-i", "t", "-j", "2"});
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        run_result r;
        run_options o;
        o.cwd = dir;
        o.limit_ms = 30000;
        ASSERT_EQ(run_dorv(args, r, o), 0);
        script_stop(srv);
        ASSERT_FALSE(r.timed_out) << describe(r, srv);
        EXPECT_EQ(r.exit_code, want.status) << describe(r, srv);
        EXPECT_EQ(static_cast<int>(srv.conns.size()), want.logins) << describe(r, srv);
        EXPECT_EQ(count_of(r.err, "Waiting to restart...\n"), want.waits) << r.err;
        if (*c.err_has != '\0') {
            EXPECT_EQ(count_of(r.err, c.err_has), 1) << r.err;
        }
        if (mode == POOL && c.rules.size() == 1 && c.rules[0].cmd == GREETING) {
            EXPECT_EQ(count_of(r.err, "; the other sessions go on\n"), 1) << r.err;
        }
        std::string text;
        ASSERT_EQ(read_file(log, text), 0);
        int files = 0;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            nlohmann::json j = nlohmann::json::parse(text.substr(at, end - at), nullptr, false);
            at = end + 1;
            if (!j.is_object() || j.value("event", "") != "file") continue;
            files++;
            EXPECT_EQ(j.value("outcome", ""), c.outcome) << text;
            EXPECT_EQ(j.value("attempts", -1), want.attempts) << text;
        }
        EXPECT_EQ(files, 1) << text;
        if (std::string(c.outcome) == "sent") {
            EXPECT_EQ(srv.files[remote()], bytes) << describe(r, srv);
        }
    }
}

std::string mode_name(const ::testing::TestParamInfo<loop_mode> &info) {
    return info.param == ALONE ? "Alone" : info.param == KEPT ? "KeptSession" : "TwoSessions";
}

INSTANTIATE_TEST_SUITE_P(Modes, AttemptLoop, ::testing::Values(ALONE, KEPT, POOL), mode_name);

} // namespace
} // namespace dorv::test
