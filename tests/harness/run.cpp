/*
 * Runs a program as a child process and collects its two output streams, its exit status and its
 * wall time. run_program builds the arguments and environment, forks, then alternates between
 * polling both pipes and checking for the child's end until the child is done or the limit is
 * reached. run_dorv goes through it with the built program, or with a copy when another user must
 * run it. The remaining functions work on collected text: they count matches, pick out names and
 * split off a closing summary line.
 */
#include "harness/run.h"

#include "harness/servers.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <regex>

namespace dorv::test {
namespace {

using clock_type = std::chrono::steady_clock;

// Clamped at 0, because poll takes a negative timeout as a wait without end.
int ms_left(clock_type::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Only one of the two tests can hold, so the other field keeps its default: -1 for exit_code or 0
// for signal.
void decode_status(int st, run_result &r) {
    if (WIFEXITED(st)) r.exit_code = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
}

} // namespace

int run_program(const std::vector<std::string> &argv, run_result &r, const run_options &o) {
    r = run_result{};
    if (argv.empty()) return -1;
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // Made before the fork: the child may only make async-signal-safe calls.
    std::vector<std::string> env_text;
    // Without a '=' find gives npos and substr keeps the whole text, so both "HOME" and "HOME=/x"
    // yield "HOME" and replace the inherited entry. A bare name is then not added back, which
    // removes the variable.
    auto name_of = [](const std::string &e) { return e.substr(0, e.find('=')); };
    for (char **e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        bool changed = std::any_of(o.env.begin(), o.env.end(), [&](const std::string &c) {
            return name_of(c) == name_of(entry);
        });
        if (!changed) env_text.push_back(entry);
    }
    for (const auto &c : o.env)
        if (c.find('=') != std::string::npos) env_text.push_back(c);
    std::vector<char *> envp;
    for (auto &e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int outp[2], errp[2];
    if (::pipe2(outp, O_CLOEXEC) == -1) return -1;
    if (::pipe2(errp, O_CLOEXEC) == -1) {
        ::close(outp[0]);
        ::close(outp[1]);
        return -1;
    }
    auto start = clock_type::now();
    pid_t pid = ::fork();
    if (pid == -1) {
        for (int fd : {outp[0], outp[1], errp[0], errp[1]})
            ::close(fd);
        return -1;
    }
    if (pid == 0) {
        // Only async-signal-safe calls here: the parent may have threads.
        ::setpgid(0, 0);
        int in = ::open("/dev/null", O_RDONLY);
        // dup2 clears close-on-exec on the new descriptor, so 0, 1 and 2 survive execve while the
        // pipe ends they came from do not.
        if (in == -1 || ::dup2(in, 0) == -1 || ::dup2(outp[1], 1) == -1 || ::dup2(errp[1], 2) == -1)
            ::_exit(127);
        if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) == -1) ::_exit(127);
        // The user id goes last: once it is given up, the process may no longer change its groups.
        if (o.uid >= 0 &&
            (::setgroups(0, nullptr) == -1 || ::setgid(static_cast<gid_t>(o.uid)) == -1 ||
             ::setuid(static_cast<uid_t>(o.uid)) == -1))
            ::_exit(127);
        // Nothing else of ours (listening port 21, servers' sockets) leaks in.
        ::close_range(3, ~0U, 0);
        ::signal(SIGPIPE, SIG_DFL); // an ignored SIGPIPE would be inherited
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid); // both sides, so the group exists whoever runs first
    if (o.started) o.started(pid);
    ::close(outp[1]);
    ::close(errp[1]);

