#include "harness/servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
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
constexpr const char *FTP_ACCOUNT = "dorvftp";
constexpr const char *ACCOUNT_DIR = "/var/lib/dorv-tests"; // lock and password, root only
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

// The dorvftp account vsftpd logs in: a password, a shell from
// /etc/shells, an existing home ("/"; the session is chrooted into its
// own root anyway). Made once; parallel tests serialise on a lock file so
// useradd and chpasswd never race for /etc/passwd.
int ensure_account(std::string &pass, std::string &error) {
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
    std::string pass_path = std::string(ACCOUNT_DIR) + "/" + FTP_ACCOUNT + ".pass";
    int result = 0;
    bool have_user = ::getpwnam(FTP_ACCOUNT) != nullptr;
    if (!have_user || read_file(pass_path, pass) == -1 || pass.empty()) {
        static const char hex[] = "0123456789abcdef";
        std::random_device rd;
        pass.clear();
        for (int i = 0; i < 24; i++)
            pass += hex[rd() % 16];
        if (!have_user)
            result = run_shell(std::string("useradd -M -d / -s /bin/sh -c 'dorv integration "
                                           "tests' ") +
                                   FTP_ACCOUNT,
                               error);
        if (result == 0)
            result =
                run_shell(std::string("echo '") + FTP_ACCOUNT + ":" + pass + "' | chpasswd", error);
        if (result == 0 &&
            (write_file(pass_path, pass) == -1 || ::chmod(pass_path.c_str(), 0600) == -1)) {
            error = "cannot write " + pass_path;
            result = -1;
        }
    }
    ::close(lock);
    return result;
}

int account_ids(uid_t &uid, gid_t &gid) {
    const passwd *pw = ::getpwnam(FTP_ACCOUNT);
    if (pw == nullptr) return -1;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    return 0;
}

int port21_accepts() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(21);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

std::string log_text(const real_server &s) {
    std::string text;
    read_file(s.work + "/server.log", text);
    if (text.size() > 4000) text = "..." + text.substr(text.size() - 4000);
    return text.empty() ? "(server log empty)" : "server log:\n" + text;
}

// Stops the group of s.pid: TERM, a bounded wait for the leader, then KILL
// for anything left in the group (vsftpd's session processes included).
void kill_group(real_server &s) {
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

int write_vsftpd_config(const real_server &s, const std::string &path) {
    std::string c = "listen=YES\n"
                    "listen_ipv6=NO\n"
                    "listen_address=127.0.0.1\n"
                    "listen_port=21\n"
                    "background=NO\n"
                    "anonymous_enable=NO\n"
                    "local_enable=YES\n"
                    "write_enable=YES\n"
                    "local_umask=022\n"
                    "local_root=" +
                    s.root +
                    "\n"
                    // "/" of the session is the test's root, never the host's:
                    // the directory walk starts with CWD /.
                    "chroot_local_user=YES\n"
                    "allow_writeable_chroot=YES\n"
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
    return write_file(path, c);
}

} // namespace

const char *server_name(server_kind kind) {
    return kind == SERVER_VSFTPD ? "vsftpd" : "pyftpdlib";
}

int server_usable(server_kind kind, std::string &why) {
    if (kind == SERVER_VSFTPD && !real_root()) {
        why = "vsftpd needs real root (PAM login and its privilege drop); these tests run "
              "as an unprivileged user in a user namespace";
        return -1;
    }
    return 0;
}

int server_start(real_server &s, server_kind kind) {
    s = real_server{};
    s.kind = kind;
    s.work = make_temp_dir("dorv-srv-");
    s.root = make_temp_dir("dorv-root-");
    if (s.work.empty() || s.root.empty()) {
        s.error = std::string("cannot create temporary directories: ") + std::strerror(errno);
        server_stop(s);
        return -1;
    }
    std::vector<std::string> args;
    if (kind == SERVER_PYFTPDLIB) {
        s.user = "dorv";
        s.pass = "dorv-pass";
        args = {PYTHON, "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", "21",
                "-w",   "-d", s.root,      "-u", s.user,      "-P", s.pass};
    } else {
        if (::access(VSFTPD, X_OK) == -1) {
            s.error = std::string(VSFTPD) + " is missing: install Debian's vsftpd package";
            server_stop(s);
            return -1;
        }
        uid_t uid;
        gid_t gid;
        if (ensure_account(s.pass, s.error) == -1 || account_ids(uid, gid) == -1 ||
            ::chown(s.root.c_str(), uid, gid) == -1 || ::chmod(s.root.c_str(), 0755) == -1) {
            if (s.error.empty()) s.error = "cannot prepare the dorvftp account or the root";
            server_stop(s);
            return -1;
        }
        s.user = FTP_ACCOUNT;
        std::filesystem::create_directories("/var/run/vsftpd/empty");
        std::string conf = s.work + "/vsftpd.conf";
        if (write_vsftpd_config(s, conf) == -1) {
            s.error = "cannot write " + conf;
            server_stop(s);
            return -1;
        }
        args = {VSFTPD, conf};
    }

    std::string log = s.work + "/server.log";
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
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
        ::execv(argv[0], argv.data());
        std::fprintf(stderr, "exec %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    ::setpgid(pid, pid); // also in the parent: no race with kill_group
    s.pid = pid;

    for (int waited = 0; waited < START_LIMIT_MS; waited += 20) {
        int st;
        if (::waitpid(pid, &st, WNOHANG) == pid) {
            s.pid = -1;
            ::kill(-pid, SIGKILL);
            s.error = std::string(server_name(kind)) +
                      " exited before listening on 127.0.0.1:21 (" +
                      (WIFEXITED(st) ? "status " + std::to_string(WEXITSTATUS(st))
                                     : "signal " + std::to_string(WTERMSIG(st))) +
                      "); " + log_text(s);
            server_stop(s);
            return -1;
        }
        if (port21_accepts()) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    s.error = std::string(server_name(kind)) + " did not accept on 127.0.0.1:21 within " +
              std::to_string(START_LIMIT_MS) + " ms; " + log_text(s);
    server_stop(s);
    return -1;
}

void server_stop(real_server &s) {
    std::string keep_error = s.error;
    kill_group(s);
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
    if (s.kind != SERVER_VSFTPD) return 0;
    // vsftpd writes as the login account: hand it everything below the root.
    uid_t uid;
    gid_t gid;
    if (account_ids(uid, gid) == -1) return -1;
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

} // namespace dorv::test
