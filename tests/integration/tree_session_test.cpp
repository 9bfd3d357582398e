// One session for a whole tree (-s): the exact conversation against the
// scripted server, and faults injected by the fault proxy in front of a
// real pyftpdlib: every other file arrives, the failed ones are retried
// over a new login, and the exit status says whether all arrived.
#include "fault/proxy.h"
#include "harness/run.h"
#include "harness/script_server.h"
#include "harness/servers.h"

#include <gtest/gtest.h>

#include <ctime>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace dorv::test {
namespace {

int count_of(const std::vector<std::string> &lines, const std::string &prefix) {
    int n = 0;
    for (const auto &l : lines)
        if (l.rfind(prefix, 0) == 0) n++;
    return n;
}

const std::vector<std::string> LOGIN = {"USER anna", "PASS pw",  "SYST",
                                        "TYPE I",    "REST 100", "REST 0"};

// A three-file tree in two directories: tree/a, tree/b, tree/sub/c.
class SessionScript : public ::testing::Test {
  protected:
    script_server srv;
    std::string dir;
    run_result r;
    std::map<std::string, std::string> dir_of{
        {"a", "up/tree"}, {"b", "up/tree"}, {"c", "up/tree/sub"}};
    std::string input = "tree"; // the local directory uploaded

    void SetUp() override {
        dir = make_temp_dir("dorv-sess-");
        ASSERT_FALSE(dir.empty());
        ASSERT_EQ(make_dirs(dir + "/tree/sub"), 0);
        ASSERT_EQ(write_file(dir + "/tree/a", "AAA"), 0);
        ASSERT_EQ(write_file(dir + "/tree/b", "BB"), 0);
        ASSERT_EQ(write_file(dir + "/tree/sub/c", "C"), 0);
    }
    void TearDown() override {
        script_stop(srv);
        remove_tree(dir);
    }
    void run(const std::string &target = "up", std::vector<std::string> extra = {}) {
        ASSERT_EQ(script_start(srv), 0) << srv.error;
        run_options o;
        o.cwd = dir;
        o.limit_ms = 60000;
        std::vector<std::string> args{"-u", "anna", "-p", "pw", "-h", "127.0.0.1", "-i", input,
                                      "-d", target, "-w", "0",  "-r", "1",         "-s"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_EQ(run_dorv(args, r, o), 0);
        script_stop(srv);
        ASSERT_FALSE(r.timed_out) << describe(r) << script_dialog(srv);
    }
    // The order the walk met the files in, from the STORs.
    std::vector<std::string> order() {
        std::vector<std::string> names;
        for (const auto &u : srv.uploads)
            names.push_back(u.name);
        return names;
    }
    // A file's own commands: the size of an earlier copy, the data way,
    // STOR, and the size once more to know it arrived.
    std::vector<std::string> file_lines(const std::string &name) {
        return {"SIZE " + name, "PASV", "STOR " + name, "SIZE " + name};
    }
};

// One login; CWD only when the directory changes, and then from where the
// login stood (the PWD it answered); QUIT once, after the last file.
TEST_F(SessionScript, OneLoginNoRepeatedCwdQuitOnce) {
    srv.rules = {{.cmd = "PWD", .reply = "257 \"/home/an\"\"na\" is the current directory"}};
    ASSERT_NO_FATAL_FAILURE(run());
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    ASSERT_EQ(srv.conns.size(), 1u) << script_dialog(srv);
    ASSERT_EQ(order().size(), 3u) << script_dialog(srv);

    std::vector<std::string> want = LOGIN;
    want.push_back("PWD");
    std::string here;
    for (const auto &name : order()) {
        if (dir_of[name] != here) {
            if (!here.empty()) want.push_back("CWD /home/an\"na");
            want.push_back("CWD " + dir_of[name]);
            here = dir_of[name];
        }
        for (const auto &l : file_lines(name))
            want.push_back(l);
    }
    want.push_back("QUIT");
    EXPECT_EQ(srv.conns[0].lines, want) << script_dialog(srv);
    for (const auto &u : srv.uploads)
        EXPECT_EQ(u.bytes, u.name == "a" ? "AAA" : u.name == "b" ? "BB" : "C");
}

// An absolute target is reached from anywhere: no way back is needed.
TEST_F(SessionScript, AbsoluteTargetNeedsNoWayBack) {
    srv.rules = {{.cmd = "PWD", .reply = "257 \"/home/anna\""}};
    ASSERT_NO_FATAL_FAILURE(run("/srv/up"));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    ASSERT_EQ(srv.conns.size(), 1u) << script_dialog(srv);
    const auto &lines = srv.conns[0].lines;
    EXPECT_EQ(count_of(lines, "CWD /home/anna"), 0) << script_dialog(srv);
    EXPECT_EQ(count_of(lines, "CWD /srv/up/tree/sub"), 1) << script_dialog(srv);
    EXPECT_EQ(count_of(lines, "USER"), 1);
    EXPECT_EQ(lines.back(), "QUIT");
}

// A server that does not say where the login stands: a new login is the
// way back, once per change of directory.
TEST_F(SessionScript, WithoutPwdANewLoginIsTheWayBack) {
    ASSERT_NO_FATAL_FAILURE(run());
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    ASSERT_EQ(order().size(), 3u) << script_dialog(srv);
    int changes = 0;
    std::string here;
    for (const auto &name : order()) {
        if (!here.empty() && dir_of[name] != here) changes++;
        here = dir_of[name];
    }
    ASSERT_EQ(srv.conns.size(), static_cast<size_t>(1 + changes)) << script_dialog(srv);
    for (const auto &c : srv.conns) {
        // Each login moves once, from where it stands, and ends with QUIT.
        EXPECT_EQ(count_of(c.lines, "USER"), 1);
        EXPECT_EQ(count_of(c.lines, "CWD "), 1) << script_dialog(srv);
        EXPECT_EQ(c.lines.back(), "QUIT");
    }
}

// A failed active way keeps its listener open until its attempt ends; on a
// session that is the end of the session, so no late reply to that way can
// answer the next file's commands. Each file then has a login of its own.
TEST_F(SessionScript, FailedActiveWayEndsTheSessionAfterItsFile) {
    srv.rules = {{.cmd = "PORT", .reply = "500 no active mode here"},
                 {.cmd = "PWD", .reply = "257 \"/\""}};
    ASSERT_NO_FATAL_FAILURE(run("up", {"-t"}));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(srv.uploads.size(), 3u) << script_dialog(srv);
    ASSERT_EQ(srv.conns.size(), 3u) << script_dialog(srv);
    for (const auto &c : srv.conns) {
        EXPECT_EQ(count_of(c.lines, "STOR"), 1);
        EXPECT_EQ(c.lines.back(), "QUIT");
    }
}

// A refused login of the first attempt: the wait, a new login, and the
// files after it go on over that one.
TEST_F(SessionScript, FailedLoginIsRetriedAndTheSessionGoesOn) {
    srv.rules = {{.cmd = "PASS", .conn = 1, .reply = "530 Server busy, try again later"},
                 {.cmd = "PWD", .reply = "257 \"/\""}};
    ASSERT_NO_FATAL_FAILURE(run());
    // -r 1: the first file had one attempt only; the others arrive.
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(srv.conns.size(), 2u) << script_dialog(srv);
    EXPECT_EQ(srv.uploads.size(), 2u) << script_dialog(srv);
    EXPECT_EQ(r.err, "Login refused (530 Server busy, try again later)\n");
}

// A directory whose parent the session has stood in is missing only
// itself: after its refused CWD, one MKD by its whole name goes with the
// CWD and the file's first commands, in one write. The tree's first
// directory, whose parent the run never stood in, is walked from the
// login's directory as before.
TEST_F(SessionScript, MissingSubdirectoryIsMadeByItsWholeName) {
    srv.rules = {{.cmd = "PWD", .reply = "257 \"/\""},
                 {.cmd = "CWD", .nth = 1, .arg = "up/tree", .reply = "550 no such directory"},
                 {.cmd = "CWD", .nth = 3, .arg = "tree", .reply = "550 no such directory"},
                 {.cmd = "CWD", .nth = 6, .arg = "up/tree/sub", .reply = "550 no such directory"}};
    ASSERT_NO_FATAL_FAILURE(run());
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    ASSERT_EQ(srv.conns.size(), 1u) << script_dialog(srv);
    ASSERT_EQ(order().size(), 3u) << script_dialog(srv);
    // The rules count CWDs: the subdirectory's comes sixth once the walk
    // met a file of the tree's first directory before it.
    ASSERT_NE(order()[0], "c") << script_dialog(srv);
    std::vector<std::string> want = LOGIN;
    want.push_back("PWD");
    std::string here;
    for (const auto &name : order()) {
        if (here.empty()) {
            for (const char *l : {"CWD up/tree", "CWD up", "CWD tree", "MKD tree", "CWD tree"})
                want.push_back(l);
        } else if (dir_of[name] != here) {
            want.push_back("CWD /");
            want.push_back("CWD " + dir_of[name]);
            if (name == "c") {
                want.push_back("MKD up/tree/sub");
                want.push_back("CWD up/tree/sub");
            }
        }
        here = dir_of[name];
        for (const auto &l : file_lines(name))
            want.push_back(l);
    }
    want.push_back("QUIT");
    const script_conn &c = srv.conns[0];
    EXPECT_EQ(c.lines, want) << script_dialog(srv);
    auto mkd = std::find(c.lines.begin(), c.lines.end(), "MKD up/tree/sub");
    ASSERT_NE(mkd, c.lines.end());
    size_t at = static_cast<size_t>(mkd - c.lines.begin());
    ASSERT_LT(at + 3, c.lines.size());
    // The refused CWD was answered; MKD, CWD, SIZE and PASV went together.
    EXPECT_GT(c.replies_before[at], c.replies_before[at - 1]) << script_dialog(srv);
    for (size_t k = at + 1; k <= at + 3; k++)
        EXPECT_EQ(c.replies_before[k], c.replies_before[at]) << c.lines[k] << script_dialog(srv);
    for (const auto &u : srv.uploads)
        EXPECT_EQ(u.bytes, u.name == "a" ? "AAA" : u.name == "b" ? "BB" : "C");
}

// A server that closes the data connection before its final reply and
// reads nothing until it has sent it (the scripted server, as vsftpd):
// once two size checks written at its close were answered after the final
// reply, the check and the next file's SIZE and PASV go at its close,
// before the final reply, in one write; before that the check goes alone
// and the rest after the final reply. The same commands in the same order.
TEST_F(SessionScript, NextFileGoesOnceTheServerClosedTheData) {
    // Five files in one directory: each but the last has a next one.
    ASSERT_EQ(make_dirs(dir + "/flat"), 0);
    for (const char *n : {"a", "b", "c", "d", "e"})
        ASSERT_EQ(write_file(dir + "/flat/" + n, std::string(3, *n)), 0);
    input = "flat";
    srv.rules = {{.cmd = "PWD", .reply = "257 \"/\""}, {.cmd = "STOR", .final_delay_ms = 300}};
    ASSERT_NO_FATAL_FAILURE(run());
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    ASSERT_EQ(srv.conns.size(), 1u) << script_dialog(srv);
    ASSERT_EQ(order().size(), 5u) << script_dialog(srv);
    const script_conn &c = srv.conns[0];
    std::vector<bool> grouped; // for each file but the last, in order
    for (size_t i = 0; i + 3 < c.lines.size(); i++) {
        if (c.lines[i].rfind("STOR ", 0) != 0) continue;
        std::string name = c.lines[i].substr(5);
        ASSERT_EQ(c.lines[i + 1], "SIZE " + name) << script_dialog(srv);
        if (c.lines[i + 3] != "PASV") continue;
        ASSERT_EQ(c.lines[i + 2].rfind("SIZE ", 0), 0u) << script_dialog(srv);
        // The check came when only STOR's 150 had been sent, and so did the
        // next file's SIZE and PASV once they went with it.
        EXPECT_EQ(c.replies_before[i + 1], c.replies_before[i] + 1) << script_dialog(srv);
        grouped.push_back(c.replies_before[i + 2] == c.replies_before[i + 1] &&
                          c.replies_before[i + 3] == c.replies_before[i + 1]);
    }
    EXPECT_EQ(grouped, (std::vector<bool>{false, false, true, true})) << script_dialog(srv);
    for (const auto &u : srv.uploads)
        EXPECT_EQ(u.bytes, std::string(3, u.name[0]));
}

// The same with -N on a server that sets no times (LIST, no MFMT, as
// vsftpd): no time set goes with the check, so once the server's clock is
// known (the first file's MDTM) and two checks were answered after the
// final reply, the check and the next file's SIZE and PASV go at the
// server's close too.
TEST_F(SessionScript, NewerOnlyWithoutTimeSetGoesOnceTheServerClosedTheData) {
    ASSERT_EQ(make_dirs(dir + "/flat"), 0);
    for (const char *n : {"a", "b", "c", "d", "e"})
        ASSERT_EQ(write_file(dir + "/flat/" + n, std::string(3, *n)), 0);
    input = "flat";
    time_t now = ::time(nullptr);
    tm parts{};
    ::gmtime_r(&now, &parts);
    char when[32];
    std::strftime(when, sizeof when, "%Y%m%d%H%M%S", &parts);
    srv.rules = {{.cmd = "PWD", .reply = "257 \"/\""},
                 {.cmd = "STOR", .final_delay_ms = 300},
                 {.cmd = "FEAT",
                  .reply = "211-Features:\r\n MDTM\r\n PASV\r\n SIZE\r\n211 End\r\n",
                  .raw = true},
                 {.cmd = "LIST", .reply = "150 Here comes the directory listing.", .listing = ""},
                 {.cmd = "MDTM", .reply = std::string("213 ") + when}};
    ASSERT_NO_FATAL_FAILURE(run("up", {"-N"}));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    ASSERT_EQ(srv.conns.size(), 1u) << script_dialog(srv);
    const script_conn &c = srv.conns[0];
    EXPECT_EQ(count_of(c.lines, "MDTM"), 1) << script_dialog(srv);
    std::vector<bool> grouped; // for each file whose check the next file's commands follow
    for (size_t i = 0; i + 3 < c.lines.size(); i++) {
        if (c.lines[i].rfind("STOR ", 0) != 0) continue;
        std::string name = c.lines[i].substr(5);
        ASSERT_EQ(c.lines[i + 1], "SIZE " + name) << script_dialog(srv);
        EXPECT_EQ(c.replies_before[i + 1], c.replies_before[i] + 1) << script_dialog(srv);
        // The first file's check is followed by the clock's MDTM.
        if (c.lines[i + 3] != "PASV") continue;
        ASSERT_EQ(c.lines[i + 2].rfind("SIZE ", 0), 0u) << script_dialog(srv);
        grouped.push_back(c.replies_before[i + 2] == c.replies_before[i + 1] &&
                          c.replies_before[i + 3] == c.replies_before[i + 1]);
    }
    EXPECT_EQ(grouped, (std::vector<bool>{false, true, true})) << script_dialog(srv);
    for (const auto &u : srv.uploads)
        EXPECT_EQ(u.bytes, std::string(3, u.name[0]));
}

// A server that answers them before its final reply leaves no way to tell
// which reply is the final one: the attempt ends as if the connection were
// lost, the session goes one command at a time, and every file arrives.
TEST_F(SessionScript, GroupAnsweredBeforeTheFinalReplyEndsTheGroups) {
    ASSERT_EQ(make_dirs(dir + "/flat"), 0);
    for (const char *n : {"a", "b", "c", "d", "e"})
        ASSERT_EQ(write_file(dir + "/flat/" + n, std::string(3, *n)), 0);
    input = "flat";
    srv.rules = {{.cmd = "PWD", .reply = "257 \"/\""},
                 // The third file's: its check went with the next file's commands.
                 {.cmd = "STOR",
                  .conn = 1,
                  .nth = 3,
                  .reply = "150 go\r\n",
                  .raw = true,
                  .final_reply = "213 3\r\n226 done\r\n",
                  .final_delay_ms = 300}};
    ASSERT_NO_FATAL_FAILURE(run("up", {"-r", "2", "-D"}));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    const std::string misplaced = "The server answered commands written together out of order: "
                                  "one command at a time from now on";
    EXPECT_NE(r.out.find(misplaced), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(misplaced), r.out.rfind(misplaced)) << r.out;
    ASSERT_EQ(srv.conns.size(), 2u) << script_dialog(srv);
    const script_conn &c = srv.conns[1];
    for (size_t i = 1; i < c.lines.size(); i++)
        EXPECT_GT(c.replies_before[i], c.replies_before[i - 1]) << c.lines[i] << "\n"
                                                                << script_dialog(srv);
    std::map<std::string, std::string> held;
    for (const auto &[path, bytes] : srv.files)
        held[path.substr(path.rfind('/') + 1)] = bytes;
    for (const char *n : {"a", "b", "c", "d", "e"})
        EXPECT_EQ(held[n], std::string(3, *n)) << n << script_dialog(srv);
}

// For a single file -s changes nothing: the same conversation, word for word.
TEST(SessionSingleFile, SameConversationWithAndWithoutS) {
    std::string dir = make_temp_dir("dorv-sess1-");
    ASSERT_EQ(write_file(dir + "/f.txt", "12345"), 0);
    std::vector<std::string> lines[2];
    for (int with_s = 0; with_s < 2; with_s++) {
        script_server srv;
        ASSERT_EQ(script_start(srv), 0) << srv.error;
        std::vector<std::string> args{"-u",    "anna", "-p", "pw", "-h", "127.0.0.1", "-i",
                                      "f.txt", "-d",   "up", "-w", "0",  "-r",        "1"};
        if (with_s) args.push_back("-s");
        run_options o;
        o.cwd = dir;
        run_result r;
        ASSERT_EQ(run_dorv(args, r, o), 0);
        script_stop(srv);
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        ASSERT_EQ(srv.conns.size(), 1u) << script_dialog(srv);
        lines[with_s] = srv.conns[0].lines;
    }
    EXPECT_EQ(lines[1], lines[0]);
    remove_tree(dir);
}

// --- faults through the proxy, to a real pyftpdlib --------------------------

class SessionFaults : public ::testing::Test {
  protected:
    fault::proxy proxy;
    fault::upstream_server server;
    std::string work;
    run_result r;
    // Four files in two directories, large enough for a cut in the middle.
    const std::map<std::string, std::string> files{{"tree/a", random_bytes(50000, 1)},
                                                   {"tree/b", random_bytes(60000, 2)},
                                                   {"tree/sub/c", random_bytes(70000, 3)},
                                                   {"tree/sub/d", random_bytes(80000, 4)}};

