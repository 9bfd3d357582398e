// Directory uploads against the scripted server: where each file goes, the
// per-file attempts, and what a failure does to the exit status. Every
// uploaded file costs the 3-second pause, so the trees stay small.
#include "harness/run.h"
#include "harness/script_server.h"
#include "harness/servers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace dorv::test {
namespace {

std::string describe(const run_result &r, const script_server &s) {
    return "exit " + std::to_string(r.exit_code) + "\n--- stdout:\n" + r.out + "\n--- stderr:\n" +
           r.err + "\n--- dialog:\n" + script_dialog(s);
}

class ScriptedTree : public ::testing::Test {
  protected:
    script_server srv;
    std::string dir; // holds the tree "photos"; dorv runs here
    run_result r;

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
    void run(const std::string &input, std::vector<std::string> extra = {}) {
        ASSERT_EQ(script_start(srv), 0) << srv.error;
        std::vector<std::string> args = {"-u",  "anna", "-p", "pw", "-h", "127.0.0.1", "-i",
                                         input, "-d",   "up", "-w", "0",  "-r",        "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        run_options o;
        o.cwd = dir;
        o.limit_ms = 90000;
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
        script_stop(srv);
        srv.conns.clear();
        srv.uploads.clear();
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

TEST_F(ScriptedTree, EmptyDirectoryUploadsNothingAndDoesNotPause) {
    ASSERT_EQ(make_dirs(dir + "/photos/empty"), 0);
    run("photos");
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    EXPECT_TRUE(srv.conns.empty());
    EXPECT_EQ(r.out, "");
    EXPECT_LT(r.seconds, 2.0);
}

TEST_F(ScriptedTree, EachFileGetsItsOwnAttempts) {
    put("photos/a.txt", "A");
    put("photos/b.txt", "B");
    srv.rules = {{.cmd = "PASS", .reply = "530 Login incorrect"}};
    run("photos", {"-r", "2"});
    EXPECT_EQ(r.exit_code, 1) << describe(r, srv);
    EXPECT_EQ(srv.conns.size(), 4u) << describe(r, srv);
    EXPECT_TRUE(srv.uploads.empty());
}

TEST_F(ScriptedTree, UnlistableAndUnsafeEntriesAreSkippedAndCounted) {
    put("photos/a.txt", "A");
    // Too long for the listing: the walk reports it and goes on.
    std::string deep = "photos/" + std::string(130, 'd');
    put(deep + "/lost.txt", "L");
    // A line feed would split STOR into two commands.
    put("photos/evil\nDELE a.txt", "E");
    run("photos");
    EXPECT_EQ(r.exit_code, 1) << describe(r, srv);
    EXPECT_EQ(placed(), (std::vector<std::string>{"up/photos a.txt A"}));
    EXPECT_NE(r.err.find("Error encountered but ignored during opendir:" + deep + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Skipped a name with a line break in it:photos/evil\nDELE a.txt\n"),
              std::string::npos)
        << r.err;
    for (const auto &c : srv.conns)
        for (const auto &l : c.lines)
            EXPECT_EQ(l.find("DELE"), std::string::npos) << l;
}

} // namespace
} // namespace dorv::test
