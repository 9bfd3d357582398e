#include "harness/servers.h"
#include "harness/netns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

namespace dorv::test {

namespace {

constexpr const char *PYTHON = "/usr/bin/python3"; // Debian's, the one with pyftpdlib
constexpr const char *VSFTPD = "/usr/sbin/vsftpd";
constexpr const char *INETUTILS_FTPD = "/var/cache/dorv-tests/inetutils-ftpd/usr/sbin/ftpd";
constexpr const char *PROFTPD = "/var/cache/dorv-tests/proftpd-core/usr/sbin/proftpd";
constexpr const char *PROFTPD_MODULES = "/var/cache/dorv-tests/proftpd-core/usr/lib/proftpd";
constexpr const char *PUREFTPD = "/var/cache/dorv-tests/pure-ftpd/usr/sbin/pure-ftpd";
constexpr const char *FTP_ACCOUNT = "dorvftp";
constexpr const char *INET_ACCOUNT = "dorvinet";
constexpr const char *HOME_ACCOUNT = "dorvhome";           // proftpd's and pure-ftpd's
constexpr const char *ACCOUNT_DIR = "/var/lib/dorv-tests"; // lock and password, root only
// dorvinet's and dorvhome's homes: empty on the host; each test mounts its
// root over the one its server chroots into. proftpd resolves the home as
// the login, so dorvhome's is not under the root-only directory.
constexpr const char *INET_HOME = "/var/lib/dorv-tests/inetutils-home";
constexpr const char *HOME_HOME = "/var/lib/dorv-tests-home";
constexpr const char *FTPCHROOT = "/etc/ftpchroot";
constexpr int START_LIMIT_MS = 15000;
constexpr int STOP_LIMIT_MS = 3000;

// Root of the initial user namespace, not root mapped inside one of our own.
bool real_root() {
    if (geteuid() != 0) return false;
    std::string map;
    if (read_file("/proc/self/uid_map", map) == -1) return false;
    unsigned inside = 1, outside = 1, count = 0;
    if (std::sscanf(map.c_str(), "%u %u %u", &inside, &outside, &count) != 3) return false;
    return inside == 0 && outside == 0 && count == 4294967295u;
}

int run_shell(const std::string &cmd, std::string &error) {
    int st = std::system(cmd.c_str());
    if (st == 0) return 0;
    error = "command failed (status " + std::to_string(st) + "): " + cmd;
    return -1;
}

// Adds name as a line of /etc/ftpchroot unless it is there already; the
// caller holds the account lock, so two tests never append at once.
int ensure_chrooted(const char *name, std::string &error) {
    std::string text;
    if (read_file(FTPCHROOT, text) == 0) {
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            if (text.compare(at, end - at, name) == 0) return 0;
            at = end + 1;
        }
    }
    std::string line = (text.empty() || text.back() == '\n' ? "" : "\n") + std::string(name) + "\n";
    int fd = ::open(FTPCHROOT, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    bool ok =
        fd != -1 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (fd != -1 && ::close(fd) == -1) ok = false;
    if (!ok)
        error =
            std::string("cannot add ") + name + " to " + FTPCHROOT + ": " + std::strerror(errno);
    return ok ? 0 : -1;
}

// The account a server logs in: a password, a shell from /etc/shells, an
// existing home ("/" for vsftpd, whose session is chrooted into its own root
// anyway). Made once; parallel tests serialise on a lock file so useradd and
// chpasswd never race for /etc/passwd (nor two tests for /etc/ftpchroot).
int ensure_account(const char *account, const char *home, bool chrooted, std::string &pass,
                   std::string &error) {
    if (::mkdir(ACCOUNT_DIR, 0700) == -1 && errno != EEXIST) {
        error = std::string("cannot create ") + ACCOUNT_DIR + ": " + std::strerror(errno);
        return -1;
    }
    std::string lock_path = std::string(ACCOUNT_DIR) + "/lock";
    int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock == -1 || ::flock(lock, LOCK_EX) == -1) {
        error = "cannot lock " + lock_path + ": " + std::strerror(errno);
        if (lock != -1) ::close(lock);
        return -1;
    }
    std::string pass_path = std::string(ACCOUNT_DIR) + "/" + account + ".pass";
    int result = 0;
    if (std::strcmp(home, "/") != 0 && ::mkdir(home, 0755) == -1 && errno != EEXIST) {
        error = std::string("cannot create ") + home + ": " + std::strerror(errno);
        result = -1;
    }
    if (result == 0 && chrooted) result = ensure_chrooted(account, error);
    bool have_user = ::getpwnam(account) != nullptr;
    if (result == 0 && (!have_user || read_file(pass_path, pass) == -1 || pass.empty())) {
        static const char hex[] = "0123456789abcdef";
        std::random_device rd;
        pass.clear();
        for (int i = 0; i < 24; i++)
            pass += hex[rd() % 16];
        if (!have_user)
            result = run_shell(std::string("useradd -M -d ") + home +
                                   " -s /bin/sh -c 'dorv integration tests' " + account,
                               error);
        if (result == 0)
            result =
                run_shell(std::string("echo '") + account + ":" + pass + "' | chpasswd", error);
        if (result == 0 &&
            (write_file(pass_path, pass) == -1 || ::chmod(pass_path.c_str(), 0600) == -1)) {
            error = "cannot write " + pass_path;
            result = -1;
        }
    }
    ::close(lock);
    return result;
}

// The account a server of this kind writes as; nullptr when it writes as us.
const char *account_of(server_kind kind) {
    switch (kind) {
    case SERVER_VSFTPD:
        return FTP_ACCOUNT;
    case SERVER_INETUTILS:
        return INET_ACCOUNT;
    case SERVER_PROFTPD:
    case SERVER_PUREFTPD:
        return HOME_ACCOUNT;
    default:
        return nullptr;
    }
}

// The home a server of this kind chroots its login into, with the test's
// root mounted over it; nullptr for the servers told the root directly.
const char *mounted_home(server_kind kind) {
    switch (kind) {
    case SERVER_INETUTILS:
        return INET_HOME;
    case SERVER_PROFTPD:
    case SERVER_PUREFTPD:
        return HOME_HOME;
    default:
        return nullptr;
    }
}

// The unpacked program of a server that tools/test does not install.
const char *program_of(server_kind kind) {
    switch (kind) {
    case SERVER_VSFTPD:
        return VSFTPD;
    case SERVER_INETUTILS:
        return INETUTILS_FTPD;
    case SERVER_PROFTPD:
        return PROFTPD;
    case SERVER_PUREFTPD:
        return PUREFTPD;
    default:
        return PYTHON;
    }
}

int account_ids(const char *account, uid_t &uid, gid_t &gid) {
    const passwd *pw = ::getpwnam(account);
    if (pw == nullptr) return -1;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    return 0;
}

bool is_ipv6(const std::string &ip) {
    return ip.find(':') != std::string::npos;
}

int port_accepts(const server_options &o) {
    int fd = ::socket(is_ipv6(o.ip) ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) return 0;
    int ok;
    if (is_ipv6(o.ip)) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(o.port));
        ::inet_pton(AF_INET6, o.ip.c_str(), &a.sin6_addr);
        ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(o.port));
        ::inet_pton(AF_INET, o.ip.c_str(), &a.sin_addr);
        ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ::close(fd);
    return ok;
}

