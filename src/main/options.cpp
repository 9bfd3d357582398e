#include "main/options.h"

#include "console/console.h"
#include "dir/dir.h"
#include "net/rate.h"
#include "state/ftpinfo.h"
#include "text/text.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace dorv {

const char USAGE[] =
    "dorv options:\n"
    "\t-u)* user name\n"
    "\t-p)* password (or DORV_PASSWORD, or ~/.netrc)\n"
    "\t-t) turn on port mode ftp (default is passive mode)\n"
    "\t-h)* server hostname\n"
    "\t-i)* input filename (to be uploaded, recursive mode for directory)\n"
    "\t-d)* target directory name (storage location on server)\n"
    "\t-r) retry count (0 means infinite, default infinite)\n"
    "\t-w) retry wait interval in minute (default 1)\n"
    "\t-f) force dorv not to be aggressive (default is aggressive)\n"
    "\t-m) do not resume upload (default is always resume)\n"
    "\t-o) overwrite remote file even if same size as local\n"
    "\t-s) one session for a whole directory (default is a login per file)\n"
    "\t-j) sessions side by side for a directory, 1 to 16 (implies -s)\n"
    "\t-D) debug mode\n"
    "\t-q) quiet: no progress or summary lines (errors are still shown)\n"
    "\t-e) encrypt with TLS (explicit FTPS), the server's certificate verified\n"
    "\t-c) PEM file of the certificates to trust instead of the system's (with -e)\n"
    "\t-P) server port (default 21)\n"
    "\t-N) only new or changed files (a copy of the same size, not older, is left alone)\n"
    "\t-T) store each file under a temporary name, renamed once it is whole\n"
    "\t-M) move: remove each local file once its upload is verified\n"
    "\t-x) leave out names matching a shell pattern (directory upload, repeatable)\n"
    "\t-l) limit the upload rate to bytes per second (K, M, G suffix: KiB, MiB, GiB)\n"
    "\t-v) version\n"
    "\t* are required command line options\n";

int optind = 1;
const char *optarg = nullptr;
int optopt = 0;
static const char *place = ""; // position inside the current argument

void getopt_reset() {
    optind = 1;
    optarg = nullptr;
    optopt = 0;
    place = "";
}

int getopt(int argc, char *const argv[], const char *optstring) {
    if (*place == '\0') {
        if (optind >= argc || argv[optind][0] != '-') return -1;
        if (argv[optind][1] == '-') {
            optind++;
            return -1;
        }
        // A lone '-' keeps the position on itself, so it ends the scan below.
        place = argv[optind][1] == '\0' ? argv[optind] : argv[optind] + 1;
    }
    optopt = static_cast<unsigned char>(*place++);
    const char *entry = optopt == ':' ? nullptr : std::strchr(optstring, optopt);
    if (entry == nullptr) {
        if (optopt == '-') return -1;
        if (*place == '\0') optind++;
        std::fprintf(stderr, "illegal option -- %c\n", optopt);
        return '?';
    }
    if (entry[1] != ':') {
        optarg = nullptr;
        if (*place == '\0') optind++;
        return optopt;
    }
    if (*place != '\0') {
        optarg = place;
    } else if (++optind >= argc) {
        place = "";
        std::fprintf(stderr, "option requires an argument -- %c\n", optopt);
        return '?';
    } else {
        optarg = argv[optind];
    }
    place = "";
    optind++;
    return optopt;
}

int resolve_host(const char *name, char *out) {
    int n = lookup_host(name, ftpinfo.addrs, HOST_ADDRS_MAX);
    if (n == -1) return -1;
    ftpinfo.addr_count = n;
    addr_to_text(ftpinfo.addrs[0], out);
    if (ftpinfo.debug) {
        std::printf("Translating %s to %s", name, out);
        for (int k = 1; k < n; k++) {
            char more[ADDR_TEXT_ROOM];
            addr_to_text(ftpinfo.addrs[k], more);
            std::printf(", %s", more);
        }
        std::printf("\n");
    }
    return 0;
}

// A host as written in URLs, an IPv6 address in brackets ("[::1]"), is the
// address inside them.
static std::string_view host_name(std::string_view arg) {
    if (arg.size() >= 2 && arg.front() == '[' && arg.back() == ']')
        return arg.substr(1, arg.size() - 2);
    return arg;
}

// A CR or LF in anything that ends up in a command line would let the
// value smuggle in commands of its own, so such values are refused.
static void refuse_line_break(std::string_view value, const char *what) {
    if (!has_line_break(value)) return;
    std::fprintf(stderr, "%s must not contain a carriage return or line feed\n", what);
    std::exit(1);
}

