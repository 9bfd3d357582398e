// Option scanning and the handling of each option.
#pragma once

#include "platform/platform.h"

#include <array>
#include <iterator>

namespace dorv {

// Codes of the options that have a long name only, above every letter.
constexpr int OPT_LONG_ONLY = 256;
constexpr int OPT_HELP = OPT_LONG_ONLY;
constexpr int OPT_LOG = 257;
constexpr int OPT_VERIFY = 258;
constexpr int OPT_DELETE = 259;

// One entry per option: the scanner, the usage text and the tests all read
// this table, so the letters, the long names and --help cannot disagree.
struct option_entry {
    int code;         // the option's letter, or an OPT_ code for a long name only
    const char *name; // the long name, without its "--"
    bool takes_value; // --name=value or --name value (-Xvalue or -X value)
    bool required;    // marked in the usage text
    const char *text; // the usage line's explanation
};

inline constexpr option_entry OPTIONS[] = {
    {'u', "user", true, true, "user name"},
    {'p', "password", true, true, "password (or DORV_PASSWORD, or ~/.netrc)"},
    {'t', "active", false, false, "turn on port mode ftp (default is passive mode)"},
    {'h', "host", true, true, "server hostname"},
    {'i', "input", true, true, "input filename (to be uploaded, recursive mode for directory)"},
    {'d', "target", true, true, "target directory name (storage location on server)"},
    {'r', "retries", true, false, "retry count (0 means infinite, default infinite)"},
    {'w', "retry-wait", true, false, "retry wait interval in minute (default 1)"},
    {'f', "no-create-dirs", false, false,
     "force dorv not to be aggressive (default is aggressive)"},
    {'m', "no-resume", false, false, "do not resume upload (default is always resume)"},
    {'o', "overwrite", false, false, "overwrite remote file even if same size as local"},
    {'s', "one-session", false, false,
     "one session for a whole directory (default is a login per file)"},
    {'j', "sessions", true, false, "sessions side by side for a directory, 1 to 16 (implies -s)"},
    {'D', "debug", false, false, "debug mode"},
    {'q', "quiet", false, false, "quiet: no progress or summary lines (errors are still shown)"},
    {'e', "tls", false, false,
     "encrypt with TLS (explicit FTPS), the server's certificate verified"},
    {'c', "cacert", true, false,
     "PEM file of the certificates to trust instead of the system's (with -e)"},
    {'P', "port", true, false, "server port (default 21)"},
    {'N', "newer", false, false,
     "only new or changed files (a copy of the same size, not older, is left alone)"},
    {'T', "temp-names", false, false,
     "store each file under a temporary name, renamed once it is whole"},
    {'M', "move", false, false, "move: remove each local file once its upload is verified"},
    {'x', "exclude", true, false,
     "leave out names matching a shell pattern (directory upload, repeatable)"},
    {'l', "limit-rate", true, false,
     "limit the upload rate to bytes per second (K, M, G suffix: KiB, MiB, GiB)"},
    {OPT_VERIFY, "verify", false, false,
     "compare the server's digest of each upload with the local file's (where offered)"},
    {OPT_DELETE, "delete", false, false,
     "after a directory upload with no errors, delete on the server what is gone here"},
    {'n', "dry-run", false, false,
     "dry run: say what would be sent, renamed and deleted, change nothing"},
    {'v', "version", false, false, "version"},
    {OPT_LOG, "log", true, false,
     "append one JSON line per file and one at the end of the run to this file"},
    {OPT_HELP, "help", false, false, "print this usage text and exit"},
};

// The letters of the table in getopt's form ("u:p:t..."), made from it.
constexpr auto make_optstring() {
    std::array<char, 2 * std::size(OPTIONS) + 1> s{};
    size_t n = 0;
    for (const option_entry &o : OPTIONS) {
        if (o.code >= OPT_LONG_ONLY) continue;
        s[n++] = static_cast<char>(o.code);
        if (o.takes_value) s[n++] = ':';
    }
    return s;
}
inline constexpr auto OPTSTRING_CHARS = make_optstring();
constexpr const char *OPTSTRING = OPTSTRING_CHARS.data();

constexpr const char *VERSION = DORV_VERSION; // from cmake/version.cmake
// The usage text, made from the table: one line per option.
extern const char *const USAGE;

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
// getopt over the whole table: a word "--name" or "--name=value" where an
// option may stand is the option of that long name (or of the one long
// name it begins, when only one does), returned as its code with optarg
// set as getopt sets it; anything else goes to getopt with OPTSTRING.
int next_option(int argc, char *const argv[]);

// Resolves name to every address it has (ftpinfo.run->addrs) and writes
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
