/*
 * Starts a program on a pseudo-terminal, gathers what it writes until it ends or its time runs
 * out, and turns such bytes into screen lines or status-line texts. The parent reads the master
 * side while the child holds the slave as its standard input, output and error. The two parsers
 * work on the bytes alone, so they also take output that came from elsewhere.
 */
#include "harness/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace dorv::test {

// A 0 only means that the fork worked: a child that fails before or at execv ends with status 127,
// which looks like a program's own exit code.
int run_in_terminal(const std::vector<std::string> &argv, run_result &r,
                    const terminal_options &o) {
    r = run_result{};
    if (argv.empty()) return -1;
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int master = -1, slave = -1;
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(o.cols);
    ws.ws_row = static_cast<unsigned short>(o.rows);
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) == -1) return -1;
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == -1) {
        ::close(master);
        ::close(slave);
        return -1;
    }
    if (pid == 0) {
        // A session of its own with the terminal as its controlling one, so
        // that a Ctrl-C typed there reaches it as from a keyboard.
        ::setsid();
        if (::ioctl(slave, TIOCSCTTY, 0) == -1) ::_exit(127);
        if (::dup2(slave, 0) == -1 || ::dup2(slave, 1) == -1 || ::dup2(slave, 2) == -1)
            ::_exit(127);
        // The directory changes before execv, so a relative program path is resolved against
        // o.cwd.
        if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) == -1) ::_exit(127);
        ::close_range(3, ~0U, 0);
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(slave);
    auto deadline = start + std::chrono::milliseconds(o.limit_ms);
    int st = 0;
    bool reaped = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            r.timed_out = true;
            break;
        }
        pollfd p{master, POLLIN, 0};
        // Waits at most 20 ms at a time so that the child's end is noticed even when no output
        // comes. Once it is reaped, a zero wait drains what is left and the first empty poll ends
        // the loop.
        int n = ::poll(&p, 1, reaped ? 0 : static_cast<int>(left < 20 ? left : 20));
        if (n > 0) {
            char buf[65536];
            ssize_t got = ::read(master, buf, sizeof buf);
            if (got > 0) {
                r.out.append(buf, static_cast<size_t>(got));
                if (o.on_output) o.on_output(r.out, master);
                continue;
            }
            // EIO: every holder of the terminal's other side has closed it.
            if (got == -1 && errno == EINTR) continue;
            if (reaped) break;
        } else if (reaped) {
            break;
        }
        if (!reaped && ::waitpid(pid, &st, WNOHANG) == pid) reaped = true;
    }
    // Only a timeout leaves the child unreaped. A reaped pid must not be signalled, as the system
    // may have given it to another process.
    if (!reaped) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &st, 0) == -1 && errno == EINTR) {
        }
    }
    ::close(master);
    if (WIFEXITED(st)) r.exit_code = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return 0;
}

int run_dorv_in_terminal(const std::vector<std::string> &args, run_result &r,
                         const terminal_options &o) {
    std::vector<std::string> all{DORV_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    return run_in_terminal(all, r, o);
}

// The cursor never moves up and rows are only added, which is why lines that scrolled away remain.
std::vector<std::string> screen_lines(const std::string &bytes, int cols) {
    std::vector<std::string> lines(1);
    size_t row = 0, col = 0;
    bool wrap_next = false; // the last column was written: the next character wraps
    auto put = [&](char c) {
        // With 80 columns, the 80th character leaves the cursor on its row, so a CR after it
        // returns to the start of that same line; only an 81st character opens a new row.
        if (wrap_next) {
            row++;
            col = 0;
            wrap_next = false;
            if (row == lines.size()) lines.emplace_back();
        }
        std::string &l = lines[row];
        if (l.size() <= col) l.resize(col + 1, ' ');
        l[col] = c;
        if (col + 1 == static_cast<size_t>(cols))
            wrap_next = true;
        else
            col++;
    };
    for (size_t i = 0; i < bytes.size(); i++) {
        char c = bytes[i];
        if (c == '\r') {
            col = 0;
            wrap_next = false;
        } else if (c == '\n') {
            // LF keeps the column; only a CR resets it.
            row++;
            wrap_next = false;
            if (row == lines.size()) lines.emplace_back();
        } else if (c == '\t') {
            // Stops are 8 apart: column 3 goes to 8, and 8 to 16. At 80 columns, 75 would give 80
            // and is held at 79.
            size_t to = (col / 8 + 1) * 8;
            col = to < static_cast<size_t>(cols) ? to : static_cast<size_t>(cols) - 1;
        } else if (c == '\b') {
            if (col > 0) col--;
            wrap_next = false;
        } else if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            size_t k = i + 2;
            while (k < bytes.size() && (bytes[k] < 0x40 || bytes[k] > 0x7e))
                k++;
            // Only the form without parameters erases, from the cursor to the line's end; ESC [ 2K
            // is skipped like other sequences.
            if (k < bytes.size() && bytes[k] == 'K' && k == i + 2) {
                std::string &l = lines[row];
                if (l.size() > col) l.resize(col);
            }
            i = k;
        } else if (static_cast<unsigned char>(c) >= 0x20) {
            // Each byte takes one column, so a two-byte UTF-8 character counts as two.
            put(c);
        }
    }
    for (auto &l : lines)
        while (!l.empty() && l.back() == ' ')
            l.pop_back();
    return lines;
}

std::vector<std::string> redraws(const std::string &bytes) {
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = bytes.find('\r', at)) != std::string::npos) {
        size_t end = bytes.find("\x1b[K", at + 1);
        size_t next_cr = bytes.find('\r', at + 1);
        if (end == std::string::npos) break;
        // Another CR before the erase starts the text afresh: CR "ab" CR "cd" ESC [ K yields only
        // "cd".
        if (next_cr != std::string::npos && next_cr < end) {
            at = next_cr;
            continue;
        }
        if (end > at + 1) out.push_back(bytes.substr(at + 1, end - at - 1));
        at = end;
    }
    return out;
}

} // namespace dorv::test
