// What a person sees in a terminal: dorv in a pseudo-terminal of a fixed
// size, its bytes played through a terminal of that width. The upload is
// held to a rate (-l) so that the lines have time to move.
#include "harness/run.h"
#include "harness/script_server.h"
#include "harness/servers.h"
#include "harness/terminal.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

namespace dorv::test {
namespace {

const std::regex PROGRESS("[0-9]+%  [0-9.]+ (B|KiB|MiB) of [0-9.]+ (B|KiB|MiB)  "
                          "([0-9.]+ (B|KiB|MiB)/s|--/s)(  [0-9]+:[0-9]{2} left)?");

class Terminal : public ::testing::Test {
  protected:
    script_server srv;
    std::string dir;
    run_result r;

    void SetUp() override {
        dir = make_temp_dir("dorv-term-");
        ASSERT_FALSE(dir.empty());
        ASSERT_EQ(script_start(srv), 0) << srv.error;
    }
    void TearDown() override {
        script_stop(srv);
        remove_tree(dir);
    }
    void run(std::vector<std::string> extra, terminal_options o) {
        std::vector<std::string> a{"-u", "anna", "-p", "pw", "-h", "127.0.0.1",
                                   "-d", "up",   "-w", "0",  "-r", "1"};
        a.insert(a.end(), extra.begin(), extra.end());
        o.cwd = dir;
        ASSERT_EQ(run_dorv_in_terminal(a, r, o), 0);
        ASSERT_FALSE(r.timed_out) << r.out;
    }
};

// One file: its line redrawn in place, at most ten times a second, with
// the percentage, the bytes of the size, the rate and the time left, and
// ended as the line off a terminal ends; at every width the line is cut
// to fit, so it never wraps onto a second line.
TEST_F(Terminal, FileProgressRedrawnInPlaceAndCutToWidth) {
    ASSERT_EQ(write_file(dir + "/f.bin", random_bytes(600 * 1024, 3)), 0);
    for (int cols : {200, 80, 40, 24}) {
        terminal_options o;
        o.cols = cols;
        ASSERT_NO_FATAL_FAILURE(run({"-i", "f.bin", "-l", "400K"}, o));
        std::string label = std::to_string(cols) + " columns";
        EXPECT_EQ(r.exit_code, 0) << label << r.out;
        std::vector<std::string> frames = redraws(r.out);
        ASSERT_GE(frames.size(), 3u) << label << r.out;
        EXPECT_LE(frames.size(), static_cast<size_t>(10 * r.seconds + 3)) << label;
        int last_pct = -1;
        bool time_left = false;
        for (const auto &f : frames) {
            EXPECT_LE(f.size(), static_cast<size_t>(cols - 1)) << label << ": " << f;
            if (cols == 200) {
                EXPECT_TRUE(std::regex_match(f, PROGRESS)) << f;
                EXPECT_NE(f.find(" of 600.0 KiB"), std::string::npos) << f;
            }
            int pct = std::stoi(f);
            EXPECT_GE(pct, last_pct) << f;
            last_pct = pct;
            time_left = time_left || f.find(" left") != std::string::npos;
        }
        if (cols == 200) {
            EXPECT_TRUE(time_left) << r.out;
        }
        // Narrower than the lines that scroll, the terminal wraps those.
        if (cols < 40) continue;
        std::vector<std::string> screen = screen_lines(r.out, cols);
        ASSERT_GE(screen.size(), 4u) << r.out;
        EXPECT_EQ(screen[0], "Upload f.bin to 127.0.0.1") << label;
        EXPECT_EQ(screen[1], "File is being uploaded, please wait...") << label;
        // The last percentage stays, and the finished line goes on from a tab.
        EXPECT_EQ(screen[2].substr(0, 8), "100%    ") << label << ": " << screen[2];
        EXPECT_EQ(screen[2].substr(8, 12), "      614400") << label << ": " << screen[2];
        EXPECT_EQ(screen.back(), "") << label;
    }
}

// Ctrl-C during the transfer: the process ends by the signal as it always
// has, and the terminal is left with the progress line as it stood, the
// terminal's "^C" wiped off it, and the cursor on a fresh line.
TEST_F(Terminal, CtrlCLeavesTheLineClean) {
    ASSERT_EQ(write_file(dir + "/f.bin", random_bytes(2 * 1024 * 1024, 4)), 0);
    terminal_options o;
    bool typed = false;
    o.on_output = [&](const std::string &so_far, int tty) {
        if (typed || redraws(so_far).size() < 3) return;
        typed = true;
        ASSERT_EQ(::write(tty, "\x03", 1), 1);
    };
    ASSERT_NO_FATAL_FAILURE(run({"-i", "f.bin", "-l", "200K"}, o));
    EXPECT_TRUE(typed);
    EXPECT_EQ(r.signal, SIGINT) << r.out;
    std::vector<std::string> screen = screen_lines(r.out, o.cols);
    ASSERT_GE(screen.size(), 2u);
    EXPECT_EQ(screen.back(), "") << r.out;
    const std::string &last = screen[screen.size() - 2];
    EXPECT_TRUE(std::regex_match(last, PROGRESS)) << last;
    for (const auto &l : screen)
        EXPECT_EQ(l.find("^C"), std::string::npos) << l;
}

// A tree over four sessions: one status line at the bottom, under the lines
// that scroll above it, counting files done of those found, bytes, the
// rate and the sessions at work with each one's file; at the end it gives
// way to the summary line, and every line left on the screen is whole.
TEST_F(Terminal, StatusLineUnderScrollingLinesWithFourSessions) {
    ASSERT_EQ(make_dirs(dir + "/tree"), 0);
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(
            write_file(dir + "/tree/f" + std::to_string(i) + ".bin", random_bytes(100 * 1024, i)),
            0);
    terminal_options o;
    o.cols = 160;
    ASSERT_NO_FATAL_FAILURE(run({"-i", "tree", "-j", "4", "-l", "400K"}, o));
    EXPECT_EQ(r.exit_code, 0) << r.out;
    std::vector<std::string> frames = redraws(r.out);
    ASSERT_GE(frames.size(), 3u) << r.out;
    const std::regex status("[0-8] of [1-8]\\+? files  [0-9.]+ (B|KiB|MiB) of [0-9.]+ (B|KiB|MiB)\\+?  "
                            "([0-9.]+ (B|KiB|MiB)/s|--/s)(  [0-9]+:[0-9]{2} left)?  [0-4] of 4 at "
                            "work(  \\[[1-4]\\] tree/f[0-7]\\.bin [0-9]+%)*");
    bool sessions_shown = false;
    for (const auto &f : frames) {
        EXPECT_TRUE(std::regex_match(f, status)) << f;
        EXPECT_LE(f.size(), 159u);
        sessions_shown = sessions_shown || f.find("] tree/f") != std::string::npos;
    }
    EXPECT_TRUE(sessions_shown) << r.out;
    // Halfway, the screen holds whole lines above and the status at the bottom.
    size_t mid = r.out.find("[Upload finished]");
    ASSERT_NE(mid, std::string::npos);
    mid = r.out.find("\x1b[K", mid);
    ASSERT_NE(mid, std::string::npos);
    std::vector<std::string> then = screen_lines(r.out.substr(0, mid + 3), o.cols);
    EXPECT_TRUE(std::regex_match(then.back(), status)) << then.back();
    for (size_t i = 0; i + 1 < then.size(); i++)
        EXPECT_TRUE(then[i].rfind("Upload tree/f", 0) == 0 ||
                    then[i].find("[Upload finished]") != std::string::npos)
            << then[i];
    // At the end: the finished lines and the summary, no status line left.
    std::vector<std::string> screen = screen_lines(r.out, o.cols);
    ASSERT_GE(screen.size(), 2u);
    EXPECT_EQ(screen.back(), "");
    EXPECT_TRUE(is_summary_line(screen[screen.size() - 2])) << screen[screen.size() - 2];
    int uploads = 0, finished = 0;
    for (size_t i = 0; i + 2 < screen.size(); i++) {
        if (screen[i].rfind("Upload tree/f", 0) == 0)
            uploads++;
        else if (screen[i].find("[Upload finished]") != std::string::npos)
            finished++;
        else
            ADD_FAILURE() << "a line that is neither: " << screen[i];
    }
    EXPECT_EQ(uploads, 8);
    EXPECT_EQ(finished, 8);
}

// One session over a tree: the status line names the file being sent and
// its percentage. The walk waits for each file here, so the total is known
// only at the last one.
TEST_F(Terminal, StatusLineOfOneSessionNamesItsFile) {
    ASSERT_EQ(make_dirs(dir + "/tree"), 0);
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(
            write_file(dir + "/tree/f" + std::to_string(i) + ".bin", random_bytes(300 * 1024, i)),
            0);
    terminal_options o;
    ASSERT_NO_FATAL_FAILURE(run({"-i", "tree", "-s", "-l", "400K"}, o));
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const std::regex status(
        "[0-2] of [12]\\+? files  [0-9.]+ (B|KiB|MiB) of [0-9.]+ KiB\\+?  ([0-9.]+ "
        "(B|KiB|MiB)/s|--/s)(  [0-9]+:[0-9]{2} left)?(  tree/f[01]\\.bin [0-9]+%)?");
    bool named = false;
    for (const auto &f : redraws(r.out)) {
        EXPECT_TRUE(std::regex_match(f, status)) << f;
        named = named || f.find("  tree/f1.bin ") != std::string::npos;
    }
    EXPECT_TRUE(named) << r.out;
}

} // namespace
} // namespace dorv::test
