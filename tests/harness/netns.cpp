/*
 * Moves the process into fresh Linux namespaces by unshare and then adjusts them through /proc and
 * an ioctl. A new network namespace starts with its loopback down, so both ways into one end in
 * loopback_up. Helpers pass a failure up as -1 with the failing step named in why. The port range
 * belongs to the network namespace the process is in, so the private one must be entered before a
 * local_port_range is made, or the host's own range changes.
 */
#include "harness/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace dorv::test {
namespace {

int write_proc(const char *path, const char *text, std::string &why) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd == -1) {
        why = std::string("open ") + path + ": " + std::strerror(errno);
        return -1;
    }
    size_t len = std::strlen(text);
    ssize_t n = ::write(fd, text, len);
    // Kept before close, which may set errno itself. A short write sets no errno, so it is
    // reported as EIO.
    int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(len)) {
        why = std::string("write ") + path + ": " + std::strerror(n == -1 ? err : EIO);
        return -1;
    }
    return 0;
}

// Our ids become 0 inside: some tools (and the servers' set-up) insist on root.
int map_ids(uid_t uid, gid_t gid, std::string &why) {
    char line[64];
    // setgroups must be denied before an unprivileged process may write gid_map.
    if (write_proc("/proc/self/setgroups", "deny", why) == -1) return -1;
    // The fields are first id inside, first id outside, and count: uid 1000 gives "0 1000 1",
    // which maps that one id to root.
    std::snprintf(line, sizeof line, "0 %u 1", static_cast<unsigned>(uid));
    if (write_proc("/proc/self/uid_map", line, why) == -1) return -1;
    std::snprintf(line, sizeof line, "0 %u 1", static_cast<unsigned>(gid));
    if (write_proc("/proc/self/gid_map", line, why) == -1) return -1;
    return 0;
}

int loopback_up(std::string &why) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s == -1) {
        why = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    int rc = ::ioctl(s, SIOCGIFFLAGS, &ifr);
    // The flags are read first so that IFF_UP is added to them; setting it alone would clear the
    // others.
    if (rc == 0) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        rc = ::ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    if (rc == -1) why = std::string("bringing up lo: ") + std::strerror(errno);
    ::close(s);
    return rc;
}

} // namespace

int enter_private_mounts(std::string &why) {
    static bool entered = false;
    if (entered) return 0;
    if (::unshare(CLONE_NEWNS) == -1) {
        why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        return -1;
    }
    // Shared mounts would carry our mounts back to the host's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1) {
        why = std::string("making / private: ") + std::strerror(errno);
        return -1;
    }
    // Set only once both steps have worked, so a call after a failure tries again.
    entered = true;
    return 0;
}

int enter_private_netns(std::string &why) {
    // Read before unshare: in a new user namespace without a map, getuid and getgid give the
    // overflow id instead.
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0) return loopback_up(why);
    // Not root, or a root without the capability (e.g. inside a container):
    // a user namespace of our own grants it.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == -1) {
        why = std::string("unshare(CLONE_NEWUSER|CLONE_NEWNET): ") + std::strerror(errno);
        return -1;
    }
    if (map_ids(uid, gid, why) == -1) return -1;
    return loopback_up(why);
}

static const char PORT_RANGE[] = "/proc/sys/net/ipv4/ip_local_port_range";

static int write_port_range(const std::string &text, std::string &why) {
    int fd = open(PORT_RANGE, O_WRONLY);
    bool done =
        fd != -1 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!done) why = std::string(PORT_RANGE) + ": " + std::strerror(errno);
    if (fd != -1) close(fd);
    return done ? 0 : -1;
}

local_port_range::local_port_range(int low, int high) {
    char buf[64] = {};
    int fd = open(PORT_RANGE, O_RDONLY);
    ssize_t n = fd == -1 ? -1 : read(fd, buf, sizeof buf - 1);
    if (fd != -1) close(fd);
    if (n <= 0) {
        why = std::string(PORT_RANGE) + ": cannot be read";
        return;
    }
    // Kept exactly as the kernel wrote it, so the destructor can write it back unparsed.
    before.assign(buf, static_cast<size_t>(n));
    ok = write_port_range(std::to_string(low) + " " + std::to_string(high), why) == 0;
}

local_port_range::~local_port_range() {
    std::string ignored;
    // With ok false the range was not taken over, so nothing is put back.
    if (ok) write_port_range(before, ignored);
}

} // namespace dorv::test
