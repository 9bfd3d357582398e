// What became of each file of a run, in one place: the run's totals for
// its summary line, and the record a job keeps (--log). Sessions side by
// side record their files here at once, so everything here is under a lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dorv {

enum file_outcome {
    OUTCOME_SENT,       // arrived whole
    OUTCOME_UP_TO_DATE, // the server's copy was left as it is (-N)
    OUTCOME_REFUSED,    // no attempt could get it through: a 5xx to STOR, an unreadable file
    OUTCOME_FAILED,     // its attempts ran out, or the run ended first
    OUTCOME_KEPT,       // arrived whole, but the local file was kept (-M could not confirm it)
    OUTCOME_RENAMED,    // arrived whole under a temporary name and was renamed (-T)
    OUTCOME_DELETED,    // removed from the server
};
// The word a person and a log read for it: "sent", "up to date", ...
const char *outcome_name(file_outcome o);

// One file's end. The texts need to live only for the call.
struct file_event {
    file_outcome outcome = OUTCOME_SENT;
    std::string_view local_path;
    std::string_view remote_path;
    int64_t size = -1;      // the local file's size; -1: not known (a deletion)
    int64_t bytes_sent = 0; // over all its attempts
    int64_t restart_at = 0; // where the last transfer started
    int attempts = 0;       // attempts made
    double seconds = 0;     // from its first attempt to its end
    std::string_view reply; // the server's last reply line where it failed, else empty
    std::string_view error; // what was reported where it failed, else empty
};

struct run_totals {
    int64_t files = 0;      // files recorded
    int64_t sent = 0;       // sent, kept and renamed: every file that arrived
    int64_t sent_bytes = 0; // the bytes that went for those
    int64_t up_to_date = 0;
    int64_t failed = 0; // failed and refused
    int64_t refused = 0;
    int64_t deleted = 0;
    int64_t bytes = 0; // every byte sent in the run, whatever became of its file
};

// The run's clock starts; nothing recorded before counts.
void run_begin();
// Records one file's end (any thread).
void record_file(const file_event &e);
// The totals so far (any thread).
run_totals run_totals_now();
// Seconds since run_begin.
double run_seconds();
// The summary line of a run, with its line break.
std::string summary_line(const run_totals &t, double seconds);

// --- the run's log (--log) ----------------------------------------------------

// Opens path for appending as the run's log, where record_file and run_end
// write from now on; -1 when it cannot be opened (file_error_text says why).
int log_open(const char *path);
// The run ends with status: the log's last line, once. Nothing without a log.
void run_end(int status);

// The log's lines, each one JSON object and a line break: one file's end,
// and the run's, at utc_ms (ms since 1970). A name that is not UTF-8 is
// given with U+FFFD for each byte that does not fit, and in hexadecimal
// under the same key with "_hex" after it.
std::string log_file_line(const file_event &e, int64_t utc_ms);
std::string log_end_line(const run_totals &t, double seconds, int status, int64_t utc_ms);
// Whether s is well-formed UTF-8 (no overlong forms, surrogates or values
// past U+10FFFF).
bool valid_utf8(std::string_view s);
// ms since 1970 as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string utc_text(int64_t ms);

} // namespace dorv
