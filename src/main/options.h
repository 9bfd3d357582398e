// Option scanning and the handling of each option.
#pragma once

#include "platform/platform.h"

namespace dorv {

constexpr const char *OPTSTRING = "u:p:th:i:d:w:r:mofsDvec:P:qNTMx:j:l:";
constexpr const char *VERSION = DORV_VERSION; // from cmake/version.cmake
extern const char USAGE[];

// Exit statuses of the runs that upload nothing.
constexpr int EXIT_USAGE = 2;

// The scanner's state, as the C library's getopt keeps it.
extern int optind;         // index of the next argument to scan
extern const char *optarg; // argument of the option just returned, or null
extern int optopt;         // the option character just read

// Returns the next option character, '?' on an error, -1 at the end.
int getopt(int argc, char *const argv[], const char *optstring);
// Starts a new scan (tests scan several argument lists in one process).
void getopt_reset();

// Resolves name to every address it has (ftpinfo.addrs) and writes
// the text of the first into out (room IP_TEXT_ROOM); 0, or -1 when the
// name cannot be resolved.
int resolve_host(const char *name, char *out);

// What the scan found, for the checks and the dispatch that follow it.
struct scan_result {
    bool have_input;      // -i was given
    bool have_target;     // -d was given
    file_kind input_kind; // kind of the last -i path
    const char *input;    // the last -i path, for messages
    // Where the passwords given stand in argv, overwritten already, for
    // conceal_arguments once the scan is over.
    const char *secrets[8] = {};
    int secret_count = 0;
};

// Scans argv and applies every option to ftpinfo in command-line order.
// Stops the run itself where an option is fatal, as for -v.
scan_result scan_options(int argc, char *argv[]);
// Names on standard error each required option the scan did not find.
void missing_options(const scan_result &r);

// The usage errors of the numeric options, each naming its option.
extern const char PORT_ERROR[];
extern const char RETRY_ERROR[];
extern const char WAIT_ERROR[];

} // namespace dorv