std::string log_text(const real_server &s) {
    std::string text;
    read_file(s.work + "/server.log", text);
    if (text.size() > 4000) text = "..." + text.substr(text.size() - 4000);
    return text.empty() ? "(server log empty)" : "server log:\n" + text;
}

// A process that is gone or a zombie (a daemon's parent reaps it, not us).
bool process_gone(pid_t pid) {
    std::string stat;
    if (read_file("/proc/" + std::to_string(pid) + "/stat", stat) == -1 || stat.empty())
        return true;
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// Whether pid runs the inetutils daemon (or one of its sessions) in this
// test's own network namespace: no other test's, and nothing else.
bool is_our_daemon(pid_t pid) {
    std::string base = "/proc/" + std::to_string(pid);
    std::string cmdline;
    size_t n = std::strlen(INETUTILS_FTPD) + 1; // the program's path and its NUL
    if (read_file(base + "/cmdline", cmdline) == -1 ||
        cmdline.compare(0, n, INETUTILS_FTPD, n) != 0)
        return false;
    char ours[64], theirs[64];
    ssize_t a = ::readlink("/proc/self/ns/net", ours, sizeof ours);
    ssize_t b = ::readlink((base + "/ns/net").c_str(), theirs, sizeof theirs);
    return a > 0 && a == b && std::memcmp(ours, theirs, static_cast<size_t>(a)) == 0;
}

// The live processes of the daemon in our namespace (zombies are init's).
std::vector<pid_t> our_daemon_processes() {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
        if (is_our_daemon(pid) && !process_gone(pid)) out.push_back(pid);
    }
    return out;
}

