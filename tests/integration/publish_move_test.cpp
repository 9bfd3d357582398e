// Moving (-M): a local file is removed once its upload is verified, and
// kept, with a line saying why, in every other case. Through the fault
// proxy to pyftpdlib for a tree, against the scripted server for the
// checks that keep a file.
#include "fault/proxy.h"
#include "harness/run.h"
#include "harness/script_server.h"
#include "harness/servers.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace dorv::test {
namespace {

class MoveTree : public ::testing::TestWithParam<bool> {
  protected:
    fault::proxy proxy;
    fault::upstream_server server;
    std::string work;
    run_result r;
    const std::map<std::string, std::string> files{{"tree/a", "alpha"},
                                                   {"tree/b", "bravo"},
                                                   {"tree/no/x", "x-ray"},
                                                   {"tree/no/y", "yankee"},
                                                   {"tree/sub/c", "charlie"}};

    void SetUp() override {
        work = make_temp_dir("dorv-move-");
        ASSERT_FALSE(work.empty());
        ASSERT_EQ(make_dirs(work + "/root"), 0);
        ASSERT_EQ(make_dirs(work + "/local/tree/no"), 0);
        ASSERT_EQ(make_dirs(work + "/local/tree/sub"), 0);
        for (const auto &[rel, bytes] : files)
            ASSERT_EQ(write_file(work + "/local/" + rel, bytes), 0);
        ASSERT_EQ(
            fault::upstream_start(server, "127.0.0.2", 2121, work + "/root", work + "/server.log"),
            0);
    }
    void TearDown() override {
        fault::proxy_stop(proxy);
        fault::upstream_stop(server);
        if (!HasFailure()) remove_tree(work);
    }
};

// The server refuses every file of one directory: the others arrive and
// are gone here, the refused ones stay, every directory stays.
TEST_P(MoveTree, RefusedDirectoryStaysTheRestMoves) {
    fault::proxy_config cfg;
    cfg.refuse_stor_in = "/up/tree/no";
    ASSERT_EQ(fault::proxy_start(proxy, cfg), 0) << proxy.error;
    std::vector<std::string> args{"-M", "-u",        server.user, "-p",   server.pass,
                                  "-h", "127.0.0.1", "-i",        "tree", "-d",
                                  "up", "-w",        "0",         "-r",   "1"};
    if (GetParam()) args.push_back("-s");
    run_options o;
    o.cwd = work + "/local";
    o.limit_ms = 120000;
    ASSERT_EQ(run_dorv(args, r, o), 0);
    fault::proxy_stop(proxy);
    ASSERT_FALSE(r.timed_out) << describe(r);
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(tree_listing(work + "/local"),
              (std::set<std::string>{"d tree", "d tree/no", "d tree/sub", "f tree/no/x 5",
                                     "f tree/no/y 6"}));
    for (const auto &[rel, bytes] : files) {
        std::string got;
        bool refused = rel.rfind("tree/no/", 0) == 0;
        EXPECT_EQ(read_file(work + "/root/up/" + rel, got), refused ? -1 : 0) << rel;
        if (!refused) {
            EXPECT_EQ(got, bytes) << rel;
        }
    }
    EXPECT_EQ(count_of(r.out, "Kept tree/no/x: not uploaded\n"), 1) << r.out;
    EXPECT_EQ(count_of(r.out, "Kept tree/no/y: not uploaded\n"), 1) << r.out;
    EXPECT_EQ(count_of(r.out, "Kept "), 2) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Modes, MoveTree, ::testing::Bool(), [](const auto &info) {
    return info.param ? "OneSession" : "LoginPerFile";
});

// --- what keeps a file, against the scripted server --------------------------

struct keep_case {
    const char *label;
    std::vector<std::string> extra; // options beyond -M
    std::vector<script_rule> rules;
    bool removed;
    std::string line; // on standard output
};

TEST(MoveKeeps, Table) {
    const std::string here = make_temp_dir("dorv-movek-");
    ASSERT_FALSE(here.empty());
    const std::string path = here + "/f.txt";
    const keep_case cases[] = {
        {"verified", {}, {}, true, ""},
        {"no SIZE to check it",
         {},
         {{.cmd = "SIZE", .reply = "502 not implemented"}},
         false,
         "Kept " + path + ": the server could not confirm its size\n"},
        {"changed while it was sent",
         {},
         // Between the transfer and its check the file gets a new time.
         {{.cmd = "SIZE", .nth = 2, .before = [path] { set_mtime(path, 100); }}},
         false,
         "Kept " + path + ": it changed while it was sent\n"},
        {"failed",
         {"-r", "1"},
         {{.cmd = "STOR", .reply = "553 no"}},
         false,
         "Kept " + path + ": not uploaded\n"},
        {"left alone by -N",
         {"-N"},
         {{.cmd = "MDTM", .reply = "213 20991231000000"}},
         false,
         "Kept " + path + ": not uploaded, the server's copy is up to date\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(write_file(path, "12345"), 0);
        ASSERT_EQ(set_mtime(path, -3600), 0);
        script_server srv;
        srv.rules = c.rules;
        // For -N, a copy as long and newer is there already.
        if (c.extra == std::vector<std::string>{"-N"}) srv.files["/up/f.txt"] = "12345";
        ASSERT_EQ(script_start(srv), 0) << srv.error;
        std::vector<std::string> args{"-M", "-u", "anna", "-p", "pw", "-h", "127.0.0.1", "-i",
                                      path, "-d", "up",   "-w", "0",  "-r", "1"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        run_result r;
        ASSERT_EQ(run_dorv(args, r), 0);
        script_stop(srv);
        ASSERT_FALSE(r.timed_out) << describe(r, srv);
        std::string got;
        EXPECT_EQ(read_file(path, got), c.removed ? -1 : 0) << describe(r, srv);
        if (!c.line.empty()) {
            EXPECT_EQ(count_of(r.out, c.line), 1) << describe(r, srv);
        }
        EXPECT_EQ(count_of(r.out, "Kept "), c.line.empty() ? 0 : 1) << r.out;
    }
    remove_tree(here);
}

} // namespace
} // namespace dorv::test
