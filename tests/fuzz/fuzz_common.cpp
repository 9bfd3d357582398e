/*
 * Groundwork shared by the fuzz targets: process isolation, the report that ends a run, and the
 * input's conversion to text. isolate() has to run while the process has one thread, because
 * unshare() refuses CLONE_NEWUSER to a threaded one. fail() reports on stderr, which isolate()
 * leaves alone when it redirects stdout.
 */
#include "fuzz_common.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace fuzz {

static bool write_file(const char *path, const char *text) {
    int fd = open(path, O_WRONLY);
    if (fd == -1) return false;
    // The id map files take their text in a single write, so a short count is a failure, not a cue
    // to continue.
    bool ok = write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
    close(fd);
    return ok;
}

void isolate() {
    if (unshare(CLONE_NEWNET) == -1) {
        // Not root: a user namespace gives the right to make the network one.
        uid_t uid = getuid();
        // Both ids are read before unshare(): in the new user namespace they show as the overflow
        // id until mapped.
        gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) == -1) {
            std::perror("fuzz: cannot enter a private network namespace");
            std::abort();
        }
        char map[64];
        // Must precede gid_map, which the kernel otherwise refuses to an unprivileged writer.
        write_file("/proc/self/setgroups", "deny");
        // Maps id 0 inside to the caller's id outside, for one id: uid 1000 gives "0 1000 1".
        std::snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(uid));
        write_file("/proc/self/uid_map", map);
        std::snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(gid));
        write_file("/proc/self/gid_map", map);
    }
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
}

void fail(const char *what, const uint8_t *data, size_t size) {
    std::fprintf(stderr, "\nproperty broken: %s\ninput (%zu bytes):", what, size);
    // The dump stops at 256 bytes; the header still gives the full size.
    for (size_t i = 0; i < size && i < 256; i++)
        std::fprintf(stderr, " %02x", data[i]);
    std::fprintf(stderr, "\n");
    std::abort();
}

std::string as_text(const uint8_t *data, size_t size) {
    const void *nul = std::memchr(data, 0, size);
    // The five bytes "ab\0cd" give n = 2; without a NUL, n is size.
    size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - data) : size;
    return std::string(reinterpret_cast<const char *>(data), n);
}

} // namespace fuzz