// Sends sig to every process of the daemon in our namespace; how many there were.
size_t signal_daemon(int sig) {
    std::vector<pid_t> pids = our_daemon_processes();
    for (pid_t pid : pids)
        ::kill(pid, sig);
    return pids.size();
}

// Stops the group of s.pid: TERM, a bounded wait for the leader, then KILL
// for anything left in the group (vsftpd's session processes included). A
// daemon has left our process group and made its own (and its sessions
// fork from it), so its processes are found by what they run and in which
// network namespace.
void kill_group(real_server &s) {
    if (s.kind == SERVER_INETUTILS) {
        if (!s.daemon && s.pid > 0) { // the launcher, not yet reaped
            ::kill(s.pid, SIGKILL);
            ::waitpid(s.pid, nullptr, 0);
        }
        bool gone = signal_daemon(SIGTERM) == 0;
        for (int waited = 0; waited < STOP_LIMIT_MS && !gone; waited += 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            gone = our_daemon_processes().empty();
        }
        signal_daemon(SIGKILL);
        s.pid = -1;
        return;
    }
    if (s.pid <= 0) return;
    ::kill(-s.pid, SIGTERM);
    bool reaped = false;
    for (int waited = 0; waited < STOP_LIMIT_MS && !reaped; waited += 10) {
        if (::waitpid(s.pid, nullptr, WNOHANG) == s.pid)
            reaped = true;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-s.pid, SIGKILL);
    if (!reaped) ::waitpid(s.pid, nullptr, 0);
    s.pid = -1;
}

std::string joined(const std::vector<std::string> &lines, const char *between) {
    std::string text;
    for (size_t i = 0; i < lines.size(); i++)
        text += (i > 0 ? between : "") + lines[i];
    return text;
}

// The root as a file system of limit bytes of its own, when asked, and for
// the servers that chroot into the login's home the root over that home.
// Every mount lives in this test's own mount namespace.
int prepare_mounts(real_server &s, const server_options &o) {
    const char *home = mounted_home(s.kind);
    if (o.root_limit == 0 && home == nullptr) return 0;
    std::string why;
    if (enter_private_mounts(why) == -1) {
        s.error = "no private mount namespace: " + why;
        return -1;
    }
    if (o.root_limit > 0) {
        std::string opts = "size=" + std::to_string(o.root_limit) + ",mode=0755";
        if (::mount("tmpfs", s.root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) == -1) {
            s.error = "cannot mount a tmpfs of " + std::to_string(o.root_limit) + " bytes on " +
                      s.root + ": " + std::strerror(errno);
            return -1;
        }
        s.mounted = true;
    }
    if (home != nullptr) {
        // The account is made later, with the root's owner; the mount point
        // must be there already on a machine that never ran these tests.
        for (const char *dir : {ACCOUNT_DIR, home})
            if (::mkdir(dir, dir == ACCOUNT_DIR ? 0700 : 0755) == -1 && errno != EEXIST) {
                s.error = std::string("cannot create ") + dir + ": " + std::strerror(errno);
                return -1;
            }
        if (::mount(s.root.c_str(), home, nullptr, MS_BIND, nullptr) == -1) {
            s.error = "cannot mount " + s.root + " over " + home + ": " + std::strerror(errno);
            return -1;
        }
        s.mounted = true;
    }
    return 0;
}

