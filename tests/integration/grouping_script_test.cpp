// Commands written together ahead of their replies, against the scripted
// server: which commands go in one write, that the conversation and the
// trace stay as they are however the replies arrive, and the way back to
// one command at a time for a server that loses or misplaces them.
#include "harness/run.h"
#include "harness/script_file_test.h"
#include "harness/script_server.h"
#include "harness/servers.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace dorv::test {
namespace {

using lines = std::vector<std::string>;

const lines LOGIN = {"USER anna", "PASS pw", "SYST", "TYPE I", "REST 100", "REST 0"};
const lines ONE_FILE = {"CWD in/",    "SIZE f.bin", "PASV", "REST 0",
                        "STOR f.bin", "SIZE f.bin", "QUIT"};
const std::string ONE_AT_A_TIME = ": one command at a time from now on";
const std::string LOST = "The server did not answer commands written together" + ONE_AT_A_TIME;
const std::string MISPLACED =
    "The server answered commands written together out of order" + ONE_AT_A_TIME;

lines operator+(lines a, const lines &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Grouping : public ScriptFileTest {
  protected:
    void SetUp() override { make_file("dorv-group-", 5000, 3); }
    void run(lines extra) {
        run_args(lines{"-D", "-u", "anna", "-p", "pw", "-h", "127.0.0.1", "-d", "in", "-w", "0",
                       "-r", "2", "-i", path} +
                 extra);
    }
    // The replies the server had sent when each of the named lines of
    // connection conn came in.
    std::vector<int> counts(size_t conn, const lines &which) {
        std::vector<int> out;
        const script_conn &c = srv.conns.at(conn);
        for (const std::string &want : which)
            for (size_t i = 0; i < c.lines.size(); i++)
                if (c.lines[i] == want) {
                    out.push_back(c.replies_before.at(i));
                    break;
                }
        return out;
    }
    bool arrived() { return srv.uploads.size() == 1 && srv.uploads[0].bytes == data; }
};

// The trace lines in the order they must come: each command before its
// reply, the pairs in the order of the conversation.
void expect_in_order(const std::string &out, const lines &pieces) {
    size_t at = 0;
    for (const std::string &p : pieces) {
        size_t found = out.find(p, at);
        ASSERT_NE(found, std::string::npos) << "missing in order: " << p << "\n" << out;
        at = found + p.size();
    }
}

// How the replies come back must change nothing the client does: one
// reply cut in pieces with pauses, the replies of a group held back and
// then sent back to back (so one read takes several), both at once.
struct arrival_case {
    const char *name;
    std::vector<script_rule> rules;
};

class GroupReplies : public Grouping, public ::testing::WithParamInterface<arrival_case> {};

TEST_P(GroupReplies, SameConversationSameTrace) {
    srv.rules = GetParam().rules;
    run({});
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    ASSERT_EQ(srv.conns.size(), 1u) << script_dialog(srv);
    EXPECT_EQ(srv.conns[0].lines, LOGIN + ONE_FILE);
    EXPECT_TRUE(arrived()) << script_dialog(srv);
    // Greeting, USER and PASS answered; then the rest of the login and
    // the directory step in one write, before any of them was answered.
    EXPECT_EQ(counts(0, {"SYST", "TYPE I", "REST 100", "REST 0", "CWD in/"}),
              (std::vector<int>{3, 3, 3, 3, 3}))
        << script_dialog(srv);
    // The marker goes with its STOR.
    const script_conn &c = srv.conns[0];
    ASSERT_EQ(c.lines[9], "REST 0");
    EXPECT_EQ(c.replies_before[9], c.replies_before[10]) << script_dialog(srv);
    expect_in_order(r.out, {"220 dorv scripted server",
                            "---->USER anna",
                            "331",
                            "---->PASS ******",
                            "230",
                            "---->SYST",
                            "215",
                            "---->TYPE I",
                            "200",
                            "---->REST 100",
                            "350",
                            "---->REST 0",
                            "350",
                            "---->CWD in/",
                            "250",
                            "---->SIZE f.bin",
                            "550",
                            "---->PASV",
                            "227",
                            "Remote server data port:",
                            "Connection to remote server established.",
                            "---->REST 0",
                            "350",
                            "---->STOR f.bin",
                            "150",
                            "226 done",
                            "---->SIZE f.bin",
                            "213 5000",
                            "---->QUIT",
                            "221"});
    EXPECT_EQ(r.out.find(ONE_AT_A_TIME), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GroupReplies,
    ::testing::Values(
        arrival_case{"plain", {}},
        arrival_case{
            "split",
            {{.cmd = "SYST", .reply = "215 UNIX Type: L8", .split_at = {1, 3, 9}, .pause_ms = 80},
             {.cmd = "REST", .nth = 1, .split_at = {2}, .pause_ms = 80},
             {.cmd = "STOR", .reply = "150 go", .split_at = {4}, .pause_ms = 80}}},
        arrival_case{"together",
                     {{.cmd = "SYST", .delay_ms = 300},
                      {.cmd = "REST", .nth = 2, .reply = "350 zero", .delay_ms = 200}}},
        arrival_case{"split_and_together",
                     {{.cmd = "SYST", .delay_ms = 300, .split_at = {5}, .pause_ms = 100},
                      {.cmd = "TYPE",
                       .reply = "200-Binary\r\n200 it is",
                       .split_at = {12},
                       .pause_ms = 100}}}),
    [](const ::testing::TestParamInfo<arrival_case> &i) { return std::string(i.param.name); });

// From the second login of a run on, once the server asked for a password
// after USER, the password goes with the user name; both after the
// greeting, which may refuse (then no user name goes out).
TEST_F(Grouping, PasswordGoesWithTheUserFromTheSecondLogin) {
    ASSERT_EQ(make_dirs(dir + "/t"), 0);
    ASSERT_EQ(write_file(dir + "/t/a.bin", random_bytes(3000, 4)), 0);
    ASSERT_EQ(write_file(dir + "/t/b.bin", random_bytes(4000, 5)), 0);
    srv.rules = {{.cmd = GREETING, .delay_ms = 200}};
    ASSERT_EQ(script_start(srv), 0) << srv.error;
    run_options o;
    o.cwd = dir;
    ASSERT_EQ(run_dorv({"-u", "anna", "-p", "pw", "-h", "127.0.0.1", "-d", "in", "-w", "0", "-r",
                        "1", "-i", "t"},
                       r, o),
              0);
    script_stop(srv);
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    ASSERT_EQ(srv.conns.size(), 2u) << script_dialog(srv);
    EXPECT_EQ(counts(0, {"USER anna", "PASS pw"}), (std::vector<int>{1, 2})) << script_dialog(srv);
    EXPECT_EQ(counts(1, {"USER anna", "PASS pw"}), (std::vector<int>{1, 1})) << script_dialog(srv);
    for (const script_conn &c : srv.conns)
        EXPECT_EQ(std::vector<std::string>(c.lines.begin(), c.lines.begin() + 6), LOGIN);
}

// Where a refused CWD leads to the SIZE anyway (-f), the SIZE goes with it.
TEST_F(Grouping, SizeGoesWithTheDirectoryWhenNotAggressive) {
    srv.rules = {{.cmd = "CWD", .reply = "550 no such directory"}};
    run({"-f"});
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    ASSERT_EQ(srv.conns.size(), 1u);
    EXPECT_EQ(srv.conns[0].lines, LOGIN + ONE_FILE);
    EXPECT_EQ(counts(0, {"SYST", "CWD in/", "SIZE f.bin"}), (std::vector<int>{3, 3, 3}))
        << script_dialog(srv);
    EXPECT_TRUE(arrived());
}

// A login that carries one file writes the file's SIZE and PASV with the
// rest of the login and its CWD: whatever the SIZE is answered, the file
// goes on a data connection. A refused CWD leads to the walk that makes
// the directory; what went with it is answered and passed over, and the
// size that counts is the one asked where the file goes. Nothing goes
// ahead of the CWD's reply where the copy is replaced unasked (-o), nor
// PASV in active mode.
TEST_F(Grouping, OneFileStartsWithTheLogin) {
    struct {
        const char *name;
        std::vector<script_rule> rules;
        lines extra;
        lines conversation; // after the login
        lines together;     // written with SYST, before any of the login's replies
        lines apart;        // each written after the reply before it
    } rows[] = {
        {"into an existing directory", {}, {}, ONE_FILE, {"CWD in/", "SIZE f.bin", "PASV"}, {}},
        {"SIZE refused",
         {{.cmd = "SIZE", .nth = 1, .reply = "502 not here"}},
         {},
         ONE_FILE,
         {"CWD in/", "SIZE f.bin", "PASV"},
         {}},
        // The first size names a copy in the login's directory: it must
        // not start a restart of the file in the new one.
        {"missing directory",
         {{.cmd = "CWD", .nth = 1, .reply = "550 no such directory"},
          {.cmd = "CWD", .nth = 2, .reply = "550 no such directory"},
          {.cmd = "SIZE", .nth = 1, .reply = "213 4000"}},
         {},
         {"CWD in/", "SIZE f.bin", "PASV", "CWD in", "MKD in", "CWD in", "SIZE f.bin", "PASV",
          "REST 0", "STOR f.bin", "SIZE f.bin", "QUIT"},
         {"CWD in/", "SIZE f.bin", "PASV"},
         {"CWD in", "MKD in"}},
        {"-o",
         {},
         {"-o"},
         {"CWD in/", "PASV", "STOR f.bin", "SIZE f.bin", "QUIT"},
         {"CWD in/"},
         {"PASV"}},
        {"active",
         {},
         {"-t"},
         {"CWD in/", "SIZE f.bin", "PORT", "REST 0", "STOR f.bin", "SIZE f.bin", "QUIT"},
         {"CWD in/", "SIZE f.bin"},
         {"PORT"}},
    };
    for (const auto &w : rows) {
        SCOPED_TRACE(w.name);
        script_forget(srv);
        srv.rules = w.rules;
        run(w.extra);
        EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
        ASSERT_EQ(srv.conns.size(), 1u) << script_dialog(srv);
        lines got = srv.conns[0].lines;
        for (std::string &l : got)
            if (l.rfind("PORT ", 0) == 0) l = "PORT";
        EXPECT_EQ(got, LOGIN + w.conversation) << script_dialog(srv);
        int syst = counts(0, {"SYST"}).at(0);
        for (const std::string &l : w.together)
            EXPECT_EQ(counts(0, {l}), std::vector<int>{syst}) << l << "\n" << script_dialog(srv);
        const script_conn &c = srv.conns[0];
        for (const std::string &l : w.apart)
            for (size_t i = 1; i < c.lines.size(); i++)
                if (got[i] == l) {
                    EXPECT_GT(c.replies_before[i], c.replies_before[i - 1]) << l << "\n"
                                                                            << script_dialog(srv);
                    break;
                }
        ASSERT_EQ(srv.uploads.size(), 1u) << script_dialog(srv);
        EXPECT_EQ(srv.uploads[0].rest, 0);
        EXPECT_TRUE(arrived()) << script_dialog(srv);
        EXPECT_EQ(r.out.find(ONE_AT_A_TIME), std::string::npos) << r.out;
    }
}

// A server that reads one command at a time and drops what came with it:
// the reply to the first of a group comes, the next never does. After a
// short wait the client sends the rest again, one by one, and keeps to
// that for the rest of the run; the server sees each command once.
TEST_F(Grouping, ServerThatDropsGroupedCommands) {
    srv.drop_pipelined = true;
    run({});
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    ASSERT_EQ(srv.conns.size(), 1u) << script_dialog(srv);
    EXPECT_EQ(srv.conns[0].lines, LOGIN + ONE_FILE) << script_dialog(srv);
    EXPECT_TRUE(arrived()) << script_dialog(srv);
    EXPECT_EQ(count_of(r.out, LOST), 1) << r.out;
    // From TYPE on, each command came only after the reply to the one before.
    const script_conn &c = srv.conns[0];
    for (size_t i = 4; i < c.lines.size(); i++)
        EXPECT_GT(c.replies_before[i], c.replies_before[i - 1]) << c.lines[i] << "\n"
                                                                << script_dialog(srv);
    // The note stands where it happened: after TYPE was traced, before its reply.
    expect_in_order(r.out, {"---->SYST", "215", "---->TYPE I", LOST, "200", "---->REST 100"});
}

// The same server under -s with a tree: one login, every later command on
// its own, every file whole.
TEST_F(Grouping, DroppingServerTakesATreeOneCommandAtATime) {
    srv.drop_pipelined = true;
    std::string tree = dir + "/t";
    ASSERT_EQ(make_dirs(tree), 0);
    ASSERT_EQ(write_file(tree + "/a.bin", random_bytes(3000, 4)), 0);
    ASSERT_EQ(write_file(tree + "/b.bin", random_bytes(4000, 5)), 0);
    ASSERT_EQ(script_start(srv), 0) << srv.error;
    ASSERT_EQ(run_dorv({"-D", "-s", "-u", "anna", "-p", "pw", "-h", "127.0.0.1", "-d", "in", "-w",
                        "0", "-r", "2", "-i", tree},
                       r),
              0);
    script_stop(srv);
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    ASSERT_EQ(srv.conns.size(), 1u) << script_dialog(srv);
    auto held = [&](const std::string &name) {
        for (const auto &[p, bytes] : srv.files)
            if (p.size() > name.size() && p.compare(p.size() - name.size(), name.size(), name) == 0)
                return bytes;
        return std::string("(none)");
    };
    EXPECT_EQ(held("/a.bin"), random_bytes(3000, 4)) << script_dialog(srv);
    EXPECT_EQ(held("/b.bin"), random_bytes(4000, 5)) << script_dialog(srv);
    EXPECT_EQ(count_of(r.out, LOST), 1) << r.out;
    const script_conn &c = srv.conns[0];
    for (size_t i = 4; i < c.lines.size(); i++)
        EXPECT_GT(c.replies_before[i], c.replies_before[i - 1]) << c.lines[i] << "\n"
                                                                << script_dialog(srv);
}

// A server whose replies no longer pair with the commands (here the
// answers to SYST and TYPE come swapped): the attempt ends as if the
// connection were lost, and the next one goes one command at a time.
TEST_F(Grouping, RepliesOutOfOrderEndTheAttemptAndTheGroups) {
    srv.rules = {{.cmd = "SYST", .conn = 1, .reply = "200 Type set to I"},
                 {.cmd = "TYPE", .conn = 1, .reply = "215 UNIX Type: L8"}};
    run({});
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    ASSERT_EQ(srv.conns.size(), 2u) << script_dialog(srv);
    EXPECT_EQ(count_of(r.out, MISPLACED), 1) << r.out;
    EXPECT_EQ(count_of(r.out, LOST), 0) << r.out;
    const script_conn &c = srv.conns[1];
    EXPECT_EQ(c.lines, LOGIN + ONE_FILE) << script_dialog(srv);
    for (size_t i = 1; i < c.lines.size(); i++)
        EXPECT_GT(c.replies_before[i], c.replies_before[i - 1]) << c.lines[i] << "\n"
                                                                << script_dialog(srv);
    EXPECT_TRUE(arrived()) << script_dialog(srv);
}

// Under -s a file's SIZE and PASV go in one write, and the next file of
// the same directory starts with the end of the one before: its SIZE and
// PASV go with the SIZE that checks the file just sent. A copy to be restarted needs MDTM before
// its PASV: the PASV sent ahead is then answered and passed over, and another one follows the MDTM.
// Every file arrives whole either way.
class NextFile : public Grouping, public ::testing::WithParamInterface<bool> {};

TEST_P(NextFile, GoesWithTheCheckOfTheFileBefore) {
    bool partial = GetParam();
    // The final reply held back: the check written at the data connection's
    // close surely comes before it.
    srv.rules = {{.cmd = "STOR", .final_delay_ms = 100}};
    ASSERT_EQ(make_dirs(dir + "/t"), 0);
    std::map<std::string, std::string> local;
    for (const char *name : {"a.bin", "b.bin", "c.bin"}) {
        std::string bytes = random_bytes(3000 + 1000 * local.size(), 10 + local.size());
        ASSERT_EQ(write_file(dir + "/t/" + name, bytes), 0);
        local[name] = bytes;
        // Copies cut short by an earlier run, as a restart finds them.
        if (partial) srv.files[std::string("/in/t/") + name] = bytes.substr(0, 1000);
    }
    ASSERT_EQ(script_start(srv), 0) << srv.error;
    run_options o;
    o.cwd = dir;
    ASSERT_EQ(run_dorv({"-D", "-s", "-u", "anna", "-p", "pw", "-h", "127.0.0.1", "-d", "in", "-w",
                        "0", "-r", "1", "-i", "t"},
                       r, o),
              0);
    script_stop(srv);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    for (const auto &[name, bytes] : local)
        EXPECT_EQ(srv.files["/in/t/" + name], bytes) << name << "\n" << script_dialog(srv);
    ASSERT_EQ(srv.conns.size(), 1u) << script_dialog(srv);
    ASSERT_EQ(srv.uploads.size(), 3u) << script_dialog(srv);
    std::vector<std::string> order;
    for (const script_upload &u : srv.uploads)
        order.push_back(u.name);
    lines want = LOGIN + lines{"PWD", "CWD in/t"};
    auto restart = [&](const std::string &f) {
        // No MDTM here: the copy's bytes are read back before the restart.
        return partial ? lines{"MDTM " + f, "PASV", "REST 0", "RETR " + f, "PASV", "REST 1000"}
                       : lines{"PASV"};
    };
    // Each file's SIZE goes with a PASV, the first file's alone, the others'
    // with the check of the file before.
    for (size_t i = 0; i < 3; i++) {
        want = want + lines{"SIZE " + order[i]} +
               (partial ? lines{"PASV"} + restart(order[i]) : lines{"PASV"});
        want = want + lines{"STOR " + order[i], "SIZE " + order[i]};
    }
    want.push_back("QUIT");
    const script_conn &c = srv.conns[0];
    EXPECT_EQ(c.lines, want) << script_dialog(srv);
    // The first SIZE and its PASV came together; then the check, alone at
    // the data connection's close (the first two files of a session), and
    // the next SIZE and its PASV together after the final reply.
    EXPECT_EQ(c.replies_before.at(8), c.replies_before.at(9)) << script_dialog(srv);
    for (size_t i = 0; i + 2 < c.lines.size(); i++)
        if (c.lines[i] == "SIZE " + order[0] && c.lines[i + 1] == "SIZE " + order[1]) {
            EXPECT_LT(c.replies_before[i], c.replies_before[i + 1]) << script_dialog(srv);
            EXPECT_EQ(c.replies_before[i + 1], c.replies_before[i + 2]) << script_dialog(srv);
        }
    EXPECT_EQ(r.out.find(ONE_AT_A_TIME), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, NextFile, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "restarted" : "fresh");
                         });

} // namespace
} // namespace dorv::test
