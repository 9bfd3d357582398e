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

// Writes the usage text through put, one character at a time, so that the
// same walk over the table both measures the text and fills it in.
template <typename Put>
constexpr void write_usage(Put put) {
    auto text = [&](const char *t) {
        while (*t != '\0')
            put(*t++);
    };
    text("dorv options:\n");
    for (const option_entry &o : OPTIONS) {
        put('\t');
        if (o.code < OPT_LONG_ONLY) {
            put('-');
            put(static_cast<char>(o.code));
            text(", ");
        }
        text("--");
        text(o.name);
        text(o.required ? ")* " : ") ");
        text(o.text);
        put('\n');
    }
    text("\t* are required command line options\n");
}

constexpr size_t usage_length() {
    size_t n = 0;
    write_usage([&](char) { n++; });
    return n;
}

constexpr auto make_usage() {
    std::array<char, usage_length() + 1> s{};
    size_t n = 0;
    write_usage([&](char c) { s[n++] = c; });
    return s;
}

constexpr auto USAGE_CHARS = make_usage();
const char *const USAGE = USAGE_CHARS.data();

constexpr bool same_text(const char *a, const char *b) {
    while (*a != '\0' && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

// Two entries of one letter or one long name would make the scanner take
// the first and never the second.
constexpr bool options_distinct() {
    for (size_t i = 0; i < std::size(OPTIONS); i++)
        for (size_t k = i + 1; k < std::size(OPTIONS); k++)
            if (OPTIONS[i].code == OPTIONS[k].code || same_text(OPTIONS[i].name, OPTIONS[k].name))
                return false;
    return true;
}
static_assert(options_distinct(), "two options share a letter or a long name");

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

// The entry whose long name is name, or else the one whose long name name
// begins, when there is one only; null when none is. Several that it begins
// are named on standard error.
static const option_entry *find_long(std::string_view name) {
    const option_entry *found = nullptr;
    int begun = 0;
    for (const option_entry &o : OPTIONS) {
        std::string_view full = o.name;
        if (full == name) return &o;
        if (!name.empty() && full.substr(0, name.size()) == name) {
            found = &o;
            begun++;
        }
    }
    if (begun == 1) return found;
    if (begun == 0) {
        std::fprintf(stderr, "illegal option --%.*s\n", static_cast<int>(name.size()), name.data());
        return nullptr;
    }
    std::fprintf(stderr, "ambiguous option --%.*s (", static_cast<int>(name.size()), name.data());
    const char *sep = "";
    for (const option_entry &o : OPTIONS) {
        if (std::string_view(o.name).substr(0, name.size()) != name) continue;
        std::fprintf(stderr, "%s--%s", sep, o.name);
        sep = ", ";
    }
    std::fprintf(stderr, ")\n");
    return nullptr;
}

// One word "--name" or "--name=value" at optind, with the value in the next
// word when the option takes one and no '=' gave it.
static int long_option(int argc, char *const argv[]) {
    const char *word = argv[optind++] + 2;
    const char *equals = std::strchr(word, '=');
    std::string_view name(word, equals ? static_cast<size_t>(equals - word) : std::strlen(word));
    const option_entry *o = find_long(name);
    optarg = nullptr;
    if (o == nullptr) {
        optopt = '-';
        return '?';
    }
    optopt = o->code;
    if (!o->takes_value) {
        if (equals == nullptr) return o->code;
        std::fprintf(stderr, "option takes no argument --%s\n", o->name);
        return '?';
    }
    if (equals != nullptr) {
        optarg = equals + 1;
    } else if (optind < argc) {
        optarg = argv[optind++];
    } else {
        std::fprintf(stderr, "option requires an argument --%s\n", o->name);
        return '?';
    }
    return o->code;
}

int next_option(int argc, char *const argv[]) {
    if (*place == '\0' && optind < argc) {
        const char *word = argv[optind];
        if (word[0] == '-' && word[1] == '-' && word[2] != '\0') return long_option(argc, argv);
    }
    return getopt(argc, argv, OPTSTRING);
}

int resolve_host(const char *name, char *out) {
    int n = lookup_host(name, runinfo.addrs, HOST_ADDRS_MAX);
    if (n == -1) return -1;
    runinfo.addr_count = n;
    addr_to_text(ftpinfo.run->addrs[0], out);
    if (ftpinfo.debug) {
        std::printf("Translating %s to %s", name, out);
        for (int k = 1; k < n; k++) {
            char more[ADDR_TEXT_ROOM];
            addr_to_text(ftpinfo.run->addrs[k], more);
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
        dbg_print("Local file: %s (%l)\n", dbg_name{ftpinfo.local_file}, ftpinfo.local_size);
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
        if (set_field(runinfo.server_name, host_name(arg)) == -1) fatal("host name too long");
        if (resolve_host(ftpinfo.run->server_name, ftpinfo.server_ip) == -1)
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
        runinfo.one_session = 1;
        break;
    case 'f':
        ftpinfo.aggressive = 0;
        break;
    case 'D':
        ftpinfo.debug = 1;
        break;
    case 'q':
        runinfo.quiet = 1;
        break;
    case 'e':
        runinfo.tls = 1;
        break;
    case 'c':
        if (set_field(runinfo.ca_file, arg) == -1) fatal("certificate file name too long");
        break;
    case 'P':
        runinfo.port = option_number(arg, 1, 65535, PORT_ERROR);
        break;
    case 'N':
        runinfo.newer_only = 1;
        break;
    case 'T':
        runinfo.temp_names = 1;
        break;
    case 'M':
        runinfo.move_files = 1;
        break;
    case 'x':
        // A pattern that leaves nothing out (an unset variable, a slip)
        // would send the whole tree without a word.
        if (const char *why = pattern_never_matches(arg)) {
            std::fprintf(stderr, "The pattern \"%s\" (-x) can never match: %s\nusage: %s\n",
                         escaped(arg).c_str(), why, USAGE);
            std::exit(EXIT_USAGE);
        }
        if (exclude_add(optarg) == -1) {
            std::fprintf(stderr, "At most %d patterns may be left out with -x\n", EXCLUDE_MAX);
            std::exit(EXIT_USAGE);
        }
        break;
    case 'j':
        runinfo.sessions = option_number(arg, 1, SESSIONS_MAX, SESSIONS_ERROR);
        runinfo.one_session = 1;
        break;
    case 'l':
        set_rate(arg);
        break;
    case OPT_DELETE:
        runinfo.delete_extras = 1;
        break;
    case 'n':
        runinfo.dry_run = 1;
        break;
    case 'v':
        std::printf("dorv version: %s\n", VERSION);
        std::exit(0);
    case OPT_LOG:
        if (set_field(runinfo.log_path, arg) == -1) fatal("log file name too long");
        break;
    case OPT_VERIFY:
        runinfo.verify = 1;
        break;
    case OPT_HELP:
        std::printf("usage: %s", USAGE);
        std::exit(0);
    default:
        std::fprintf(stderr, "usage: %s\n", USAGE);
        std::exit(EXIT_USAGE);
    }
}

scan_result scan_options(int argc, char *argv[]) {
    scan_result r{false, false, KIND_OTHER, ""};
    for (;;) {
        int c = next_option(argc, argv);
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
