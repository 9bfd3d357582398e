// The lines a terminal shows: what each holds, and how a narrow window cuts
// them.
#include "console/screen.h"

#include <gtest/gtest.h>

#include <string>

namespace dorv {
namespace {

TEST(ScreenLines, FileProgressAndItsCut) {
    struct {
        int64_t done, size;
        double rate;
        int width;
        const char *text;
    } cases[] = {
        {524288000 / 2, 524288000, 52428800, 200,
         "50%  250.0 MiB of 500.0 MiB  50.0 MiB/s  0:05 left"},
        {100, 1000, -1, 200, "10%  100 B of 1000 B  --/s"},
        {0, 0, -1, 200, "100%  0 B of 0 B  --/s"},
        {1, 3 * 1024LL * 1024 * 1024 * 1024, 1, 200, "0%  1 B of 3.0 TiB  1 B/s  99:59:59 left"},
        // The last column stays free, so the line never wraps.
        {524288000 / 2, 524288000, 52428800, 20, "50%  250.0 MiB of 5"},
        {524288000 / 2, 524288000, 52428800, 1, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(progress_text(c.done, c.size, c.rate, c.width), c.text) << c.width;
}

// The run's counts first; each session's file only whole, as far as the
// width allows; a name's control characters escaped.
TEST(ScreenLines, StatusCountsThenSessionsAsTheyFit) {
    status_counts c;
    c.files_done = 3;
    c.files_found = 8;
    c.bytes_done = 3 * 1048576;
    c.bytes_found = 8 * 1048576;
    c.rate = 1048576;
    c.sessions = 4;
    status_session s[] = {{"", 0, 0}, {"tree/a.bin", 50, 100}, {"", 0, 0}, {"tree/b\nx.bin", 1, 4}};
    const std::string counts = "3 of 8+ files  3.0 MiB of 8.0 MiB+  1.0 MiB/s  2 of 4 at work";
    EXPECT_EQ(status_text(c, s, 4, 200), counts + "  [1] tree/a.bin 50%  [3] tree/b\\nx.bin 25%");
    EXPECT_EQ(status_text(c, s, 4, static_cast<int>(counts.size()) + 25),
              counts + "  [1] tree/a.bin 50%");
    EXPECT_EQ(status_text(c, s, 4, 30), counts.substr(0, 29));
    // The walk over: the total is known, and the time left with it.
    c.walk_done = true;
    c.sessions = 1;
    status_session one[] = {{"tree/a.bin", 50, 100}};
    EXPECT_EQ(status_text(c, one, 1, 200),
              "3 of 8 files  3.0 MiB of 8.0 MiB  1.0 MiB/s  0:05 left  tree/a.bin 50%");
}

} // namespace
} // namespace dorv
