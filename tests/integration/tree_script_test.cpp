// Directory uploads against the scripted server: where each file goes, the
// per-file attempts, and what a failure does to the exit status. Every
// uploaded file costs the 3-second pause, so the trees stay small.
#include "harness/run.h"
#include "harness/script_server.h"
#include "harness/servers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace dorv::test {
namespace {

class ScriptedTree : public ::testing::Test {
  protected:
    script_server srv;
    std::string dir; // holds the tree "photos"; dorv runs here
    run_result r;
    std::function<void(pid_t)> started; // told dorv's process id

    void SetUp() override {
        dir = make_temp_dir("dorv-tree-");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override {
        script_stop(srv);
        remove_tree(dir);
    }
    void put(const std::string &rel, const std::string &bytes) {
        ASSERT_EQ(make_dirs(dir + "/" + rel.substr(0, rel.rfind('/'))), 0);
        ASSERT_EQ(write_file(dir + "/" + rel, bytes), 0);
    }
    // put() for a path longer than the system takes in one call: made one
    // directory at a time, each relative to the one before.
    void put_deep(const std::string &rel, const std::string &bytes) {
        int at = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_NE(at, -1);
        size_t start = 0;
        for (size_t slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
            std::string part = rel.substr(start, slash - start);
            ::mkdirat(at, part.c_str(), 0755);
            int next = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(at);
            ASSERT_NE(next, -1) << part;
            at = next;
        }
        int fd =
            ::openat(at, rel.substr(start).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::close(at);
        ASSERT_NE(fd, -1);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    void run(const std::string &input, std::vector<std::string> extra = {}) {
        ASSERT_EQ(script_start(srv), 0) << srv.error;
        std::vector<std::string> args = {"-u",  "anna", "-p", "pw", "-h", "127.0.0.1", "-i",
                                         input, "-d",   "up", "-w", "0",  "-r",        "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        run_options o;
        o.cwd = dir;
        o.limit_ms = 90000;
        o.started = started;
        ASSERT_EQ(run_dorv(args, r, o), 0);
        script_stop(srv);
        ASSERT_FALSE(r.timed_out) << describe(r, srv);
    }
    // "CWD-argument STOR-argument bytes" for each upload, in a fixed order.
    std::vector<std::string> placed() {
        std::vector<std::string> out;
        for (const auto &u : srv.uploads) {
            const auto &lines = srv.conns[static_cast<size_t>(u.conn - 1)].lines;
            auto cwd = std::find_if(lines.begin(), lines.end(),
                                    [](const std::string &l) { return l.rfind("CWD ", 0) == 0; });
            out.push_back((cwd == lines.end() ? "?" : cwd->substr(4)) + " " + u.name + " " +
                          u.bytes);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(ScriptedTree, FilesLandUnderTheTargetByTheirLocalPath) {
    put("photos/a.txt", "A");
    put("photos/.hidden", "H");
    put("photos/sub/b.txt", "B");
    run("photos");
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    EXPECT_EQ(placed(), (std::vector<std::string>{"up/photos .hidden H", "up/photos a.txt A",
                                                  "up/photos/sub b.txt B"}));
    EXPECT_EQ(srv.conns.size(), 3u); // a login of its own for every file
    EXPECT_NE(r.out.find("Upload photos/sub/b.txt to 127.0.0.1\n"), std::string::npos) << r.out;
    EXPECT_GE(r.seconds, 9.0); // the pause after each file
}

TEST_F(ScriptedTree, TrailingSlashAndDotComponents) {
    put("photos/a.txt", "A");
    put("work/keep", "");
    struct {
        const char *input, *cwd_in;
        const char *upload_line;
        const char *cwd;
    } cases[] = {
        {"photos/", ".", "Upload photos/a.txt to", "up/photos/"},
        {"../photos", "work", "Upload ../photos/a.txt to", "up/photos"},
        {"./photos/.", ".", "Upload ./photos/./a.txt to", "up/photos/"},
    };
    for (const auto &c : cases) {
        script_forget(srv);
        ASSERT_EQ(script_start(srv), 0) << srv.error;
        run_options o;
        o.cwd = dir + "/" + c.cwd_in;
        ASSERT_EQ(run_dorv({"-p", "pw", "-h", "127.0.0.1", "-i", c.input, "-d", "up", "-w", "0",
                            "-r", "1"},
                           r, o),
                  0);
        script_stop(srv);
        EXPECT_EQ(r.exit_code, 0) << c.input << describe(r, srv);
        EXPECT_NE(r.out.find(c.upload_line), std::string::npos) << c.input << r.out;
        EXPECT_EQ(placed(), (std::vector<std::string>{std::string(c.cwd) + " a.txt A"})) << c.input;
    }
}

// The number the next descriptor of process pid will get: the lowest free one.
int lowest_free_fd(pid_t pid) {
    std::set<int> open;
    std::error_code ec;
    for (const auto &e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        open.insert(std::stoi(e.path().filename().string()));
    int fd = 0;
    while (open.count(fd))
        fd++;
    return fd;
}

// Descriptors run out just as the server's data connection comes in, so
// accept fails after its wait succeeded. That is one failed way to the
// data, not the end of the run: passive mode follows on the same control
// connection, and the rest of the tree is uploaded.
TEST_F(ScriptedTree, FailedAcceptIsAFailedWayAndTheTreeGoesOn) {
    put("photos/a.txt", "A");
    put("photos/b.txt", "B");
    std::atomic<pid_t> client{-1};
    started = [&](pid_t pid) { client = pid; };
    rlimit saved{};
    bool lowered = false, restored = false;
    // dorv listens before it sends PORT; from then on it may open no more
    // descriptors, until it asks for the other way.
    script_rule port{.cmd = "PORT", .conn = 1, .nth = 1};
    port.before = [&] {
        if (::prlimit(client, RLIMIT_NOFILE, nullptr, &saved) != 0) return;
        rlimit tight{static_cast<rlim_t>(lowest_free_fd(client)), saved.rlim_max};
        lowered = ::prlimit(client, RLIMIT_NOFILE, &tight, nullptr) == 0;
    };
    script_rule pasv{.cmd = "PASV", .conn = 1, .nth = 1};
    pasv.before = [&] {
        if (lowered) restored = ::prlimit(client, RLIMIT_NOFILE, &saved, nullptr) == 0;
    };
    srv.rules = {port, pasv};
    run("photos", {"-t"});
    ASSERT_TRUE(lowered && restored) << describe(r, srv);
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    EXPECT_NE(r.err.find("accept error: Too many open files\n"), std::string::npos) << r.err;
    ASSERT_EQ(srv.conns.size(), 2u) << describe(r, srv); // no attempt was lost
    ASSERT_EQ(srv.uploads.size(), 3u) << describe(r, srv);
    // The server's connection was made but never taken: nothing came on it.
    EXPECT_FALSE(srv.uploads[0].passive);
    EXPECT_TRUE(srv.uploads[0].connected);
    EXPECT_EQ(srv.uploads[0].bytes, "");
    EXPECT_TRUE(srv.uploads[1].passive);
    EXPECT_EQ(srv.uploads[1].conn, 1);
    EXPECT_FALSE(srv.uploads[2].passive); // the next file tries active mode again
    // Whichever file the listing gives first met the fault.
    EXPECT_EQ(srv.uploads[1].name, srv.uploads[0].name);
    std::vector<std::string> want{"up/photos " + srv.uploads[0].name + " ", "up/photos a.txt A",
                                  "up/photos b.txt B"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(placed(), want);
}

TEST_F(ScriptedTree, EmptyDirectoryUploadsNothingAndDoesNotPause) {
    ASSERT_EQ(make_dirs(dir + "/photos/empty"), 0);
    run("photos");
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    EXPECT_TRUE(srv.conns.empty());
    std::string out = r.out;
    EXPECT_TRUE(take_summary(out)) << r.out;
    EXPECT_EQ(out, "");
    EXPECT_LT(r.seconds, 2.0);
}

TEST_F(ScriptedTree, EachFileGetsItsOwnAttempts) {
    put("photos/a.txt", "A");
    put("photos/b.txt", "B");
    srv.rules = {{.cmd = "PASS", .reply = "421 Too many connections"}};
    run("photos", {"-r", "2"});
    EXPECT_EQ(r.exit_code, 1) << describe(r, srv);
    EXPECT_EQ(srv.conns.size(), 4u) << describe(r, srv);
    EXPECT_TRUE(srv.uploads.empty());
}

TEST_F(ScriptedTree, UnlistableAndUnsafeEntriesAreSkippedAndCounted) {
    put("photos/a.txt", "A");
    // Deeper than paths may be: the walk reports the entry it cannot name
    // and goes on. Sixteen levels of 250 characters still fit; the
    // seventeenth does not.
    std::string deep = "photos";
    for (int i = 0; i < 16; i++)
        deep += "/" + std::string(250, 'd');
    ASSERT_NO_FATAL_FAILURE(put_deep(deep + "/" + std::string(250, 'e') + "/lost.txt", "L"));
    // A line feed would split STOR into two commands.
    put("photos/evil\nDELE a.txt", "E");
    run("photos");
    EXPECT_EQ(r.exit_code, 1) << describe(r, srv);
    EXPECT_EQ(placed(), (std::vector<std::string>{"up/photos a.txt A"}));
    EXPECT_NE(r.err.find("Path too long, passed over:" + deep + "/" + std::string(250, 'e') + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Skipped a name with a line break in it: photos/evil\\nDELE a.txt\n"),
              std::string::npos)
        << r.err;
    for (const auto &c : srv.conns)
        for (const auto &l : c.lines)
            EXPECT_EQ(l.find("DELE"), std::string::npos) << l;
}

// Names with control characters in them: a tab or an escape sequence is
// part of a name the server takes, so the file goes under its own name,
// but every line dorv writes, the trace's too, shows it escaped, and a CR
// (which would split the command) skips the file, its name escaped. No
// control character reaches the terminal.
TEST_F(ScriptedTree, ControlCharactersInNamesAreShownEscaped) {
    put("photos/tab\there.txt", "T");
    put("photos/esc\x1b[2J.txt", "E");
    put("photos/cr\rname", "C");
    run("photos", {"-D", "-s"});
    EXPECT_EQ(r.exit_code, 1) << describe(r, srv); // the skipped name counts
    EXPECT_EQ(placed(), (std::vector<std::string>{"up/photos esc\x1b[2J.txt E",
                                                  "up/photos tab\there.txt T"}));
    EXPECT_EQ(r.err, "Skipped a name with a line break in it: photos/cr\\rname\n");
    for (const char *line :
         {"Upload photos/tab\\there.txt to 127.0.0.1\n",
          "Upload photos/esc\\x1b[2J.txt to 127.0.0.1\n", "---->STOR tab\\there.txt\r\n",
          "---->STOR esc\\x1b[2J.txt\r\n", "Dir entry name: cr\\rname\n"})
        EXPECT_EQ(count_of(r.out, line), 1) << line << "\n" << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("cr\rname"), std::string::npos) << r.out;
}

} // namespace
} // namespace dorv::test
