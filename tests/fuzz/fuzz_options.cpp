// The option scanner with every option's handling, on argument vectors made
// from the input (arguments separated by NUL bytes). Options that end the
// run (-v, usage errors, refused values) call exit(); the link wraps exit
// so that here it returns to the target, which then checks the status.
// Whatever the arguments, the record must stay well formed: every text
// field terminated within its room, no line break in anything that goes
// into a command, the -d target ending in '/', the password starred out.
#include "fuzz_common.h"
#include "main/options.h"
#include "state/ftpinfo.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

static jmp_buf g_env;
static bool g_scanning;
static int g_status;

extern "C" [[noreturn]] void __real_exit(int status);
extern "C" [[noreturn]] void __wrap_exit(int status) {
    if (!g_scanning) __real_exit(status);
    g_scanning = false;
    g_status = status;
    std::longjmp(g_env, 1);
}

static const uint8_t *g_data;
static size_t g_size;
static std::vector<std::string> g_args; // the arguments the scan gets
static std::vector<std::string> g_orig; // the same before the scan
static std::vector<char *> g_argv;

template <size_t N>
static void check_field(const char (&field)[N], const char *what, bool no_breaks) {
    size_t n = strnlen(field, N);
    if (n == N) fuzz::fail(what, g_data, g_size);
    if (no_breaks && std::strpbrk(field, "\r\n") != nullptr) fuzz::fail(what, g_data, g_size);
}

static void check_record() {
    const dorv::ftp_info &f = dorv::ftpinfo;
    check_field(f.cmdbuf, "cmdbuf", false);
    check_field(f.replybuf, "replybuf", false);
    check_field(f.numbuf, "numbuf", false);
    check_field(f.user, "user name", true);
    check_field(f.pass, "password", true);
    check_field(f.server_ip, "server address", true);
    check_field(f.local_dir, "local directory", false);
    check_field(f.local_file, "local file", false);
    check_field(f.remote_base, "target directory", true);
    check_field(f.remote_dir, "remote directory", true);
    check_field(f.remote_file, "remote file name", true);
    if (std::strlen(f.user) > 32) fuzz::fail("user name over 32", g_data, g_size);
    if (std::strlen(f.pass) > 64) fuzz::fail("password over 64", g_data, g_size);
    if (std::strchr(f.remote_file, '/') != nullptr)
        fuzz::fail("remote file name with a '/'", g_data, g_size);
    if (f.wait_min < 0) fuzz::fail("negative wait", g_data, g_size);
    if (f.retries != -1 && f.retries < 1) fuzz::fail("attempt count below 1", g_data, g_size);
    if (f.retries_left != f.retries) fuzz::fail("attempts left differ", g_data, g_size);
    if (f.local_size < 0) fuzz::fail("negative local size", g_data, g_size);
    if (f.server_ip[0] != '\0') {
        // The text of the host's first address, of either family.
        dorv::net_addr a;
        char again[dorv::ADDR_TEXT_ROOM];
        if (dorv::addr_from_text(f.server_ip, &a) == -1 || f.run->addr_count < 1 ||
            f.run->addr_count > dorv::HOST_ADDRS_MAX || !dorv::same_addr(a, f.run->addrs[0]))
            fuzz::fail("server address not an address of the host", g_data, g_size);
        dorv::addr_to_text(a, again);
        if (std::strcmp(again, f.server_ip) != 0)
            fuzz::fail("server address not in its usual text", g_data, g_size);
    }
}

// argv changes only where a password was starred out, and a password that
// was taken must have been starred somewhere.
static void check_argv(bool scan_finished) {
    bool starred = false;
    for (size_t i = 0; i < g_args.size(); i++) {
        if (g_args[i] == g_orig[i]) continue;
        if (g_args[i].size() != g_orig[i].size())
            fuzz::fail("an argument changed length", g_data, g_size);
        for (size_t k = 0; k < g_args[i].size(); k++)
            if (g_args[i][k] != g_orig[i][k] && g_args[i][k] != '*')
                fuzz::fail("an argument changed other than by starring", g_data, g_size);
        starred = true;
    }
    const char *pass = dorv::ftpinfo.pass;
    if (scan_finished && pass[0] != '\0' && std::strchr(pass, '*') == nullptr && !starred)
        fuzz::fail("the password is still readable in argv", g_data, g_size);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::isolate();
    // A small tree for -i to find: a file "f" and a directory "d".
    char dir[] = "/tmp/dorv-fuzz-options-XXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) == -1) std::abort();
    FILE *fp = std::fopen("f", "w");
    if (fp == nullptr) std::abort();
    std::fputs("twelve bytes", fp);
    std::fclose(fp);
    mkdir("d", 0755);
    mkdir("d/e", 0755);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    g_data = data;
    g_size = size;
    g_args.assign(1, "dorv");
    for (size_t i = 0; i <= size && g_args.size() < 40;) {
        const void *nul = std::memchr(data + i, 0, size - i);
        size_t end = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - data) : size;
        g_args.emplace_back(reinterpret_cast<const char *>(data + i), end - i);
        i = end + 1;
    }
    g_orig = g_args;
    g_argv.clear();
    for (std::string &a : g_args)
        g_argv.push_back(a.data());
    g_argv.push_back(nullptr);
    int argc = static_cast<int>(g_args.size());

    dorv::ftpinfo_reset();
    dorv::getopt_reset();
    g_status = -1;
    bool finished = false;
    if (setjmp(g_env) == 0) {
        g_scanning = true;
        dorv::scan_result r = dorv::scan_options(argc, g_argv.data());
        g_scanning = false;
        finished = true;
        if (dorv::optind < 1 || dorv::optind > argc) fuzz::fail("optind out of range", data, size);
        if (r.have_target) {
            size_t n = std::strlen(dorv::ftpinfo.remote_base);
            if (n == 0 || dorv::ftpinfo.remote_base[n - 1] != '/')
                fuzz::fail("target directory without its final '/'", data, size);
            if (std::strcmp(dorv::ftpinfo.remote_base, dorv::ftpinfo.remote_dir) != 0)
                fuzz::fail("remote directory differs from the target", data, size);
        }
    } else if (g_status != 0 && g_status != 1 && g_status != dorv::EXIT_USAGE) {
        fuzz::fail("exit status other than 0, 1 or 2", data, size);
    }
    check_record();
    check_argv(finished);
    return 0;
}