// The file's name without its directory: after the last separator the
// system knows ('/', and on Windows '\\' and a drive's ':' as well).
static std::string_view base_name(std::string_view path) {
    size_t at = path.size();
    while (at > 0 && !is_path_sep(path[at - 1]) && !(WINDOWS_NAMES && at == 2 && path[1] == ':'))
        at--;
    return path.substr(at);
}

// A path that does not fit would name another file, or another directory:
// it is refused, never cut.
static void refuse_too_long(std::string_view value, size_t max, const char *what) {
    if (value.size() <= max) return;
    std::fprintf(stderr, "%s is longer than %lu characters\n", what,
                 static_cast<unsigned long>(max));
    std::exit(1);
}

static void set_input(std::string_view path_arg, scan_result &r) {
    static char path[PATH_ROOM + 1];
    refuse_too_long(path_arg, PATH_ROOM, "The local path");
    set_field(path, path_arg);
    file_stat st;
    if (path_stat(path, &st) == -1)
        fatal_with(compose("Cannot stat local file!", path, file_error_text()).text, 1);
    r.have_input = true;
    r.input_kind = st.kind;
    r.input = path;
    if (st.kind == KIND_FILE) {
        refuse_line_break(base_name(path), "The local file name");
        set_field(ftpinfo.local_file, path);
        set_field(ftpinfo.remote_file, base_name(path));
        ftpinfo.local_size = st.size;
        dbg_print("Local file: %s (%l)\n", ftpinfo.local_file, ftpinfo.local_size);
    } else if (st.kind == KIND_DIR) {
        refuse_line_break(path, "The local directory path");
        set_field(ftpinfo.local_dir, path);
    }
}

static void set_target(std::string_view dir) {
    refuse_line_break(dir, "The target directory");
    refuse_too_long(dir, PATH_ROOM, "The target directory");
    set_field(ftpinfo.remote_base, dir, PATH_ROOM);
    size_t n = std::strlen(ftpinfo.remote_base);
    if (n == 0 || ftpinfo.remote_base[n - 1] != '/') add_field(ftpinfo.remote_base, "/");
    set_field(ftpinfo.remote_dir, ftpinfo.remote_base);
}

// A numeric option takes a whole decimal number in its range and nothing
// else: "two", "-1" or "3x" read by atoi would quietly mean something the
// user never asked for (for -r, attempts without end).
static int option_number(std::string_view arg, int64_t lo, int64_t hi, const char *what) {
    size_t end = 0;
    int64_t v = read_number(arg, 10, lo - 1, hi + 1, &end);
    if (arg.empty() || end != arg.size() || !is_digit(arg[0]) || v < lo || v > hi) {
        std::fprintf(stderr, "%s\nusage: %s\n", what, USAGE);
        std::exit(EXIT_USAGE);
    }
    return static_cast<int>(v);
}

// The wait is slept as milliseconds in 32 bits (about 24.8 days), so a
// longer one is refused rather than cut short without a word.
constexpr int64_t WAIT_MIN_MAX = INT32_MAX / (60 * 1000);

const char PORT_ERROR[] = "The port (-P) must be a number from 1 to 65535";
const char RETRY_ERROR[] = "The retry count (-r) must be a whole number (0 for no limit)";
const char WAIT_ERROR[] = "The retry wait (-w) must be a whole number of minutes from 0 to 35791";
const char SESSIONS_ERROR[] = "The number of sessions (-j) must be a number from 1 to 16";

// A rate is a whole number of bytes per second, with K, M or G after it for
// 1024, 1024^2 or 1024^3 times as many, and nothing else.
static void set_rate(std::string_view arg) {
    size_t end = 0;
    int64_t n = read_number(arg, 10, 0, INT64_MAX, &end);
    int64_t unit = 1;
    if (end + 1 == arg.size()) {
        char s = arg[end];
        unit = s == 'K' || s == 'k'   ? 1024
               : s == 'M' || s == 'm' ? 1024 * 1024
               : s == 'G' || s == 'g' ? 1024 * 1024 * 1024
                                      : 0;
        if (unit != 0) end++;
    }
    constexpr int64_t RATE_MAX = int64_t{1} << 50;
    if (arg.empty() || !is_digit(arg[0]) || end != arg.size() || unit == 0 || n < 1 ||
        n > RATE_MAX / unit) {
        std::fprintf(stderr,
                     "The rate (-l) must be a whole number of bytes per second, with K, M or G "
                     "after it for KiB, MiB or GiB\nusage: %s\n",
                     USAGE);
        std::exit(EXIT_USAGE);
    }
    rate_set(n * unit);
}