void undo_mounts(real_server &s) {
    if (!s.mounted) return;
    if (const char *home = mounted_home(s.kind)) ::umount2(home, MNT_DETACH);
    ::umount2(s.root.c_str(), MNT_DETACH); // not a mount point without root_limit: harmless
    s.mounted = false;
}

// The daemon's pid from its pid file, once the file holds a whole line
// naming it; -1 before.
pid_t pid_from_file(const std::string &path) {
    std::string text;
    if (read_file(path, text) == -1 || text.empty() || text.back() != '\n') return -1;
    long pid = std::strtol(text.c_str(), nullptr, 10);
    return pid > 1 && is_our_daemon(static_cast<pid_t>(pid)) ? static_cast<pid_t>(pid) : -1;
}

int write_vsftpd_config(const real_server &s, const server_options &o, const std::string &path) {
    // An IPv6 address is vsftpd's other listener, with an option of its own.
    std::string listen = is_ipv6(o.ip) ? "listen=NO\nlisten_ipv6=YES\nlisten_address6="
                                       : "listen=YES\nlisten_ipv6=NO\nlisten_address=";
    std::string c = listen + o.ip + "\nlisten_port=" + std::to_string(o.port) +
                    "\n"
                    "background=NO\n"
                    "anonymous_enable=NO\n"
                    "local_enable=YES\n"
                    "write_enable=YES\n"
                    "local_umask=022\n"
                    "local_root=" +
                    s.root +
                    "\n"
                    "connect_from_port_20=NO\n"
                    "pam_service_name=vsftpd\n"
                    "secure_chroot_dir=/var/run/vsftpd/empty\n"
                    "seccomp_sandbox=NO\n"
                    "isolate_network=NO\n"
                    "isolate=NO\n"
                    "xferlog_enable=YES\n"
                    "xferlog_std_format=NO\n"
                    "log_ftp_protocol=YES\n"
                    "vsftpd_log_file=" +
                    s.work + "/server.log\n";
    if (!o.banner.empty()) {
        std::string banner = s.work + "/banner.txt";
        if (write_file(banner, joined(o.banner, "\n") + "\n") == -1) return -1;
        c += "banner_file=" + banner + "\n";
    }
    if (o.dir_message) c += "dirmessage_enable=YES\n";
    // Chrooted, "/" of the session is the test's root, never the host's:
    // the directory walk starts with CWD /.
    c +=
        o.chroot ? "chroot_local_user=YES\nallow_writeable_chroot=YES\n" : "chroot_local_user=NO\n";
    c += o.extra_config;
    return write_file(path, c);
}

// proftpd as a standalone server in the foreground, as its users set it up
// for local accounts: each chrooted into its home, overwrite and restart of
// uploads allowed. Its scoreboard, pid file and logs stay in the work
// directory; the commands and replies go to server.log.
int write_proftpd_config(const real_server &s, const server_options &o, const std::string &path) {
    const passwd *pw = ::getpwnam(s.user.c_str());
    const group *gr = pw != nullptr ? ::getgrgid(pw->pw_gid) : nullptr;
    if (gr == nullptr) return -1;
    std::string c = "ServerType standalone\n"
                    "DefaultServer on\n"
                    "Port " +
                    std::to_string(o.port) + "\nDefaultAddress " + o.ip + "\nUseIPv6 " +
                    (is_ipv6(o.ip) ? "on" : "off") + "\nUser " + s.user + "\nGroup " + gr->gr_name +
                    "\n"
                    "RequireValidShell off\n"
                    "AuthOrder mod_auth_unix.c\n"
                    "WtmpLog off\n"
                    "UseReverseDNS off\n"
                    "Umask 022\n"
                    "DefaultRoot ~\n"
                    "AllowOverwrite on\n"
                    "AllowStoreRestart on\n"
                    "DelayTable none\n"
                    "ScoreboardFile " +
                    s.work + "/scoreboard\nPidFile " + s.work + "/proftpd.pid\nSystemLog " +
                    s.work +
                    "/server.log\n"
                    "LogFormat dorvcmd \"%r -> %s\"\n"
                    "ExtendedLog " +
                    s.work + "/server.log ALL dorvcmd\nModulePath " + PROFTPD_MODULES + "\n";
    c += o.extra_config;
    return write_file(path, c);
}

