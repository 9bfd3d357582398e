#include "main/options.h"

#include "console/console.h"
#include "main/ftpinfo.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dorv {

const char USAGE[] = "dorv options:\n"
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
                     "\t-D) debug mode\n"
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
    std::snprintf(out, 36, "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
    if (ftpinfo.debug) std::printf("Translating %s to %s\n", name, out);
    return 0;
}

// atoi without its undefined overflow: the number saturates at int's range,
// and text that is not a number gives 0.
static int to_int(const char *s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        s++;
    bool negative = *s == '-';
    if (*s == '-' || *s == '+') s++;
    long long v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        v = v * 10 + (*s - '0');
        if (v > INT_MAX) {
            v = static_cast<long long>(INT_MAX) + 1;
            break;
        }
    }
    if (negative) v = -v;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// A CR or LF in anything that ends up in a command line would let the
// value smuggle in commands of its own, so such values are refused.
static void refuse_line_break(std::string_view value, const char *what) {
    if (!has_line_break(value)) return;
    std::fprintf(stderr, "%s must not contain a carriage return or line feed\n", what);
    std::exit(1);
}

static std::string_view base_name(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

static void set_input(std::string_view path_arg, scan_result &r) {
    char path[PATH_ROOM + 1];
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
    set_field(ftpinfo.remote_base, dir, PATH_ROOM);
    size_t n = std::strlen(ftpinfo.remote_base);
    if (n == 0 || ftpinfo.remote_base[n - 1] != '/') add_field(ftpinfo.remote_base, "/");
    set_field(ftpinfo.remote_dir, ftpinfo.remote_base);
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
        if (arg.size() > 32) fatal("user name too long");
        refuse_line_break(arg, "The user name");
        set_field(ftpinfo.user, arg);
        break;
    case 'p':
        if (arg.size() > 64) fatal("password too long");
        refuse_line_break(arg, "The password");
        set_field(ftpinfo.pass, arg, 64);
        hide_argument(optarg);
        break;
    case 't':
        ftpinfo.passive = 0;
        break;
    case 'h':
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
    case 'f':
        ftpinfo.aggressive = 0;
        break;
    case 'D':
        ftpinfo.debug = 1;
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