// Overwrites a secret in the argument vector so other local users no longer
// see it in ps or /proc.
static void hide_argument(const char *arg) {
    args_star(arg);
}

static void apply_option(int c, scan_result &r) {
    std::string_view arg = optarg ? optarg : "";
    switch (c) {
    case 'u':
        if (arg.size() > USER_MAX) fatal("user name too long");
        refuse_line_break(arg, "The user name");
        set_field(ftpinfo.user, arg);
        break;
    case 'p':
        if (arg.size() > PASS_MAX) fatal("password too long");
        refuse_line_break(arg, "The password");
        set_field(ftpinfo.pass, arg, PASS_MAX);
        hide_argument(optarg);
        if (r.secret_count < static_cast<int>(std::size(r.secrets)))
            r.secrets[r.secret_count++] = optarg;
        break;
    case 't':
        ftpinfo.passive = 0;
        break;
    case 'h':
        // The name as given is what the server's certificate must name.
        if (set_field(ftpinfo.server_name, host_name(arg)) == -1) fatal("host name too long");
        if (resolve_host(ftpinfo.server_name, ftpinfo.server_ip) == -1)
            fatal_with(
                compose("Cannot determinete remote host ip addr", arg, "no address found").text, 1);
        break;
    case 'i':
        set_input(arg, r);
        break;
    case 'd':
        set_target(arg);
        r.have_target = true;
        break;
    case 'w':
        ftpinfo.wait_min = option_number(arg, 0, WAIT_MIN_MAX, WAIT_ERROR);
        break;
    case 'r': {
        int n = option_number(arg, 0, INT_MAX, RETRY_ERROR);
        ftpinfo.retries_left = ftpinfo.retries = n == 0 ? -1 : n;
        break;
    }
    case 'm':
        ftpinfo.resume = 0;
        break;
    case 'o':
        ftpinfo.overwrite = 1;
        break;
    case 's':
        ftpinfo.one_session = 1;
        break;
    case 'f':
        ftpinfo.aggressive = 0;
        break;
    case 'D':
        ftpinfo.debug = 1;
        break;
    case 'q':
        ftpinfo.quiet = 1;
        break;
    case 'e':
        ftpinfo.tls = 1;
        break;
    case 'c':
        if (set_field(ftpinfo.ca_file, arg) == -1) fatal("certificate file name too long");
        break;
    case 'P':
        ftpinfo.port = option_number(arg, 1, 65535, PORT_ERROR);
        break;
    case 'N':
        ftpinfo.newer_only = 1;
        break;
    case 'T':
        ftpinfo.temp_names = 1;
        break;
    case 'M':
        ftpinfo.move_files = 1;
        break;
    case 'x':
        if (exclude_add(optarg) == -1) {
            std::fprintf(stderr, "At most %d patterns may be left out with -x\n", EXCLUDE_MAX);
            std::exit(EXIT_USAGE);
        }
        break;
    case 'j':
        ftpinfo.sessions = option_number(arg, 1, SESSIONS_MAX, SESSIONS_ERROR);
        ftpinfo.one_session = 1;
        break;
    case 'l':
        set_rate(arg);
        break;
    case 'v':
        std::printf("dorv version: %s\n", VERSION);
        std::exit(0);
    default:
        std::fprintf(stderr, "usage: %s\n", USAGE);
        std::exit(EXIT_USAGE);
    }
}

// The two long words every command-line user tries first. They count
// where an option could stand; after the scan has stopped they are
// ordinary words, as any other.
static void long_word(const char *word) {
    if (std::strcmp(word, "--help") == 0) {
        std::printf("usage: %s", USAGE);
        std::exit(0);
    }
    if (std::strcmp(word, "--version") == 0) {
        std::printf("dorv version: %s\n", VERSION);
        std::exit(0);
    }
}

scan_result scan_options(int argc, char *argv[]) {
    scan_result r{false, false, KIND_OTHER, ""};
    for (;;) {
        if (*place == '\0' && optind < argc) long_word(argv[optind]);
        int c = getopt(argc, argv, OPTSTRING);
        if (c == -1) break;
        apply_option(c, r);
    }
    return r;
}

void missing_options(const scan_result &r) {
    struct {
        bool missing;
        const char *name;
    } required[] = {
        {ftpinfo.server_ip[0] == '\0', "-h (server hostname)"},
        {!r.have_input, "-i (input filename)"},
        {!r.have_target, "-d (target directory name)"},
    };
    for (const auto &o : required)
        if (o.missing) std::fprintf(stderr, "Missing required option %s\n", o.name);
}

} // namespace dorv