// pyftpdlib configured as its users set a greeting and a login message:
// the handler's banner and the user's msg_login, as text of several lines.
constexpr const char *PYFTPDLIB_SCRIPT = R"(import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
ip, port, root, user, password, banner, login = sys.argv[1:8]
authorizer = DummyAuthorizer()
if login:
    authorizer.add_user(user, password, root, perm="elradfmwMT", msg_login=login)
else:
    authorizer.add_user(user, password, root, perm="elradfmwMT")
FTPHandler.authorizer = authorizer
if banner:
    FTPHandler.banner = banner
FTPServer((ip, int(port)), FTPHandler).serve_forever()
)";

} // namespace

const char *server_name(server_kind kind) {
    switch (kind) {
    case SERVER_VSFTPD:
        return "vsftpd";
    case SERVER_INETUTILS:
        return "inetutils";
    case SERVER_PROFTPD:
        return "proftpd";
    case SERVER_PUREFTPD:
        return "pureftpd";
    default:
        return "pyftpdlib";
    }
}

int server_usable(server_kind kind, std::string &why) {
    if (kind != SERVER_PYFTPDLIB && !real_root()) {
        why = std::string(server_name(kind)) +
              " needs real root (login through the password database, chroot and its "
              "privilege drop); these tests run as an unprivileged user in a user namespace";
        return -1;
    }
    return 0;
}

int server_start(real_server &s, server_kind kind) {
    return server_start(s, kind, server_options{});
}