    // Counted from before the fork, so time spent in the started callback uses up the limit too.
    // The parent's write ends are closed by now; otherwise the pipes would not reach end of file
    // when the child exits.
    auto deadline = start + std::chrono::milliseconds(o.limit_ms);
    pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
    std::string *sink[2] = {&r.out, &r.err};
    int st = 0;
    bool reaped = false;
    for (;;) {
        // Once the child is gone, take only what is already written: a
        // grandchild may hold the pipes open for as long as it likes.
        int n = ::poll(fds, 2, reaped ? 0 : std::min(20, ms_left(deadline)));
        bool got_any = false;
        for (int i = 0; i < 2 && n > 0; i++) {
            if (fds[i].fd == -1 || fds[i].revents == 0) continue;
            char buf[65536];
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sink[i]->append(buf, static_cast<size_t>(got));
                got_any = true;
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1; // poll ignores negative descriptors
            }
        }
        bool pipes_open = fds[0].fd != -1 || fds[1].fd != -1;
        if (reaped && (!pipes_open || !got_any)) break;
        // The loop goes round again instead of ending here, since the child may have written
        // between the last read and its exit. Later passes poll without waiting and stop once both
        // pipes are closed or a pass reads nothing.
        if (!reaped && ::waitpid(pid, &st, WNOHANG) == pid) {
            reaped = true;
            continue;
        }
        if (!reaped && ms_left(deadline) == 0) {
            r.timed_out = true;
            break;
        }
    }
    if (!reaped) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &st, 0) == -1 && errno == EINTR) {
        }
    }
    ::kill(-pid, SIGKILL); // whatever the child left running in its group
    for (int i = 0; i < 2; i++)
        if (fds[i].fd != -1) ::close(fds[i].fd);
    decode_status(st, r);
    r.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    return 0;
}

// Returns -1 as well when the copy for another user cannot be made; the copy's directory is
// removed whatever the outcome.
int run_dorv(const std::vector<std::string> &args, run_result &r, const run_options &o) {
    std::vector<std::string> all{DORV_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    if (o.uid < 0) return run_program(all, r, o);
    // Another user may not reach the build tree (a checkout under /root,
    // say): that user runs a copy of the program from a directory all may
    // enter.
    std::string dir = make_temp_dir("dorv-bin-");
    if (dir.empty()) return -1;
    all[0] = dir + "/dorv";
    int rc = -1;
    {
        // The copy is closed before it is run: that flushes it, lets the stream state show a
        // failed write, and Linux refuses to execute a file still open for writing.
        std::ifstream from(DORV_BINARY, std::ios::binary);
        std::ofstream to(all[0], std::ios::binary);
        to << from.rdbuf();
        to.close();
        if (from && to && ::chmod(dir.c_str(), 0755) == 0 && ::chmod(all[0].c_str(), 0755) == 0)
            rc = run_program(all, r, o);
    }
    remove_tree(dir);
    return rc;
}

std::string describe(const run_result &r) {
    return "exit status " + std::to_string(r.exit_code) + (r.timed_out ? " (timed out)" : "") +
           "\n--- stdout:\n" + r.out + "\n--- stderr:\n" + r.err;
}

// Overlapping matches count, since the search resumes one character further on: "aa" is found
// twice in "aaa".
int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

std::vector<std::string> stored_names(const std::string &out) {
    std::vector<std::string> names;
    const std::string mark = "---->STOR ";
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
        // On a last line without a break, end is npos; the length is then huge and substr stops at
        // the end of the text.
        size_t end = out.find_first_of("\r\n", at);
        names.push_back(out.substr(at + mark.size(), end - at - mark.size()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool is_summary_line(const std::string &line) {
    static const std::regex summary("[0-9]+ files? sent \\([0-9]+ bytes\\), [0-9]+ up to date, "
                                    "[0-9]+ failed, [0-9]+ deleted in [0-9]+\\.[0-9]{2} s, "
                                    "[0-9]+\\.[0-9]{2} kByte/s");
    return std::regex_match(line, summary);
}

bool take_summary(std::string &out) {
    if (out.empty() || out.back() != '\n') return false;
    // Starts before the final line break to find the one that precedes the last line. For "a\nS\n"
    // (size 4) the search from index 2 finds index 1, so start is 2 and the line tested is the
    // single character "S".
    size_t start = out.rfind('\n', out.size() - 2);
    start = start == std::string::npos ? 0 : start + 1;
    if (!is_summary_line(out.substr(start, out.size() - 1 - start))) return false;
    out.erase(start);
    return true;
}

} // namespace dorv::test
