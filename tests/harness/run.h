// Runs a program (normally the built dorv) as a child process without a
// shell, with standard input from /dev/null, and collects its standard
// output and standard error separately, its exit status and its wall time.
// A hard time limit kills the child's whole process group.
//
//     dorv::test::run_result r;
//     ASSERT_EQ(dorv::test::run_dorv({"-u", "anna", "-p", "pw", "-h", "127.0.0.1",
//                                     "-i", "f.txt", "-d", "in"}, r), 0);
//     EXPECT_FALSE(r.timed_out);
//     EXPECT_EQ(r.exit_code, 0) << r.err;
//     EXPECT_NE(r.out.find("[Upload finished]"), std::string::npos);
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace dorv::test {

struct run_options {
    std::string cwd{};    // working directory of the child; "" keeps ours
    int limit_ms = 60000; // then the child and its process group get SIGKILL
    int uid = -1;         // as root: run as this user and group id, no other groups
    // Changes to the child's environment: "NAME=value" sets NAME, "NAME"
    // alone removes it; the rest is ours.
    std::vector<std::string> env{};
    // Called with the child's process id once it runs, before its output is read.
    std::function<void(pid_t)> started{};
};

struct run_result {
    int exit_code = -1;     // 0..255 when the program exited by itself, else -1
    int signal = 0;         // the signal that ended it (SIGKILL after a timeout), else 0
    bool timed_out = false; // the limit was reached and the child was killed
    double seconds = 0;     // wall time from start to end
    std::string out{};      // everything written to standard output
    std::string err{};      // everything written to standard error
};

// argv[0] is the program's path (no PATH search). 0 when the child ran (or
// was killed at the limit), -1 when it could not be started at all; a
// program that cannot be executed exits with 127.
int run_program(const std::vector<std::string> &argv, run_result &r, const run_options &o = {});

// The exit status and both streams of a run, for failure messages.
std::string describe(const run_result &r);

// How often what stands in text.
int count_of(const std::string &text, const std::string &what);
// The names a debug trace (out) shows STORed, whichever session sent
// them, sorted.
std::vector<std::string> stored_names(const std::string &out);

// Whether line (without its line break) is the summary line that ends a
// directory upload's standard output.
bool is_summary_line(const std::string &line);
// Takes that summary line off the end of out; false (out unchanged) when
// out does not end with one.
bool take_summary(std::string &out);

// run_program with the built dorv as argv[0].
int run_dorv(const std::vector<std::string> &args, run_result &r, const run_options &o = {});

} // namespace dorv::test