    void SetUp() override {
        work = make_temp_dir("dorv-sfault-");
        ASSERT_FALSE(work.empty());
        ASSERT_EQ(make_dirs(work + "/root"), 0);
        ASSERT_EQ(make_dirs(work + "/local/tree/sub"), 0);
        // An hour old: a partial copy the server writes during the run is
        // then clearly newer than the local file, a partial upload of it.
        for (const auto &[path, bytes] : files) {
            std::string p = work + "/local/" + path;
            ASSERT_EQ(write_file(p, bytes), 0);
            std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() -
                                                    std::chrono::hours(1));
        }
        ASSERT_EQ(
            fault::upstream_start(server, "127.0.0.2", 2121, work + "/root", work + "/server.log"),
            0)
            << "pyftpdlib did not start on 127.0.0.2:2121";
    }
    void TearDown() override {
        fault::proxy_stop(proxy);
        fault::upstream_stop(server);
        if (!HasFailure()) remove_tree(work);
    }
    void run(const fault::proxy_config &cfg, const std::string &retries) {
        ASSERT_EQ(fault::proxy_start(proxy, cfg), 0) << proxy.error;
        run_options o;
        o.cwd = work + "/local";
        o.limit_ms = 120000;
        ASSERT_EQ(run_dorv({"-u", server.user, "-p", server.pass, "-h", "127.0.0.1", "-i", "tree",
                            "-d", "up", "-w", "0", "-r", retries, "-s"},
                           r, o),
                  0);
        fault::proxy_stop(proxy);
        ASSERT_FALSE(r.timed_out) << describe(r);
    }
    // The files that arrived whole, by local path.
    std::vector<std::string> arrived() {
        std::vector<std::string> out;
        for (const auto &[path, bytes] : files) {
            std::string got;
            if (read_file(work + "/root/up/" + path, got) == 0 && got == bytes) out.push_back(path);
        }
        return out;
    }
    std::vector<std::string> all() {
        std::vector<std::string> out;
        for (const auto &f : files)
            out.push_back(f.first);
        return out;
    }
    int logins() {
        int n = 0;
        for (const auto &s : proxy.sessions)
            n += count_of(s.commands, "USER");
        return n;
    }
};

TEST_F(SessionFaults, ControlConnectionLostDuringTheSecondFile) {
    fault::proxy_config cfg;
    cfg.drop_at_stor = {2};
    ASSERT_NO_FATAL_FAILURE(run(cfg, "2"));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(arrived(), all());
    EXPECT_EQ(logins(), 2); // the lost one, and the one that carried the rest
    EXPECT_EQ(proxy.stors, 5);
    EXPECT_NE(r.err.find("Waiting to restart...\n"), std::string::npos) << r.err;
}

TEST_F(SessionFaults, DataCutDuringTheThirdFileResumes) {
    fault::proxy_config cfg;
    cfg.cuts = {INT64_MAX, INT64_MAX, 30000};
    ASSERT_NO_FATAL_FAILURE(run(cfg, "2"));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(arrived(), all());
    EXPECT_EQ(logins(), 2);
    // The retry went on from what the server held after the cut.
    int64_t rest = -1;
    for (const auto &s : proxy.sessions)
        if (s.rest > 0) rest = s.rest;
    EXPECT_EQ(rest, 30000);
}

TEST_F(SessionFaults, RefusedStorPassesOneFileOverAndTheRestArrive) {
    fault::proxy_config cfg;
    cfg.refuse_stor_of = "b";
    ASSERT_NO_FATAL_FAILURE(run(cfg, "2"));
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(arrived(), (std::vector<std::string>{"tree/a", "tree/sub/c", "tree/sub/d"}));
    // A refused STOR is the file's: one attempt for b, no other data way,
    // and the session goes on with the files after it.
    int stor_b = 0;
    for (const auto &s : proxy.sessions)
        for (const auto &c : s.commands)
            stor_b += c == "STOR b";
    EXPECT_EQ(stor_b, 1);
    EXPECT_EQ(logins(), 1);
    EXPECT_NE(r.err.find("The server refused to store the file: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("b (553 refused by the fault proxy)\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Cannot create data socket"), std::string::npos) << r.err;
}

} // namespace
} // namespace dorv::test
