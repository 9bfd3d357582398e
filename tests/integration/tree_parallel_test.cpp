// Sessions side by side for a tree (-j): the conversations against the
// scripted server (server limits, a directory two sessions make at once,
// the end of a run), faults through the fault proxy in front of a real
// pyftpdlib, and real servers, plain and over TLS: every file must arrive
// once and byte for byte, and the output must stay readable.
#include "fault/proxy.h"
#include "harness/run.h"
#include "harness/script_server.h"
#include "harness/servers.h"
#include "harness/tls_servers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace dorv::test {

void PrintTo(server_kind kind, std::ostream *os);

namespace {

int lines_starting(const std::vector<std::string> &lines, const std::string &prefix) {
    int n = 0;
    for (const auto &l : lines)
        if (l.rfind(prefix, 0) == 0) n++;
    return n;
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back(); // a command's CR LF
        out.push_back(l);
    }
    return out;
}

// A tree of twelve small files in three directories, the bytes of each
// its own: tree/fN, tree/a/gN, tree/a/b/hN.
std::map<std::string, std::string> small_tree(const std::string &root) {
    std::map<std::string, std::string> files;
    make_dirs(root + "/tree/a/b");
    for (int i = 1; i <= 4; i++) {
        for (const char *where : {"tree/f", "tree/a/g", "tree/a/b/h"}) {
            std::string path = where + std::to_string(i);
            std::string bytes = random_bytes(100 * i + path.size(), static_cast<unsigned>(i));
            write_file(root + "/" + path, bytes);
            files[path] = bytes;
        }
    }
    return files;
}

class ParallelScript : public ::testing::Test {
  protected:
    std::unique_ptr<script_server> srv = std::make_unique<script_server>();
    std::string dir;
    run_result r;
    std::map<std::string, std::string> files;

