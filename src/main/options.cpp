#include "main/options.h"

#include "console/console.h"
#include "state/ftpinfo.h"
#include "text/text.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dorv {

const char USAGE[] =
    "dorv options:\n"
    "\t-u)* user name\n"
    "\t-p)* password\n"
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
    "\t-D) debug mode\n"
    "\t-e) encrypt with TLS (explicit FTPS), the server's certificate verified\n"
    "\t-c) PEM file of the certificates to trust instead of the system's (with -e)\n"
    "\t-P) server port (default 21)\n"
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
    unsigned char ip[4];
    if (lookup_ipv4(name, ip) == -1) return -1;
    std::snprintf(out, IP_TEXT_ROOM, "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
    if (ftpinfo.debug) std::printf("Translating %s to %s\n", name, out);
    return 0;
}

// atoi without its undefined overflow: the number saturates at int's range,
// and text that is not a number gives 0.
static int to_int(const char *s) {
    return static_cast<int>(read_number(s, 10, INT_MIN, INT_MAX));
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
    if (path_stat(path, &st) == -1) fatal("Cannot stat local file!");
    r.have_input = true;
    r.input_kind = st.kind;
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

// A port is a whole number from 1 to 65535 and nothing else: "21x" or
// "0x15" would otherwise reach some port the user never named.
static void set_port(std::string_view arg) {
    size_t end = 0;
    int64_t port = read_number(arg, 10, 0, 65536, &end);
    if (arg.empty() || end != arg.size() || !is_digit(arg[0]) || port < 1 || port > 65535) {
        std::fprintf(stderr, "The port must be a number from 1 to 65535\nusage: %s\n", USAGE);
        std::exit(EXIT_USAGE);
    }
    ftpinfo.port = static_cast<int>(port);
}

// Overwrites a secret in the argument vector so other local users no longer
// see it in ps or /proc.
static void hide_argument(const char *arg) {
    char *p = const_cast<char *>(arg);
    std::memset(p, '*', std::strlen(p));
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
        break;
    case 't':
        ftpinfo.passive = 0;
        break;
    case 'h':
        // The name as given is what the server's certificate must name.
        if (set_field(ftpinfo.server_name, arg) == -1) fatal("host name too long");
        if (resolve_host(optarg, ftpinfo.server_ip) == -1)
            fatal("Cannot determinete remote host ip addr");
        break;
    case 'i':
        set_input(arg, r);
        break;
    case 'd':
        set_target(arg);
        r.have_target = true;
        break;
    case 'w':
        // A negative wait means none; the upper bound is applied where the
        // wait is turned into milliseconds.
        ftpinfo.wait_min = to_int(optarg);
        if (ftpinfo.wait_min < 0) ftpinfo.wait_min = 0;
        break;
    case 'r': {
        int n = to_int(optarg);
        if (n < 1) n = -1;
        ftpinfo.retries_left = ftpinfo.retries = n;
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
    case 'e':
        ftpinfo.tls = 1;
        break;
    case 'c':
        if (set_field(ftpinfo.ca_file, arg) == -1) fatal("certificate file name too long");
        break;
    case 'P':
        set_port(arg);
        break;
    case 'v':
        std::printf("dorv version: %s\n", VERSION);
        std::exit(0);
    default:
        std::fprintf(stderr, "usage: %s\n", USAGE);
        std::exit(EXIT_USAGE);
    }
}

scan_result scan_options(int argc, char *argv[]) {
    scan_result r{false, false, KIND_OTHER};
    int c;
    while ((c = getopt(argc, argv, OPTSTRING)) != -1)
        apply_option(c, r);
    return r;
}

} // namespace dorv
