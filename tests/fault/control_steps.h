// The control connection lost at one step of the conversation: a case is
// a script for the first control connection; check_step runs the built
// dorv against it and checks that the run ends, with exit 0, with the
// whole file on the server (the bytes of every data connection put
// together at their REST offsets).
#pragma once

#include "harness/run.h"
#include "harness/script_server.h"
#include "harness/servers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace dorv::test {

// A file larger than what the loopback socket buffers hold, so a server
// that stops taking data makes the client's sends fail rather than vanish
// into the kernel.
constexpr size_t FILE_SIZE = 16 * 1024 * 1024;
constexpr int RUN_LIMIT_MS = 60000;

// The server's copy after every upload: each one's bytes written from its
// REST offset on, over what earlier ones left.
inline std::string assembled(const std::vector<script_upload> &uploads, std::string &problem) {
    std::string file;
    for (const auto &u : uploads) {
        if (!u.connected) continue;
        if (u.rest < 0 || static_cast<size_t>(u.rest) > file.size()) {
            problem = "an upload started at " + std::to_string(u.rest) + " past the " +
                      std::to_string(file.size()) + " bytes the server had";
            return file;
        }
        file = file.substr(0, static_cast<size_t>(u.rest)) + u.bytes;
    }
    return file;
}

struct step_case {
    const char *name;
    std::vector<script_rule> rules; // all on connection 1
    bool active = false;            // run with -t
    int connections;                // control connections the run needs
};

inline void PrintTo(const step_case &c, std::ostream *os) {
    *os << c.name;
}

// One run of the built dorv against the script of c; the checks every
// such run must pass.
inline void check_step(const step_case &c) {
    std::string work = make_temp_dir("dorv-ctl-");
    ASSERT_FALSE(work.empty());
    std::string bytes = random_bytes(FILE_SIZE, 11);
    ASSERT_EQ(write_file(work + "/f.bin", bytes), 0);

    script_server s;
    s.rules = c.rules;
    s.limit_ms = 20000;
    s.data_wait_ms = 5000;
    ASSERT_EQ(script_start(s), 0) << s.error;
    std::vector<std::string> args{
        "-u", "anna",   "-p", "pw", "-h", "127.0.0.1", "-i", work + "/f.bin",
        "-d", "in/sub", "-w", "0",  "-r", "4"};
    if (c.active) args.push_back("-t");
    run_result r;
    run_options o;
    o.limit_ms = RUN_LIMIT_MS;
    ASSERT_EQ(run_dorv(args, r, o), 0);
    script_stop(s);

    EXPECT_FALSE(r.timed_out) << "the run hung: " << script_dialog(s);
    EXPECT_EQ(r.exit_code, 0) << r.err << script_dialog(s);
    EXPECT_EQ(static_cast<int>(s.conns.size()), c.connections) << script_dialog(s);
    std::string problem;
    std::string got = assembled(s.uploads, problem);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(got.size(), bytes.size()) << script_dialog(s);
    EXPECT_TRUE(got == bytes) << "the server's copy differs from the file";
    std::printf("[ figures ] %s: %d connections, %.2f s\n", c.name,
                static_cast<int>(s.conns.size()), r.seconds);
    remove_tree(work);
}

inline script_rule close_at(const char *cmd, int nth = 0, reply_action a = REPLY_CLOSE) {
    script_rule r;
    r.cmd = cmd;
    r.conn = 1;
    r.nth = nth;
    r.action = a;
    return r;
}

inline script_rule refuse(const char *cmd, int nth) {
    script_rule r;
    r.cmd = cmd;
    r.conn = 1;
    r.nth = nth;
    r.reply = "550 no such directory";
    return r;
}

inline script_rule stor_with(reply_action final_action, data_fault data = DATA_READ,
                             size_t close_after = 0) {
    script_rule r;
    r.cmd = "STOR";
    r.conn = 1;
    r.final_action = final_action;
    r.data = data;
    r.close_after = close_after;
    return r;
}

} // namespace dorv::test