int server_start(real_server &s, server_kind kind, const server_options &o) {
    s = real_server{};
    s.kind = kind;
    if (kind == SERVER_INETUTILS && (o.ip != "127.0.0.1" || o.port != 21 || !o.banner.empty() ||
                                     !o.login_message.empty() || o.dir_message)) {
        // It takes its port from /etc/services and its texts from its own files.
        s.error = "inetutils ftpd is started on 127.0.0.1:21 with its own messages only";
        return -1;
    }
    if ((kind == SERVER_PROFTPD || kind == SERVER_PUREFTPD) &&
        (!o.banner.empty() || !o.login_message.empty() || o.dir_message || !o.chroot)) {
        s.error =
            std::string(server_name(kind)) + " is started chrooted with its own messages only";
        return -1;
    }
    s.work = make_temp_dir("dorv-srv-");
    s.root = make_temp_dir("dorv-root-");
    if (s.work.empty() || s.root.empty()) {
        s.error = std::string("cannot create temporary directories: ") + std::strerror(errno);
        server_stop(s);
        return -1;
    }
    if (prepare_mounts(s, o) == -1) {
        server_stop(s);
        return -1;
    }
    std::string pid_file = s.work + "/ftpd.pid";
    std::vector<std::string> args;
    if (kind == SERVER_PYFTPDLIB) {
        s.user = "dorv";
        s.pass = "dorv-pass";
        std::string port = std::to_string(o.port);
        if (!o.pyftpdlib_script.empty()) {
            args = {PYTHON, o.pyftpdlib_script, o.ip, port, s.root, s.user, s.pass};
        } else if (o.banner.empty() && o.login_message.empty()) {
            args = {PYTHON, "-m", "pyftpdlib", "-i", o.ip,   "-p", port,
                    "-w",   "-d", s.root,      "-u", s.user, "-P", s.pass};
        } else {
            // pyftpdlib writes a text longer than one reply line as
            // "ddd-text" CR LF "ddd " CR LF; its inner lines go as they are.
            std::string script = s.work + "/server.py";
            if (write_file(script, PYFTPDLIB_SCRIPT) == -1) {
                s.error = "cannot write " + script;
                server_stop(s);
                return -1;
            }
            args = {PYTHON,
                    script,
                    o.ip,
                    port,
                    s.root,
                    s.user,
                    s.pass,
                    joined(o.banner, "\r\n"),
                    joined(o.login_message, "\r\n")};
        }
    } else {
        const char *program = program_of(kind);
        if (::access(program, X_OK) == -1) {
            s.error = std::string(program) + " is missing: " +
                      (kind == SERVER_VSFTPD ? "install Debian's vsftpd package"
                                             : "tools/test unpacks Debian's package there");
            server_stop(s);
            return -1;
        }
        const char *account = account_of(kind);
        const char *home = mounted_home(kind);
        uid_t uid;
        gid_t gid;
        if (ensure_account(account, home != nullptr ? home : "/", kind == SERVER_INETUTILS, s.pass,
                           s.error) == -1 ||
            account_ids(account, uid, gid) == -1 || ::chown(s.root.c_str(), uid, gid) == -1 ||
            ::chmod(s.root.c_str(), 0755) == -1) {
            if (s.error.empty())
                s.error = std::string("cannot prepare the account ") + account + " or the root";
            server_stop(s);
            return -1;
        }
        s.user = account;
        if (kind == SERVER_VSFTPD) {
            std::filesystem::create_directories("/var/run/vsftpd/empty");
            std::string conf = s.work + "/vsftpd.conf";
            if (write_vsftpd_config(s, o, conf) == -1) {
                s.error = "cannot write " + conf;
                server_stop(s);
                return -1;
            }
            args = {VSFTPD, conf};
        } else if (kind == SERVER_PROFTPD) {
            std::string conf = s.work + "/proftpd.conf";
            if (write_proftpd_config(s, o, conf) == -1) {
                s.error = "cannot write " + conf;
                server_stop(s);
                return -1;
            }
            args = {PROFTPD, "-n", "-c", conf};
        } else if (kind == SERVER_PUREFTPD) {
            // Local accounts only, each chrooted into its home; no syslog
            // (its messages go to server.log), no reverse lookups.
            args = {PUREFTPD, "-S",   o.ip + "," + std::to_string(o.port),
                    "-l",     "unix", "-E",
                    "-A",     "-H",   "-f",
                    "none"};
        } else {
            // Standalone, IPv4 only; it leaves us once it listens.
            args = {INETUTILS_FTPD, "-D", "-4", "--pidfile=" + pid_file};
        }
        args.insert(args.end(), o.extra_args.begin(), o.extra_args.end());
    }

    std::string log = s.work + "/server.log";
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The environment is made before the fork: the child only executes.
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++)
        if (o.tz.empty() || std::strncmp(*e, "TZ=", 3) != 0) env.emplace_back(*e);
    if (!o.tz.empty()) env.push_back("TZ=" + o.tz);
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == -1) {
        s.error = std::string("fork: ") + std::strerror(errno);
        server_stop(s);
        return -1;
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in != -1) ::dup2(in, 0);
        if (out != -1) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execve(argv[0], argv.data(), envp.data());
        std::fprintf(stderr, "exec %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    ::setpgid(pid, pid); // also in the parent: no race with kill_group
    s.pid = pid;

    for (int waited = 0; waited < START_LIMIT_MS; waited += 20) {
        int st;
        if (!s.daemon && ::waitpid(pid, &st, WNOHANG) == pid) {
            if (kind == SERVER_INETUTILS && WIFEXITED(st) && WEXITSTATUS(st) == 0) {
                // Daemonized: from now on the pid file names the server.
                s.daemon = true;
                s.pid = -1;
                continue;
            }
            s.pid = -1;
            ::kill(-pid, SIGKILL);
            s.error = std::string(server_name(kind)) + " exited before listening on " + o.ip + ":" +
                      std::to_string(o.port) + " (" +
                      (WIFEXITED(st) ? "status " + std::to_string(WEXITSTATUS(st))
                                     : "signal " + std::to_string(WTERMSIG(st))) +
                      "); " + log_text(s);
            server_stop(s);
            return -1;
        }
        if (s.daemon && s.pid == -1) s.pid = pid_from_file(pid_file);
        // inetutils is up once its launcher has left and the pid file names
        // the daemon: the port may accept before the launcher is reaped.
        bool up = kind != SERVER_INETUTILS || (s.daemon && s.pid != -1);
        if (up && port_accepts(o)) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (s.daemon && s.pid == -1) s.pid = pid_from_file(pid_file); // so the stop finds it
    s.error = std::string(server_name(kind)) + " did not accept on " + o.ip + ":" +
              std::to_string(o.port) + " within " + std::to_string(START_LIMIT_MS) + " ms; " +
              log_text(s);
    server_stop(s);
    return -1;
}

void server_stop(real_server &s) {
    std::string keep_error = s.error;
    kill_group(s);
    undo_mounts(s);
    if (!s.root.empty()) remove_tree(s.root);
    if (!s.work.empty()) remove_tree(s.work);
    s.root.clear();
    s.work.clear();
    s.error = keep_error;
}

std::string server_path(const real_server &s, const std::string &rel) {
    return s.root + "/" + rel;
}

int server_put(const real_server &s, const std::string &rel, const std::string &bytes) {
    std::string path = server_path(s, rel);
    std::string parent = path.substr(0, path.rfind('/'));
    if (make_dirs(parent) == -1 || write_file(path, bytes) == -1) return -1;
    const char *account = account_of(s.kind);
    if (account == nullptr) return 0;
    // The server writes as the login account: hand it everything below the root.
    uid_t uid;
    gid_t gid;
    if (account_ids(account, uid, gid) == -1) return -1;
    for (size_t at = rel.find('/'); at != std::string::npos; at = rel.find('/', at + 1))
        if (::chown(server_path(s, rel.substr(0, at)).c_str(), uid, gid) == -1) return -1;
    return ::chown(path.c_str(), uid, gid);
}

std::string make_temp_dir(const char *prefix) {
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) return "";
    return buf.data();
}