    void SetUp() override {
        dir = make_temp_dir("dorv-par-");
        ASSERT_FALSE(dir.empty());
        files = small_tree(dir);
    }
    void TearDown() override {
        script_stop(*srv);
        if (!HasFailure()) remove_tree(dir);
    }
    // A new scripted server for the next run of the same test.
    void fresh_server() {
        script_stop(*srv);
        srv = std::make_unique<script_server>();
    }
    void run(std::vector<std::string> extra, const std::string &target = "up") {
        // Where the login stands, so a change of directory needs no new login.
        srv->rules.insert(srv->rules.begin(), {.cmd = "PWD", .reply = "257 \"/\""});
        ASSERT_EQ(script_start(*srv), 0) << srv->error;
        run_options o;
        o.cwd = dir;
        o.limit_ms = 60000;
        std::vector<std::string> args{"-u", "anna", "-p", "pw",   "-h", "127.0.0.1",
                                      "-i", "tree", "-d", target, "-w", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_EQ(run_dorv(args, r, o), 0);
        script_stop(*srv);
        ASSERT_FALSE(r.timed_out) << describe(r) << script_dialog(*srv);
    }
    // How many times each file's copy was stored whole on the server, by
    // local path; every file of the tree is named, with 0 when it never was.
    std::map<std::string, int> stored() {
        std::map<std::string, int> n;
        for (const auto &[path, bytes] : files)
            n[path] = 0;
        for (const auto &u : srv->uploads) {
            std::string local = "tree" + u.path.substr(std::string("/up/tree").size());
            auto it = files.find(local);
            if (it != files.end() && u.eof && u.bytes == it->second) n[local]++;
        }
        return n;
    }
    std::map<std::string, int> each(int times) {
        std::map<std::string, int> n;
        for (const auto &f : files)
            n[f.first] = times;
        return n;
    }
    // The tree becomes per_dir files of size, size + 1, ... bytes in each
    // of subs below tree ("" for tree itself).
    void remake_tree(std::initializer_list<const char *> subs, int per_dir, size_t size) {
        remove_tree(dir + "/tree");
        files.clear();
        for (const char *sub : subs) {
            std::string at = *sub != '\0' ? std::string("tree/") + sub : "tree";
            make_dirs(dir + "/" + at);
            for (int i = 0; i < per_dir; i++) {
                std::string path = at + "/f" + std::to_string(i);
                files[path] = random_bytes(size + static_cast<size_t>(i),
                                           static_cast<unsigned>(i + 10 * sub[0]));
                write_file(dir + "/" + path, files[path]);
            }
        }
    }
};

// Every file once, each session logged in once and ended with QUIT, no
// percentages, and a finished line naming each file.
TEST_F(ParallelScript, EveryFileOnceOverOneLoginPerSession) {
    ASSERT_NO_FATAL_FAILURE(run({"-r", "1", "-j", "4"}));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(stored(), each(1)) << script_dialog(*srv);
    EXPECT_EQ(srv->uploads.size(), files.size());
    EXPECT_GE(srv->conns.size(), 2u) << "the files did not go side by side";
    EXPECT_LE(srv->conns.size(), 4u);
    for (const auto &c : srv->conns) {
        EXPECT_EQ(lines_starting(c.lines, "USER"), 1) << script_dialog(*srv);
        EXPECT_EQ(c.lines.back(), "QUIT") << script_dialog(*srv);
    }
    EXPECT_EQ(r.out.find('%'), std::string::npos) << r.out;
    for (const auto &[path, bytes] : files) {
        EXPECT_EQ(count_of(r.out, "Upload " + path + " to 127.0.0.1\n"), 1) << r.out;
        std::regex done(path + "\\t +" + std::to_string(bytes.size()) +
                        " bytes, [0-9.]+ kByte/s \\[Upload finished\\]\n");
        EXPECT_TRUE(std::regex_search(r.out, done)) << path << "\n" << r.out;
    }
    EXPECT_EQ(r.err, "");
}

// -j 1 is -s: the same conversation, word for word.
TEST_F(ParallelScript, OneSessionIsTheSameAsS) {
    ASSERT_NO_FATAL_FAILURE(run({"-r", "1", "-s"}));
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    ASSERT_EQ(srv->conns.size(), 1u);
    std::vector<std::string> with_s = srv->conns[0].lines;
    // The rate, and the summary's time, differ from run to run; the rest must not.
    std::regex rate("( in [0-9.]+ s, )?[0-9.]+ kByte/s");
    std::string out_s = std::regex_replace(r.out, rate, "R kByte/s");
    fresh_server();
    ASSERT_NO_FATAL_FAILURE(run({"-r", "1", "-j", "1"}, "up"));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    ASSERT_EQ(srv->conns.size(), 1u);
    EXPECT_EQ(srv->conns[0].lines, with_s);
    EXPECT_EQ(std::regex_replace(r.out, rate, "R kByte/s"), out_s);
}

// A file's bytes go before STOR's reply only to a server that takes the
// connection after STOR (150): a 125 to one session stops them in every
// session of the run. The first session is answered 125 at once and holds
// each final reply; the second logs in later, is answered 150 and takes
// most of the tree: its files after its first go ahead only where the
// first session was answered 150 too.
TEST_F(ParallelScript, A125ToOneSessionKeepsEveryFilesBytesBehindTheReply) {
    for (int took_before = 0; took_before < 2; took_before++) {
        SCOPED_TRACE(took_before ? "the first session answered 125" : "both answered 150");
        fresh_server();
        srv->rules = {{.cmd = GREETING, .conn = 2, .delay_ms = 300},
                      {.cmd = "STOR",
                       .conn = 1,
                       .reply = took_before ? "125 open" : "",
                       .final_delay_ms = 1500},
                      {.cmd = "STOR", .conn = 2, .data_first_ms = 500}};
        ASSERT_NO_FATAL_FAILURE(run({"-r", "1", "-j", "2"}));
        EXPECT_EQ(r.exit_code, 0) << describe(r) << script_dialog(*srv);
        EXPECT_EQ(stored(), each(1)) << script_dialog(*srv);
        int seen = 0, ahead = 0;
        for (const auto &u : srv->uploads) {
            if (u.conn != 2) continue;
            // The session's first file cannot tell yet.
            if (seen++ == 0) {
                EXPECT_EQ(u.received_before_reply, 0u) << u.name;
                continue;
            }
            ahead += u.ended_before_reply && u.received_before_reply == u.received;
            if (took_before) {
                EXPECT_EQ(u.received_before_reply, 0u) << u.name;
            }
        }
        ASSERT_GE(seen, 3) << script_dialog(*srv);
        if (!took_before) {
            EXPECT_EQ(ahead, seen - 1) << script_dialog(*srv);
        }
    }
}

// The third login is turned away with 421: that session ends with one
// line naming the limit, and the other three carry the whole tree.
TEST_F(ParallelScript, LimitAtTheThirdLoginEndsThatSessionOnly) {
    srv->rules = {{.cmd = GREETING,
                   .conn = 3,
                   .reply = "421 Too many connections (2) from this IP",
                   .action = REPLY_THEN_CLOSE}};
    ASSERT_NO_FATAL_FAILURE(run({"-r", "1", "-j", "4"}));
    EXPECT_EQ(r.exit_code, 0) << describe(r) << script_dialog(*srv);
    EXPECT_EQ(stored(), each(1)) << script_dialog(*srv);
    // A session logs in only once it has a file: on a busy machine the
    // others may have taken them all before the fourth one starts.
    EXPECT_GE(srv->conns.size(), 3u) << script_dialog(*srv);
    EXPECT_LE(srv->conns.size(), 4u) << script_dialog(*srv);
    auto err = split_lines(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_NE(err[0].find("421 Too many connections (2) from this IP"), std::string::npos) << r.err;
    EXPECT_NE(err[0].find("other sessions go on"), std::string::npos) << r.err;
}

// A server that takes one login at a time gets the whole tree over the one
// session it takes; the last session is never turned away for good.
TEST_F(ParallelScript, OneLoginAtATimeGetsTheTreeOverOneSession) {
    srv->rules = {{.cmd = GREETING, .reply = "421 One at a time", .action = REPLY_THEN_CLOSE},
                  {.cmd = GREETING, .conn = 1, .reply = "220 welcome"}};
    ASSERT_NO_FATAL_FAILURE(run({"-r", "1", "-j", "3"}));
    EXPECT_EQ(r.exit_code, 0) << describe(r) << script_dialog(*srv);
    EXPECT_EQ(stored(), each(1)) << script_dialog(*srv);
    ASSERT_GE(srv->conns.size(), 1u);
    EXPECT_EQ(lines_starting(srv->conns[0].lines, "STOR"), static_cast<int>(files.size()));
    EXPECT_EQ(count_of(r.err, "421 One at a time"), static_cast<int>(srv->conns.size()) - 1)
        << r.err;
}

// A 530 to the name and password another session of the run logged in
// with is the server's limit on sessions (proftpd's MaxClientsPerUser
// answers so), not a wrong password: that session ends, the others carry
// the tree. The last session is never ended so: after a 421 midway its new
// login is refused the same way, and it waits and tries again. The
// refusals come late enough for the first login to be through.
TEST_F(ParallelScript, RefusalOfAnAcceptedLoginEndsThatSessionOnly) {
    srv->rules = {{.cmd = "PASS", .reply = "530 Login incorrect.", .delay_ms = 300},
                  {.cmd = "PASS", .conn = 1},
                  {.cmd = "PASS", .conn = 4},
                  // Once the second session has ended.
                  {.cmd = "STOR",
                   .conn = 1,
                   .nth = 2,
                   .reply = "421 Shutting down",
                   .action = REPLY_THEN_CLOSE,
                   .delay_ms = 1000}};
    ASSERT_NO_FATAL_FAILURE(run({"-r", "3", "-j", "2"}));
    EXPECT_EQ(r.exit_code, 0) << describe(r) << script_dialog(*srv);
    EXPECT_EQ(stored(), each(1)) << script_dialog(*srv);
    ASSERT_EQ(srv->conns.size(), 4u) << script_dialog(*srv);
    auto err = split_lines(r.err);
    ASSERT_EQ(err.size(), 5u) << r.err;
    EXPECT_EQ(err[0], "Session " + err[0].substr(8, 1) +
                          " ends: Login refused (530 Login incorrect.); the other sessions go on")
        << r.err;
    EXPECT_EQ(std::vector<std::string>(err.begin() + 1, err.end()),
              (std::vector<std::string>{
                  "The server ended the session (421 Shutting down)", "Waiting to restart...",
                  "Login refused (530 Login incorrect.)", "Waiting to restart..."}))
        << r.err;
}

// A 421 in the middle of a file puts it back on the queue, the attempt
// counted: with two attempts it arrives over another login, with one it
// is passed over and the run ends with status 1.
TEST_F(ParallelScript, ClosingMidwayPutsTheFileBackCountingTheAttempt) {
    for (const char *attempts : {"2", "1"}) {
        SCOPED_TRACE(std::string("-r ") + attempts);
        // The first login's first STOR: a session logs in only once it
        // holds a file, so this one comes whatever the others take.
        srv->rules = {{.cmd = "STOR",
                       .conn = 1,
                       .nth = 1,
                       .reply = "421 Shutting down",
                       .action = REPLY_THEN_CLOSE}};
        ASSERT_NO_FATAL_FAILURE(run({"-r", attempts, "-j", "3"}));
        std::map<std::string, int> n = stored();
        int missing = 0;
        for (const auto &[path, times] : n) {
            EXPECT_LE(times, 1) << path;
            missing += times == 0;
        }
        if (std::string(attempts) == "2") {
            EXPECT_EQ(r.exit_code, 0) << describe(r) << script_dialog(*srv);
            EXPECT_EQ(missing, 0) << script_dialog(*srv);
        } else {
            EXPECT_EQ(r.exit_code, 1) << describe(r) << script_dialog(*srv);
            EXPECT_EQ(missing, 1) << script_dialog(*srv);
        }
        // The wait follows a failed attempt that has another after it.
        EXPECT_EQ(count_of(r.err, "Waiting to restart...\n"), std::string(attempts) == "2" ? 1 : 0)
            << r.err;
        EXPECT_EQ(count_of(r.err, "The server ended the session (421 Shutting down)\n"), 1)
            << r.err;
        fresh_server();
    }
}

// Two sessions make the same missing directories: each asks for every one
// on the way by its whole name, the second one's MKD is refused (it is
// there now), and the CWD after it works: both go on. Where that CWD is
// refused all the same, the way is walked one component at a time, each
// MKD with the CWD that follows it.
TEST_F(ParallelScript, TwoSessionsMakingOneDirectoryBothGoOn) {
    remake_tree({""}, 6, 500);
    struct way {
        const char *what;
        std::vector<script_rule> cwd_refused; // on every connection
        std::vector<std::string> want;        // CWD and MKD of the second session
    };
    const way ways[] = {
        {"whole names",
         {{.cmd = "CWD", .nth = 1, .reply = "550 no such directory"}, {.cmd = "CWD", .nth = 2}},
         {"CWD up/tree", "MKD up", "MKD up/tree", "CWD up/tree"}},
        // The CWD after the MKDs refused: from where the login stands CWD
        // up works and CWD tree is refused until made.
        {"walked",
         {{.cmd = "CWD", .nth = 1, .reply = "550 no such directory"},
          {.cmd = "CWD", .nth = 2, .reply = "550 no such directory"},
          {.cmd = "CWD", .nth = 4, .reply = "550 no such directory"}},
         {"CWD up/tree", "MKD up", "MKD up/tree", "CWD up/tree", "CWD up", "CWD tree", "MKD tree",
          "CWD tree"}},
    };
    for (const way &w : ways) {
        SCOPED_TRACE(w.what);
        // Each session's first and second CWD are answered once both
        // sessions have sent theirs: they meet the missing directory at
        // once, and each has asked for its MKDs before either knows the
        // directory is there.
        std::mutex m;
        std::condition_variable cv;
        int asked[2] = {0, 0};
        auto both_at = [&](int k) {
            return [&, k] {
                std::unique_lock<std::mutex> hold(m);
                asked[k]++;
                cv.notify_all();
                cv.wait_for(hold, std::chrono::seconds(5), [&] { return asked[k] >= 2; });
            };
        };
        srv->rules = w.cwd_refused;
        srv->rules[0].before = both_at(0);
        srv->rules[1].before = both_at(1);
        srv->rules.push_back({.cmd = "MKD", .conn = 2, .reply = "550 Directory already exists"});
        srv->data_wait_ms = 2000;
        ASSERT_NO_FATAL_FAILURE(run({"-r", "1", "-j", "2"}));
        EXPECT_EQ(r.exit_code, 0) << describe(r) << script_dialog(*srv);
        EXPECT_EQ(stored(), each(1)) << script_dialog(*srv);
        ASSERT_EQ(srv->conns.size(), 2u) << script_dialog(*srv);
        const auto &second = srv->conns[1].lines;
        std::vector<std::string> cwd_mkd;
        for (const auto &l : second)
            if (l.rfind("CWD", 0) == 0 || l.rfind("MKD", 0) == 0) cwd_mkd.push_back(l);
        EXPECT_EQ(cwd_mkd, w.want) << script_dialog(*srv);
        EXPECT_GT(lines_starting(second, "STOR"), 0) << script_dialog(*srv);
        fresh_server();
    }
}

// A session that knows its next file of the same directory sends that
// file's SIZE in one write with the size check of the file before, as -s
// does.
TEST_F(ParallelScript, NextFileOfTheDirectoryStartsWithTheCheckBeforeIt) {
    remake_tree({""}, 8, 300);
    srv->data_wait_ms = 100;
    ASSERT_NO_FATAL_FAILURE(run({"-j", "2"}));
    EXPECT_EQ(r.exit_code, 0) << describe(r) << script_dialog(*srv);
    EXPECT_EQ(stored(), each(1)) << script_dialog(*srv);
    int followers = 0;
    for (const auto &c : srv->conns) {
        bool first = true;
        for (size_t i = 0; i < c.lines.size(); i++) {
            if (c.lines[i].rfind("STOR ", 0) != 0) continue;
            std::string size = "SIZE " + c.lines[i].substr(5);
            size_t at = i;
            while (at > 0 && c.lines[at] != size)
                at--;
            ASSERT_GT(at, 0u) << script_dialog(*srv);
            // Written with the line before it, the check of the file before,
            // where the session had taken its next file by then (on a busy
            // machine the walk may not have queued it yet).
            if (!first && c.replies_before[at] == c.replies_before[at - 1] &&
                c.lines[at - 1].rfind("SIZE ", 0) == 0)
                followers++;
            first = false;
        }
    }
    EXPECT_GT(followers, 0) << script_dialog(*srv);
}

// A session whose next file lies in another directory sends the move there
// (the way home and the CWD) in one write with the size check of the file
// before. Every file still lands where its path says.
TEST_F(ParallelScript, MoveToTheNextDirectoryGoesWithTheCheckBeforeIt) {
    // Six files in each of five directories: a session's move goes with the
    // check only once it has seen its first checks answered in order, and
    // with three directories of four, on a busy machine, both sessions met
    // every move of the run before that.
    remake_tree({"a", "b", "c", "d", "e"}, 6, 200);
    srv->data_wait_ms = 100;
    ASSERT_NO_FATAL_FAILURE(run({"-j", "2"}));
    EXPECT_EQ(r.exit_code, 0) << describe(r) << script_dialog(*srv);
    EXPECT_EQ(stored(), each(1)) << script_dialog(*srv);
    int rides = 0;
    for (const auto &c : srv->conns) {
        bool stored_one = false;
        for (size_t i = 0; i < c.lines.size(); i++) {
            if (c.lines[i].rfind("STOR ", 0) == 0) stored_one = true;
            if (!stored_one || c.lines[i] != "CWD /") continue;
            // The way home goes with the CWD after it; with the check before
            // it too where the session had taken its next file by then (on a
            // busy machine the walk may not have queued it yet).
            ASSERT_LT(i + 1, c.lines.size()) << script_dialog(*srv);
            EXPECT_EQ(c.lines[i + 1].rfind("CWD up/tree/", 0), 0u) << script_dialog(*srv);
            EXPECT_EQ(c.replies_before[i + 1], c.replies_before[i]) << script_dialog(*srv);
            if (c.lines[i - 1].rfind("SIZE ", 0) == 0 &&
                c.replies_before[i] == c.replies_before[i - 1])
                rides++;
        }
    }
    EXPECT_GT(rides, 0) << script_dialog(*srv);
}

// FEAT's answer of a server without MLSD and MFMT: -N judges from LIST.
script_rule feat_without_mlsd_and_mfmt() {
    return {.cmd = "FEAT",
            .reply = "211-Features:\r\n MDTM\r\n PASV\r\n SIZE\r\n211 End\r\n",
            .raw = true};
}

// Two sessions whose files lie in one directory: one lists it, the other
// waits for that listing. Once the listing has all come, before its final
// reply, the waiting session, whose file it does not show, writes its move
// there (the CWD), which follows whatever that reply says. One listing,
// every file once.
TEST_F(ParallelScript, WaitingSessionMovesOnceTheListingHasCome) {
    remake_tree({""}, 4, 300);
    using steady = std::chrono::steady_clock;
    std::mutex m;
    steady::time_point listed{};
    std::vector<steady::time_point> cwds;
    srv->rules = {
        feat_without_mlsd_and_mfmt(),
        {.cmd = "LIST",
         .reply = "150 Here comes the directory listing.",
         .listing = "",
         .final_delay_ms = 1500,
         .before =
             [&] {
                 std::lock_guard<std::mutex> hold(m);
                 listed = steady::now();
             }},
        {.cmd = "CWD",
         .arg = "up/tree",
         .before =
             [&] {
                 std::lock_guard<std::mutex> hold(m);
                 cwds.push_back(steady::now());
             }},
    };
    ASSERT_NO_FATAL_FAILURE(run({"-r", "1", "-j", "2", "-N"}));
    EXPECT_EQ(r.exit_code, 0) << describe(r) << script_dialog(*srv);
    EXPECT_EQ(stored(), each(1)) << script_dialog(*srv);
    int lists = 0;
    for (const auto &c : srv->conns)
        lists += lines_starting(c.lines, "LIST");
    EXPECT_EQ(lists, 1) << script_dialog(*srv);
    std::lock_guard<std::mutex> hold(m);
    ASSERT_FALSE(cwds.empty()) << script_dialog(*srv);
    auto first = *std::min_element(cwds.begin(), cwds.end());
    // The final reply came 1.5 s after the listing's data.
    EXPECT_LT(first - listed, std::chrono::milliseconds(1000)) << script_dialog(*srv);
}

// The session making the listing loses its connection before the final
// reply: the waiting session, its move written already, judges its file
// once there, from its own listing of the directory it stands in (LIST
// with no path); the lost session's file goes again on a new login.
TEST_F(ParallelScript, WaitingSessionThatMovedListsWhereItStandsWhenTheListingIsLost) {
    remake_tree({""}, 4, 300);
    srv->rules = {
        feat_without_mlsd_and_mfmt(),
        {.cmd = "LIST", .reply = "150 Here comes the directory listing.", .listing = ""},
        {.cmd = "LIST",
         .arg = "up/tree",
         .reply = "150 Here comes the directory listing.",
         .listing = "",
         .final_action = REPLY_CLOSE,
         .final_delay_ms = 300},
        // The lost session's new login comes well after the other has
        // listed where it stands.
        {.cmd = GREETING, .conn = 3, .delay_ms = 500},
    };
    ASSERT_NO_FATAL_FAILURE(run({"-r", "2", "-j", "2", "-N"}));
    EXPECT_EQ(r.exit_code, 0) << describe(r) << script_dialog(*srv);
    EXPECT_EQ(stored(), each(1)) << script_dialog(*srv);
    ASSERT_GE(srv->conns.size(), 3u) << script_dialog(*srv);
    int from_afar = 0, where_it_stands = 0;
    for (const auto &c : srv->conns)
        for (size_t i = 0; i < c.lines.size(); i++) {
            if (c.lines[i] == "LIST up/tree") from_afar++;
            if (c.lines[i] != "LIST") continue;
            where_it_stands++;
            // After the move, on the session that waited.
            auto cwd =
                std::find(c.lines.begin(), c.lines.begin() + static_cast<long>(i), "CWD up/tree");
            EXPECT_NE(cwd, c.lines.begin() + static_cast<long>(i)) << script_dialog(*srv);
        }
    EXPECT_EQ(from_afar, 1) << script_dialog(*srv);
    EXPECT_EQ(where_it_stands, 1) << script_dialog(*srv);
}

// A file handed back by a session the server turned away goes on over
// another session: its record there is its own, not what that session's
// file before left. Here the session that takes it had a file refused
// with 550, and the moved file fails with no reply at all: its log line
// names no reply.
TEST_F(ParallelScript, FileMovedToAnotherSessionCarriesNothingOfThatSessionsFileBefore) {
    remake_tree({""}, 2, 500);
    std::string log = dir + "/run.log";
    // The second login is turned away; the first one's first STOR is
    // refused (late enough for the other file to come back first), its
    // second is met by a closed connection.
    srv->rules = {
        {.cmd = GREETING,
         .conn = 2,
         .reply = "421 Too many connections (1) from this IP",
         .action = REPLY_THEN_CLOSE},
        {.cmd = "STOR", .conn = 1, .nth = 1, .reply = "550 Permission denied", .delay_ms = 500},
        {.cmd = "STOR", .conn = 1, .nth = 2, .action = REPLY_CLOSE}};
    // -o: no file is taken ahead, so each session holds one of the two.
    ASSERT_NO_FATAL_FAILURE(run({"-r", "1", "-o", "-j", "2", "--log", log}));
    EXPECT_EQ(r.exit_code, 1) << describe(r) << script_dialog(*srv);
    std::string text;
    ASSERT_EQ(read_file(log, text), 0);
    EXPECT_EQ(count_of(text, "\"outcome\":\"refused\""), 1) << text;
    EXPECT_EQ(count_of(text, "\"outcome\":\"failed\""), 1) << text;
    // Only the refused file's line names the 550.
    int naming = 0;
    for (const auto &l : split_lines(text))
        naming += l.find("550 Permission denied") != std::string::npos;
    EXPECT_EQ(naming, 1) << text;
}

// What ends a run on one session ends the -j run with the same message
// and status as -s, once every session has stopped.
TEST_F(ParallelScript, WhatEndsOneSessionEndsTheRunAsWithS) {
    // One directory, so the message names the same one however the
    // sessions meet the files.
    remove_tree(dir + "/tree/a");
    for (auto it = files.begin(); it != files.end();)
        it = it->first.rfind("tree/a/", 0) == 0 ? files.erase(it) : std::next(it);
    std::string err_s;
    int status_s = -1;
    for (const char *mode : {"-s", "-j"}) {
        SCOPED_TRACE(mode);
        srv->rules = {{.cmd = "CWD", .reply = "550 no"}, {.cmd = "MKD", .reply = "550 no"}};
        std::vector<std::string> extra{"-r", "1", mode};
        if (std::string(mode) == "-j") extra.push_back("4");
        ASSERT_NO_FATAL_FAILURE(run(extra));
        EXPECT_EQ(r.exit_code, 1) << describe(r);
        EXPECT_EQ(srv->uploads.size(), 0u) << script_dialog(*srv);
        if (std::string(mode) == "-s") {
            err_s = r.err;
            status_s = r.exit_code;
        } else {
            EXPECT_EQ(r.err, err_s);
            EXPECT_EQ(r.exit_code, status_s);
        }
        EXPECT_EQ(r.err.rfind("Failed to change to target directory", 0), 0u) << r.err;
        fresh_server();
    }
}

// The trace of sessions side by side: every line of a session's trace
// begins with its number, and no two sessions share a line.
TEST_F(ParallelScript, TraceLinesNameTheirSession) {
    ASSERT_NO_FATAL_FAILURE(run({"-D", "-r", "1", "-j", "3"}));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    std::regex session_line("^\\[[1-3]\\] .*");
    std::regex tag_inside(".\\[[1-3]\\] (---->|[0-9]{3})");
    int traced = 0;
    std::set<std::string> tags;
    for (const auto &l : split_lines(r.out)) {
        EXPECT_FALSE(std::regex_search(l, tag_inside)) << "mixed line: " << l;
        if (std::regex_match(l, session_line)) {
            traced++;
            tags.insert(l.substr(0, 3));
            continue;
        }
        // The walk's own lines, and the lines every file prints.
        bool own = l.rfind("Dir entry name: ", 0) == 0 || l.rfind("Upload tree/", 0) == 0 ||
                   l.find("[Upload finished]") != std::string::npos || is_summary_line(l);
        EXPECT_TRUE(own) << "untagged line: " << l;
    }
    EXPECT_GT(traced, 0);
    EXPECT_GE(tags.size(), 2u) << r.out;
    EXPECT_EQ(r.out.find("---->PASS pw"), std::string::npos);
}

// -j takes a whole number of sessions from 1 to 16; anything else is a
// usage error that names the option.
TEST(ParallelOption, RefusesWhatIsNoNumberOfSessions) {
    for (const char *bad : {"0", "17", "x", "4x", "", "-1", " 3"}) {
        SCOPED_TRACE(std::string("-j '") + bad + "'");
        run_result r;
        ASSERT_EQ(
            run_dorv({"-j", bad, "-u", "a", "-p", "b", "-h", "127.0.0.1", "-i", "/", "-d", "x"}, r),
            0);
        EXPECT_EQ(r.exit_code, 2) << describe(r);
        EXPECT_EQ(r.err.rfind("The number of sessions (-j) must be a number from 1 to 16\n", 0), 0u)
            << r.err;
        EXPECT_NE(r.err.find("usage:"), std::string::npos);
        EXPECT_EQ(r.out, "");
    }
}

// For a single file -j changes nothing: the same conversation and output.
TEST(ParallelOption, SingleFileUnchanged) {
    std::string dir = make_temp_dir("dorv-par1-");
    ASSERT_EQ(write_file(dir + "/f.txt", random_bytes(9000, 3)), 0);
    std::vector<std::string> lines[2];
    std::string out[2];
    for (int with_j = 0; with_j < 2; with_j++) {
        script_server srv;
        ASSERT_EQ(script_start(srv), 0) << srv.error;
        std::vector<std::string> args{"-u",    "anna", "-p", "pw", "-h", "127.0.0.1", "-i",
                                      "f.txt", "-d",   "up", "-w", "0",  "-r",        "1"};
        if (with_j) args.insert(args.end(), {"-j", "8"});
        run_options o;
        o.cwd = dir;
        run_result r;
        ASSERT_EQ(run_dorv(args, r, o), 0);
        script_stop(srv);
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        ASSERT_EQ(srv.conns.size(), 1u) << script_dialog(srv);
        lines[with_j] = srv.conns[0].lines;
        // The rate differs from run to run; the rest must not.
        out[with_j] = std::regex_replace(r.out, std::regex("[0-9.]+ kByte/s"), "R kByte/s");
    }
    EXPECT_EQ(lines[1], lines[0]);
    EXPECT_EQ(out[1], out[0]);
    remove_tree(dir);
}

// --- faults through the proxy, to a real pyftpdlib --------------------------

// Sixteen files in two directories; data connections are cut at random
// offsets across them and one session's control connection is lost: every
// file arrives byte for byte, and the run ends with status 0.
TEST(ParallelFaults, CutsAndALostControlConnectionLoseNothing) {
    std::string work = make_temp_dir("dorv-pfault-");
    ASSERT_FALSE(work.empty());
    ASSERT_EQ(make_dirs(work + "/root"), 0);
    ASSERT_EQ(make_dirs(work + "/local/tree/sub"), 0);
    std::map<std::string, std::string> files;
    std::mt19937 rng(20261224);
    for (int i = 0; i < 16; i++) {
        std::string path = std::string(i % 2 ? "tree/sub/" : "tree/") + "f" + std::to_string(i);
        files[path] = random_bytes(40000 + 3000 * i, static_cast<unsigned>(i + 1));
        ASSERT_EQ(write_file(work + "/local/" + path, files[path]), 0);
    }
    fault::upstream_server server;
    ASSERT_EQ(
        fault::upstream_start(server, "127.0.0.2", 2121, work + "/root", work + "/server.log"), 0)
        << "pyftpdlib did not start on 127.0.0.2:2121";
    fault::proxy_config cfg;
    for (int i = 0; i < 10; i++)
        cfg.cuts.push_back(i % 3 == 2 ? INT64_MAX : static_cast<int64_t>(1000 + rng() % 39000));
    cfg.drop_at_stor = {5};
    fault::proxy proxy;
    ASSERT_EQ(fault::proxy_start(proxy, cfg), 0) << proxy.error;
    run_options o;
    o.cwd = work + "/local";
    o.limit_ms = 120000;
    run_result r;
    ASSERT_EQ(run_dorv({"-u", server.user, "-p", server.pass, "-h", "127.0.0.1", "-i", "tree", "-d",
                        "up", "-w", "0", "-r", "6", "-j", "4"},
                       r, o),
              0);
    fault::proxy_stop(proxy);
    fault::upstream_stop(server);
    ASSERT_FALSE(r.timed_out) << describe(r);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    int whole = 0;
    for (const auto &[path, bytes] : files) {
        std::string got;
        bool same = read_file(work + "/root/up/" + path, got) == 0 && got == bytes;
        EXPECT_TRUE(same) << path << " differs";
        whole += same;
    }
    int cut = 0;
    for (const auto &s : proxy.sessions)
        cut += s.cut;
    EXPECT_GT(cut, 0) << "no data connection was cut";
    EXPECT_GE(count_of(r.err, "Waiting to restart...\n"), cut) << r.err;
    if (whole == static_cast<int>(files.size()) && !::testing::Test::HasFailure())
        remove_tree(work);
}

// --- real servers, plain and over TLS ----------------------------------------

using real_param = std::tuple<server_kind, bool>; // the server, and TLS

class ParallelReal : public ::testing::TestWithParam<real_param> {
  protected:
    real_server srv;
    test_certs certs;
    std::string local;

    void TearDown() override {
        server_stop(srv);
        certs_remove(certs);
        if (!local.empty()) remove_tree(local);
    }
};

// A tree of twelve files in three directories, with -j 4: identical on
// the server, four logins at most, each its own TLS connection with -e
// (vsftpd takes a data connection only when it resumes its own control
// connection's session).
TEST_P(ParallelReal, TreeArrivesIdentical) {
    auto [kind, tls] = GetParam();
    std::string why;
    if (server_usable(kind, why) == -1) GTEST_SKIP() << why;
    if (tls) {
        ASSERT_EQ(certs_make(certs), 0) << certs.error;
        ASSERT_EQ(tls_server_start(srv, kind, certs), 0) << srv.error;
    } else {
        ASSERT_EQ(server_start(srv, kind), 0) << srv.error;
    }
    local = make_temp_dir("dorv-local-");
    ASSERT_FALSE(local.empty());
    auto files = small_tree(local);
    std::vector<std::string> args{"-D",        "-u", srv.user, "-p", srv.pass, "-h",
                                  "127.0.0.1", "-i", "tree",   "-d", "up",     "-w",
                                  "0",         "-r", "2",      "-j", "4"};
    if (tls) args.insert(args.begin(), {"-e", "-c", cert_path(certs, "ca.pem")});
    run_options o;
    o.cwd = local;
    o.limit_ms = 90000;
    run_result r;
    ASSERT_EQ(run_dorv(args, r, o), 0);
    ASSERT_FALSE(r.timed_out) << describe(r);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    for (const auto &[path, bytes] : files) {
        std::string got;
        EXPECT_EQ(read_file(server_path(srv, "up/" + path), got), 0) << path << " missing";
        EXPECT_TRUE(got == bytes) << path << " differs";
    }
    int logins = 0, auths = 0;
    std::set<std::string> sessions;
    for (const auto &l : split_lines(r.out)) {
        if (l.size() > 4 && l[0] == '[' && l.find("] ---->USER") == 2) {
            logins++;
            sessions.insert(l.substr(0, 3));
        }
        if (l.find("] ---->AUTH TLS") == 2) auths++;
    }
    EXPECT_GE(logins, 1);
    EXPECT_LE(logins, 4) << r.out;
    EXPECT_EQ(static_cast<int>(sessions.size()), logins) << "a session logged in twice";
    EXPECT_EQ(auths, tls ? logins : 0);
    if (tls) {
        EXPECT_GE(count_of(r.out, "session resumed"), static_cast<int>(files.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, ParallelReal,
                         ::testing::Combine(::testing::Values(SERVER_PYFTPDLIB, SERVER_VSFTPD),
                                            ::testing::Bool()));

// One session (-s) carries the same tree, every file's end with the next
// file's first commands once the server closed the data connection: each
// file identical on every server, and none of them answered those commands
// before the final reply (which would end the groups).
class SessionReal : public ::testing::TestWithParam<server_kind> {};

TEST_P(SessionReal, TreeArrivesIdentical) {
    server_kind kind = GetParam();
    std::string why;
    if (server_usable(kind, why) == -1) GTEST_SKIP() << why;
    real_server srv;
    ASSERT_EQ(server_start(srv, kind), 0) << srv.error;
    std::string local = make_temp_dir("dorv-local-");
    ASSERT_FALSE(local.empty());
    auto files = small_tree(local);
    run_options o;
    o.cwd = local;
    o.limit_ms = 90000;
    run_result r;
    ASSERT_EQ(run_dorv({"-D", "-u", srv.user, "-p", srv.pass, "-h", "127.0.0.1", "-i", "tree", "-d",
                        "up", "-w", "0", "-r", "1", "-s"},
                       r, o),
              0);
    ASSERT_FALSE(r.timed_out) << describe(r);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    for (const auto &[path, bytes] : files) {
        std::string got;
        EXPECT_EQ(read_file(server_path(srv, "up/" + path), got), 0) << path << " missing";
        EXPECT_TRUE(got == bytes) << path << " differs";
    }
    server_stop(srv);
    EXPECT_EQ(count_of(r.out, "one command at a time"), 0) << r.out;
    EXPECT_EQ(count_of(r.out, "USER "), 1) << r.out;
    remove_tree(local);
}

std::string server_label(const ::testing::TestParamInfo<server_kind> &i) {
    static const char *const names[] = {"pyftpdlib", "vsftpd", "inetutils", "proftpd", "pureftpd"};
    return names[i.param];
}

INSTANTIATE_TEST_SUITE_P(Servers, SessionReal,
                         ::testing::Values(SERVER_PYFTPDLIB, SERVER_VSFTPD, SERVER_INETUTILS,
                                           SERVER_PROFTPD, SERVER_PUREFTPD),
                         server_label);

// vsftpd's own limit of logins per address: the sessions beyond it end,
// each with a line naming the limit, and the others carry the tree.
TEST(ParallelLimit, VsftpdLoginsPerAddress) {
    std::string why;
    if (server_usable(SERVER_VSFTPD, why) == -1) GTEST_SKIP() << why;
    real_server srv;
    server_options so;
    so.extra_config = "max_per_ip=2\n";
    ASSERT_EQ(server_start(srv, SERVER_VSFTPD, so), 0) << srv.error;
    std::string local = make_temp_dir("dorv-local-");
    auto files = small_tree(local);
    run_options o;
    o.cwd = local;
    o.limit_ms = 90000;
    run_result r;
    ASSERT_EQ(run_dorv({"-u", srv.user, "-p", srv.pass, "-h", "127.0.0.1", "-i", "tree", "-d", "up",
                        "-w", "0", "-r", "1", "-j", "4"},
                       r, o),
              0);
    ASSERT_FALSE(r.timed_out) << describe(r);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    for (const auto &[path, bytes] : files) {
        std::string got;
        EXPECT_EQ(read_file(server_path(srv, "up/" + path), got), 0) << path << " missing";
        EXPECT_TRUE(got == bytes) << path << " differs";
    }
    // Two sessions beyond the limit end; a third may too, as vsftpd counts
    // the connections it is still turning away (seen on a busy machine).
    // One always stays.
    int ended = count_of(r.err, "; the other sessions go on\n");
    EXPECT_GE(ended, 2) << r.err;
    EXPECT_LE(ended, 3) << r.err;
    EXPECT_EQ(count_of(r.err, "(421 There are too many connections from your internet address.)"),
              ended)
        << r.err;
    EXPECT_EQ(static_cast<int>(split_lines(r.err).size()), ended) << r.err;
    server_stop(srv);
    remove_tree(local);
}

} // namespace
} // namespace dorv::test
