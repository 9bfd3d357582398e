// What a person watching the run on a terminal sees: one line at the
// bottom, redrawn in place (a file's progress, or a directory upload's
// status), under the lines that scroll above it. Off a terminal, or with
// -q, nothing here draws and every line goes out as it always has.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace dorv {

// Decides, once, before the upload starts, whether the run draws: standard
// output is a terminal and the run is not quiet. directory: the bottom
// line is the run's status line rather than one file's progress.
// sessions: side by side, 1 without -j.
void screen_start(bool quiet, bool directory, int sessions);
// Whether it does.
bool screen_on();
// printf to standard output, above the bottom line when there is one.
[[gnu::format(printf, 1, 2)]] void say(const char *format, ...);
// Around a message written to standard error: the bottom line goes away
// first and comes back after, so the message stands on a line of its own.
void screen_hide();
void screen_show();
// The run is over: the bottom line goes for good.
void screen_stop();

// What the status line counts. The walk found a file of size bytes; the
// walk has ended (the total is known).
void screen_found(int64_t size);
void screen_walk_done();
// Session's file ended (whatever became of it): size bytes of the run are
// done, and the session is between files.
void screen_file_done(int session, int64_t size);
// Session took a file for a directory upload: it is at work on it.
void screen_file_taken(int session, std::string_view name, int64_t size);

// Session (0: the run's own) starts sending name, of size bytes, from at.
void screen_file(int session, std::string_view name, int64_t size, int64_t at);
// Its transfer stands at done bytes, sent more bytes since the last call.
// Costs a clock read unless a redraw is due (at most ten a second).
void screen_progress_due(int session, int64_t done, int64_t sent);
inline void screen_progress(int session, int64_t done, int64_t sent) {
    if (screen_on()) screen_progress_due(session, done, sent);
}
// Its transfer is over (failed: the bytes do not count); for the run's own
// single file, the percentage text last_pct stays on the line ("100%"), as
// off a terminal.
void screen_file_end(int session, bool failed, std::string_view last_pct);

// The lines themselves, for the tests: a file's progress and a directory
// upload's status, each cut to width columns. rate in bytes per second, a
// negative one not known yet.
std::string progress_text(int64_t done, int64_t size, double rate, int width);
struct status_session {
    std::string_view name; // its current file, empty when between files
    int64_t done, size;
};
struct status_counts {
    int64_t files_done = 0, files_found = 0;
    bool walk_done = false;
    int64_t bytes_done = 0, bytes_found = 0;
    double rate = -1;
    int sessions = 1; // sessions of the run (1: none side by side)
};
std::string status_text(const status_counts &c, const status_session *s, int n, int width);

} // namespace dorv