void remove_tree(const std::string &path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

int make_dirs(const std::string &path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    return ec ? -1 : 0;
}

int write_file(const std::string &path, const std::string &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return -1;
    size_t n = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), f);
    int closed = std::fclose(f);
    return n == bytes.size() && closed == 0 ? 0 : -1;
}

std::map<std::string, std::string> files_below(const std::string &root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::string bytes;
        read_file(it->path().string(), bytes);
        out[fs::relative(it->path(), root, ec).string()] = bytes;
    }
    return out;
}

int read_file(const std::string &path, std::string &out) {
    out.clear();
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return -1;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    int bad = std::ferror(f);
    std::fclose(f);
    return bad ? -1 : 0;
}

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto &c : out)
        c = static_cast<char>(gen() & 0xff);
    return out;
}

int set_mtime(const std::string &path, long offset) {
    timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec += offset;
    t[1] = t[0];
    return ::utimensat(AT_FDCWD, path.c_str(), t, 0);
}

void make_local_file(local_file &f, size_t size, const char *prefix, unsigned seed) {
    f.dir = make_temp_dir(prefix);
    ASSERT_FALSE(f.dir.empty());
    f.path = f.dir + "/f.bin";
    f.bytes = random_bytes(size, seed);
    ASSERT_EQ(write_file(f.path, f.bytes), 0);
}

std::set<std::string> tree_listing(const std::string &root) {
    namespace fs = std::filesystem;
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        std::string rel = fs::relative(it->path(), root, ec).string();
        if (it->is_directory(ec))
            out.insert("d " + rel);
        else
            out.insert("f " + rel + " " + std::to_string(it->file_size(ec)));
    }
    return out;
}

void connected_pair(int *client, int *server) {
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_NE(l, -1);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l, 1), 0);
    ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr *>(&a), &len), 0);
    *client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(*client, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    *server = ::accept(l, nullptr, nullptr);
    ASSERT_NE(*server, -1);
    ::close(l);
}

} // namespace dorv::test
