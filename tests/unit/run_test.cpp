// The program runner: what a child printed on each stream, how it ended,
// and that a limit ends it; then the built dorv against the scripted server.
#include "harness/run.h"
#include "harness/script_server.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace dorv::test {
namespace {

// exit_code is -1 when a signal ended the child, and signal is 0 when it exited by itself. A run
// cut off by limit_ms shows as SIGKILL together with timed_out.
struct run_case {
    const char *name;
    std::vector<std::string> argv;
    int limit_ms;
    std::string out, err;
    int exit_code, signal;
    bool timed_out;
};

TEST(RunProgram, CaptureAndStatus) {
    // A program that cannot be started does not make run_program fail: it still returns 0, and the
    // exit code is 127, as in a shell. cat ends only at the end of its input, so its row would run
    // into the limit if stdin stayed open. With exec, sleep takes the shell's place, so the kill
    // hits the sleeper itself.
    const std::vector<run_case> cases = {
        {"streams apart",
         {"/bin/sh", "-c", "echo a; echo b >&2; exit 3"},
         5000,
         "a\n",
         "b\n",
         3,
         0,
         false},
        {"exit -1", {"/bin/sh", "-c", "exit 255"}, 5000, "", "", 255, 0, false},
        {"signal", {"/bin/sh", "-c", "kill -TERM $$"}, 5000, "", "", -1, SIGTERM, false},
        {"no such program", {"/nonexistent/prog"}, 5000, "", "", 127, 0, false},
        {"stdin is empty", {"/bin/cat"}, 5000, "", "", 0, 0, false},
        {"timeout",
         {"/bin/sh", "-c", "echo early; exec sleep 20"},
         300,
         "early\n",
         "",
         -1,
         SIGKILL,
         true},
        // A grandchild holding the pipes open must not stretch the wait.
        {"background child",
         {"/bin/sh", "-c", "sleep 20 & echo done"},
         5000,
         "done\n",
         "",
         0,
         0,
         false},
    };
    for (const auto &c : cases) {
        run_result r;
        ASSERT_EQ(run_program(c.argv, r, {.limit_ms = c.limit_ms}), 0) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
        EXPECT_EQ(r.signal, c.signal) << c.name;
        EXPECT_EQ(r.timed_out, c.timed_out) << c.name;
        // Well below the 20 s sleeps, so a runner that waited for a sleeper to end by itself would
        // fail here.
        EXPECT_LT(r.seconds, 5.0) << c.name;
    }
    run_result r;
    ASSERT_EQ(run_program({"/bin/pwd"}, r, {.cwd = "/usr/bin"}), 0);
    EXPECT_EQ(r.out, "/usr/bin\n");
}

// The child's environment is ours but for the changes asked for.
TEST(RunProgram, EnvironmentChanges) {
    ASSERT_EQ(::setenv("DORV_RUN_KEPT", "kept", 1), 0);
    ASSERT_EQ(::setenv("DORV_RUN_GONE", "gone", 1), 0);
    ASSERT_EQ(::setenv("DORV_RUN_SET", "old", 1), 0);
    run_options o;
    // A bare name removes the variable; NAME=value replaces an inherited value or adds a new one.
    o.env = {"DORV_RUN_GONE", "DORV_RUN_SET=new", "DORV_RUN_ADDED=added"};
    run_result r;
    // ${X-none} gives none only for an unset variable. One merely emptied would vanish from the
    // line, so removing and emptying look different.
    ASSERT_EQ(run_program({"/bin/sh", "-c",
                           "echo ${DORV_RUN_KEPT-none} ${DORV_RUN_GONE-none} ${DORV_RUN_SET-none} "
                           "${DORV_RUN_ADDED-none}"},
                          r, o),
              0);
    EXPECT_EQ(r.out, "kept none new added\n");
    ::unsetenv("DORV_RUN_KEPT");
    ::unsetenv("DORV_RUN_GONE");
    ::unsetenv("DORV_RUN_SET");
}

// The example of script_server.h: the built dorv against the defaults.
TEST(RunDorv, DorvUploadsToScriptedServer) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char dir[] = "/tmp/dorv-harness-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/notes.txt";
    std::string bytes(10000, 'n');
    {
        // The inner block closes the stream, so the bytes are written out before dorv opens the
        // file.
        std::ofstream f(path, std::ios::binary);
        f << bytes;
    }
    script_server s;
    ASSERT_EQ(script_start(s), 0) << s.error;
    run_result r;
    ASSERT_EQ(run_dorv({"-u", "anna", "-p", "pw", "-h", "127.0.0.1", "-i", path, "-d", "in"}, r,
                       {.limit_ms = 30000}),
              0);
    // The server is stopped before its records are read below, so no session is still adding to
    // them.
    script_stop(s);
    std::remove(path.c_str());
    ::rmdir(dir);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(s.conns.size(), 1u) << script_dialog(s);
    // Compared whole, so an extra, missing or reordered command fails. The first SIZE comes before
    // any copy exists; the second follows STOR, when the server holds the 10000 bytes.
    EXPECT_EQ(s.conns[0].lines,
              (std::vector<std::string>{"USER anna", "PASS pw", "SYST", "TYPE I", "REST 100",
                                        "REST 0", "CWD in/", "SIZE notes.txt", "PASV", "REST 0",
                                        "STOR notes.txt", "SIZE notes.txt", "QUIT"}))
        << script_dialog(s);
    ASSERT_EQ(s.uploads.size(), 1u);
    EXPECT_EQ(s.uploads[0].rest, 0);
    // Comparing inside EXPECT_TRUE keeps a failure from printing both long strings; the received
    // size is shown instead.
    EXPECT_TRUE(s.uploads[0].bytes == bytes) << s.uploads[0].bytes.size() << " bytes";
}

} // namespace
} // namespace dorv::test
