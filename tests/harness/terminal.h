// Runs a program in a pseudo-terminal of a fixed size, as a person would in
// a terminal window, and reads back what the screen shows: the bytes the
// program wrote, played through a small terminal of the same width.
#pragma once

#include "harness/run.h"

#include <functional>
#include <string>
#include <vector>

namespace dorv::test {

struct terminal_options {
    int cols = 80;
    int rows = 24;
    std::string cwd{};
    int limit_ms = 60000;
    // Called with everything written so far each time more comes; may
    // write to the terminal (keys typed) through the descriptor given.
    std::function<void(const std::string &so_far, int tty)> on_output{};
};

// The program's output, standard output and error together as the terminal
// got them, in r.out (r.err stays empty); its status as run_program tells.
// 0, or -1 when it could not be started.
int run_in_terminal(const std::vector<std::string> &argv, run_result &r,
                    const terminal_options &o = {});
int run_dorv_in_terminal(const std::vector<std::string> &args, run_result &r,
                         const terminal_options &o = {});

// The lines the bytes leave on a terminal cols wide, every line that ever
// scrolled by included, without their trailing blanks. CR, LF, tab,
// backspace, ESC [ K and autowrap are played; other escape sequences are
// skipped.
std::vector<std::string> screen_lines(const std::string &bytes, int cols);

// The texts of every redraw of the line at the bottom: what stands between
// a CR and the ESC [ K after it.
std::vector<std::string> redraws(const std::string &bytes);

} // namespace dorv::test
