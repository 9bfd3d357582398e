// --delete and -n against the scripted server: the exact deletions a
// listing leads to (and the names from it that must lead to none), LIST
// in the Unix form, refusals that stop or end the deletions, and a dry run
// that sends nothing that changes the server.
#include "harness/run.h"
#include "harness/script_server.h"
#include "harness/servers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace dorv::test {
namespace {

using lines = std::vector<std::string>;

// FEAT's answer of a server that lists directories with MLSD.
script_rule offers_mlst() {
    return {.cmd = "FEAT",
            .reply = "211-Features:\r\n MLST type*;size*;modify*;\r\n211 End\r\n",
            .raw = true};
}

// The listing of the directory the session stands in when it asks for the
// nth one (MLSD or LIST).
script_rule listing(const char *cmd, int nth, std::string text) {
    return {.cmd = cmd, .nth = nth, .reply = "150 here it comes", .listing = std::move(text)};
}

// The rules every case starts from: the login's PWD names home, the one
// after the CWD to the tree's top names that; deletions are taken.
std::vector<script_rule> base_rules() {
    return {
        {.cmd = "PWD", .reply = "257 \"/\" is home"},
        {.cmd = "PWD", .nth = 2, .reply = "257 \"/in/tree\" is the tree"},
        {.cmd = "DELE", .reply = "250 deleted"},
        {.cmd = "RMD", .reply = "250 removed"},
    };
}

// Every line of every connection whose command is one of names.
lines sent(const script_server &s, const lines &names) {
    lines out;
    for (const auto &c : s.conns)
        for (const auto &l : c.lines)
            for (const auto &n : names)
                if (l.compare(0, n.size() + 1, n + " ") == 0 || l == n) out.push_back(l);
    return out;
}

class Prune : public ::testing::Test {
  protected:
    script_server srv;
    std::string local;
    run_result r;

    void SetUp() override {
        local = make_temp_dir("dorv-prune-");
        ASSERT_FALSE(local.empty());
        ASSERT_EQ(make_dirs(local + "/tree/sub"), 0);
        ASSERT_EQ(write_file(local + "/tree/a", "a"), 0);
        ASSERT_EQ(write_file(local + "/tree/sub/b", "b"), 0);
        srv.rules = base_rules();
    }
    void TearDown() override {
        script_stop(srv);
        if (!local.empty()) remove_tree(local);
    }
    void run(const lines &extra) { ASSERT_NO_FATAL_FAILURE(run_on(srv, extra)); }
    void run_on(script_server &s, const lines &extra) {
        ASSERT_EQ(script_start(s), 0) << s.error;
        lines args{"-u", "anna", "-p", "pw", "-h", "127.0.0.1", "-i", "tree",
                   "-d", "in",   "-w", "0",  "-r", "1",         "-s"};
        args.insert(args.end(), extra.begin(), extra.end());
        run_options o;
        o.cwd = local;
        ASSERT_EQ(run_dorv(args, r, o), 0);
        script_stop(s);
        ASSERT_FALSE(r.timed_out) << describe(r, s);
    }
    lines sent(const lines &names) { return dorv::test::sent(srv, names); }
    // The same from the deletion pass on: from its first CWD to the
    // tree's top by the name the server gave it.
    lines pass(const lines &names) {
        lines all = sent(names), out;
        bool on = false;
        for (const auto &l : all) {
            on = on || l == "CWD /in/tree";
            if (on) out.push_back(l);
        }
        return out;
    }
};

// Names that could lead out of the directory listed (a '/', "..", a
// backslash, a control character), the listed directory itself named as
// an entry, a link, a directory of MLSD that LIST shows as a link, and
// names that differ from local ones only in case (a server that ignores
// case stored this run's files under them) are kept; the rest of the extras go, files first,
// each directory after what was in it, every CWD an absolute path below
// the tree's top.
TEST_F(Prune, ListingNamesLeadNowhereElse) {
    srv.rules.push_back(offers_mlst());
    srv.rules.push_back(listing("MLSD", 1,
                                "type=cdir;modify=20260101000000; tree\r\n"
                                "type=pdir; ..\r\n"
                                "type=file;size=1; a\r\n"
                                "type=file;size=3; old\r\n"
                                "type=file;size=3; ../escape\r\n"
                                "type=file;size=3; sub/b\r\n"
                                "type=file;size=3; /etc/passwd\r\n"
                                "type=file;size=3; ctl\x01x\r\n"
                                "type=file;size=3; back\\slash\r\n"
                                "type=dir; ..\r\n"
                                "type=dir; .\r\n"
                                "type=OS.unix=slink:/etc; link\r\n"
                                "type=dir; sub\r\n"
                                "type=dir; disguised\r\n"
                                "type=file; A\r\n"
                                "type=dir; SUB\r\n"
                                "type=dir; gone\r\n"));
    // What LIST says of the same directory: MLSD's "disguised" is a link.
    srv.rules.push_back(listing("LIST", 1,
                                "drwxr-xr-x 2 0 0 4096 Jan  2 13:00 sub\r\n"
                                "lrwxrwxrwx 1 0 0 4 Jan  2 13:00 disguised -> /etc\r\n"
                                "drwxr-xr-x 2 0 0 4096 Jan  2 13:00 SUB\r\n"
                                "drwxr-xr-x 2 0 0 4096 Jan  2 13:00 gone\r\n"));
    srv.rules.push_back(listing("LIST", 2, "drwxr-xr-x 2 0 0 4096 Jan  2 13:00 inner\r\n"));
    srv.rules.push_back(listing("MLSD", 2, "type=file;size=1; b\r\ntype=file; stale\r\n"));
    srv.rules.push_back(listing("MLSD", 3, "type=file; g\r\ntype=dir; inner\r\n"));
    srv.rules.push_back(listing("MLSD", 4, "type=file; i\n"));
    ASSERT_NO_FATAL_FAILURE(run({"--delete", "--log", local + "/run.log"}));
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    EXPECT_EQ(pass({"CWD", "DELE", "RMD", "MLSD"}), (lines{"CWD /in/tree",
                                                           "MLSD",
                                                           "CWD /in/tree/sub",
                                                           "MLSD",
                                                           "CWD /in/tree/gone",
                                                           "MLSD",
                                                           "CWD /in/tree/gone/inner",
                                                           "MLSD",
                                                           "CWD /in/tree",
                                                           "DELE old",
                                                           "CWD /in/tree/sub",
                                                           "DELE stale",
                                                           "CWD /in/tree/gone",
                                                           "DELE g",
                                                           "CWD /in/tree/gone/inner",
                                                           "DELE i",
                                                           "CWD /in/tree/gone",
                                                           "RMD inner",
                                                           "CWD /in/tree",
                                                           "RMD gone"}))
        << describe(r, srv);
    EXPECT_EQ(count_of(r.out, "Deleted on the server: "), 6) << r.out;
    EXPECT_EQ(count_of(r.out, "Deleted on the server: in/tree/gone/inner/\n"), 1) << r.out;
    EXPECT_EQ(count_of(r.out, "Deleted on the server: in/tree/sub/stale\n"), 1) << r.out;
    // The run's summary counts them.
    EXPECT_EQ(count_of(r.out, " 0 failed, 6 deleted in "), 1) << r.out;
    // ...and its log has a line for each.
    std::string log;
    ASSERT_EQ(read_file(local + "/run.log", log), 0);
    EXPECT_EQ(count_of(log, "\"outcome\":\"deleted\""), 6) << log;
    EXPECT_EQ(count_of(log, "\"remote\":\"in/tree/gone/inner/\""), 1) << log;
}

// Without MLST: "LIST -a" in the Unix form, with its "total" line, "." and
// "..", a link, names with blanks (kept where one ends the name: it may be
// the listing's padding, and a server may trim it from DELE), and a line
// that cannot be read, which keeps its directory (the readable extras in
// it still go).
TEST_F(Prune, UnixListKeepsWhatItCannotRead) {
    srv.rules.push_back(
        listing("LIST", 1,
                "total 24\r\n"
                "drwxr-xr-x    4 1000     1000         4096 Jan 02 13:00 .\r\n"
                "drwxr-xr-x    3 1000     1000         4096 Jan 02 13:00 ..\r\n"
                "-rw-r--r--    1 1000     1000            1 Jan 02 13:00 a\r\n"
                "-rw-r--r--    1 ftp      ftp            12 Dec 31  2025 old  name\r\n"
                "-rw-r--r--    1 ftp      ftp            12 Dec 31  2025  padded\r\n"
                "-rw-r--r--    1 ftp      ftp            12 Dec 31  2025 trailing \r\n"
                "lrwxrwxrwx    1 1000     1000            4 Jan 02 13:00 ln -> /etc\r\n"
                "drwxr-xr-x    2 1000     1000         4096 Jan 02 13:00 sub\r\n"
                "drwxr-xr-x    2 1000     1000         4096 Jan 02 13:00 gone dir\r\n"));
    srv.rules.push_back(listing("LIST", 2, "-rw-r--r-- 1 1000 1000 1 Jan  2 13:00 b\r\n"));
    srv.rules.push_back(listing("LIST", 3,
                                "-rw-r--r-- 1 0 0 5 Jan  2 13:00 x\r\n"
                                "?????????? ? ?        ?             ?            ? what\r\n"));
    ASSERT_NO_FATAL_FAILURE(run({"--delete"}));
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    EXPECT_EQ(sent({"DELE", "RMD", "LIST"}),
              (lines{"LIST -a", "LIST -a", "LIST -a", "DELE old  name", "DELE x"}))
        << describe(r, srv);
}

// A server that takes no option after LIST gets a plain one.
TEST_F(Prune, PlainListWhereOptionsAreRefused) {
    srv.rules.push_back({.cmd = "LIST", .arg = "-a", .reply = "501 no options here"});
    srv.rules.push_back(listing("LIST", 2,
                                "-rw-r--r-- 1 0 0 1 Jan  2 13:00 a\r\n"
                                "-rw-r--r-- 1 0 0 3 Jan  2 13:00 c\r\n"
                                "drwxr-xr-x 2 0 0 4096 Jan  2 13:00 sub\r\n"));
    srv.rules.push_back(listing("LIST", 3, "-rw-r--r-- 1 0 0 1 Jan  2 13:00 b\r\n"));
    ASSERT_NO_FATAL_FAILURE(run({"--delete"}));
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    // Once refused, "-a" is not asked again.
    EXPECT_EQ(sent({"DELE", "LIST"}), (lines{"LIST -a", "LIST", "LIST", "DELE c"}))
        << describe(r, srv);
}

// What stops every deletion before any is made: a listing refused deep in
// the tree, a file that did not arrive, a local name that cannot be sent.
TEST_F(Prune, AnyErrorOfTheRunDeletesNothing) {
    struct {
        const char *name;
        std::vector<script_rule> rules;
        bool bad_local_name;
        const char *said;
    } cases[] = {
        {"listing refused",
         {listing("MLSD", 1, "type=file; a\r\ntype=file; old\r\ntype=dir; sub\r\n"),
          listing("LIST", 1, "drwxr-xr-x 2 0 0 4096 Jan  2 13:00 sub\r\n"),
          {.cmd = "MLSD", .nth = 2, .reply = "550 Permission denied"}},
         false,
         "Cannot list the server's directory: in/tree/sub (550 Permission denied)\n"},
        {"PWD naming another directory than the tree's top",
         {{.cmd = "PWD", .nth = 2, .reply = "257 \"/in\" is the parent"},
          listing("MLSD", 0, "type=file; old\r\n")},
         false,
         "The server did not name its directory: in/tree (257 \"/in\" is the parent)\n"},
        {"LIST that confirms MLSD's directories refused",
         {listing("MLSD", 1, "type=file; a\r\ntype=file; old\r\ntype=dir; sub\r\n"),
          {.cmd = "LIST", .reply = "550 No LIST here"}},
         false,
         "Cannot list the server's directory: in/tree (550 No LIST here)\n"},
        {"upload refused",
         {listing("MLSD", 0, "type=file; old\r\n"),
          {.cmd = "STOR", .nth = 1, .reply = "553 Could not create file."}},
         false,
         "(553 Could not create file.)\n"},
        {"local name with a line break",
         {listing("MLSD", 0, "type=file; old\r\n")},
         true,
         "Skipped a name with a line break in it:"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        script_server s;
        s.rules = base_rules();
        s.rules.push_back(offers_mlst());
        s.rules.insert(s.rules.end(), c.rules.begin(), c.rules.end());
        std::string bad = local + "/tree/sub/bad\nname";
        if (c.bad_local_name) {
            ASSERT_EQ(write_file(bad, "x"), 0);
        }
        ASSERT_NO_FATAL_FAILURE(run_on(s, {"--delete"}));
        if (c.bad_local_name) ::unlink(bad.c_str());
        EXPECT_EQ(r.exit_code, 1) << describe(r, s);
        EXPECT_EQ(dorv::test::sent(s, {"DELE", "RMD"}), lines{}) << describe(r, s);
        EXPECT_EQ(count_of(r.err, "Not deleting on the server: 1 error in this run\n"), 1) << r.err;
        EXPECT_EQ(count_of(r.err, c.said), 1) << r.err;
        EXPECT_EQ(count_of(r.out, "Deleted on the server"), 0) << r.out;
    }
}

// A refused deletion is shown with the server's reply and ends the run
// with status 1; the others are made, but not the removal of the
// directory the refused file keeps.
TEST_F(Prune, RefusedDeletionIsShown) {
    srv.rules.push_back(offers_mlst());
    srv.rules.push_back(listing("MLSD", 1,
                                "type=file; a\r\ntype=file; old\r\ntype=dir; sub\r\n"
                                "type=dir; gone\r\n"));
    srv.rules.push_back(listing("LIST", 1,
                                "drwxr-xr-x 2 0 0 4096 Jan  2 13:00 sub\r\n"
                                "drwxr-xr-x 2 0 0 4096 Jan  2 13:00 gone\r\n"));
    srv.rules.push_back(listing("MLSD", 2, "type=file; b\r\n"));
    srv.rules.push_back(listing("MLSD", 3, "type=file; locked\r\ntype=file; free\r\n"));
    srv.rules.push_back({.cmd = "DELE", .arg = "locked", .reply = "550 Permission denied."});
    ASSERT_NO_FATAL_FAILURE(run({"--delete"}));
    EXPECT_EQ(r.exit_code, 1) << describe(r, srv);
    EXPECT_EQ(sent({"DELE", "RMD"}), (lines{"DELE old", "DELE locked", "DELE free"}))
        << describe(r, srv);
    EXPECT_EQ(count_of(r.err, "Cannot delete on the server: in/tree/gone/locked (550 Permission "
                              "denied.)\n"),
              1)
        << r.err;
    EXPECT_EQ(count_of(r.out, "Deleted on the server: in/tree/old\n"), 1) << r.out;
    EXPECT_EQ(count_of(r.out, "Deleted on the server: in/tree/gone/free\n"), 1) << r.out;
}

// A dry run asks what a real one asks (the login, -N's sizes and times,
// the listings) and sends nothing that changes the server; a directory
// missing there is not made, and everything below it would be sent.
TEST_F(Prune, DryRunChangesNothing) {
    ASSERT_EQ(write_file(local + "/tree/sub/c", "c"), 0);
    srv.files["/in/tree/a"] = "a";
    srv.rules.push_back({.cmd = "MDTM", .reply = "213 20990101000000"});
    srv.rules.push_back({.cmd = "CWD", .arg = "in/tree/sub", .reply = "550 No such directory"});
    srv.rules.push_back(listing("LIST", 1,
                                "-rw-r--r-- 1 0 0 1 Jan  2 13:00 a\r\n"
                                "-rw-r--r-- 1 0 0 1 Jan  2 13:00 old\r\n"));
    ASSERT_NO_FATAL_FAILURE(run({"-n", "-N", "-T", "--delete", "-D"}));
    EXPECT_EQ(r.exit_code, 0) << describe(r, srv);
    EXPECT_EQ(sent({"STOR", "APPE", "MKD", "RNFR", "RNTO", "DELE", "RMD", "MFMT"}), lines{})
        << describe(r, srv);
    EXPECT_EQ(count_of(r.out, "tree/a is up to date on the server\n"), 1) << r.out;
    EXPECT_EQ(count_of(r.out, "Would send tree/sub/b to in/tree/sub/.b.dorv-part\n"
                              "Would rename in/tree/sub/.b.dorv-part to in/tree/sub/b\n"),
              1)
        << r.out;
    EXPECT_EQ(count_of(r.out, "Would send tree/sub/c to in/tree/sub/.c.dorv-part\n"), 1) << r.out;
    EXPECT_EQ(count_of(r.out, "Would delete on the server: in/tree/old\n"), 1) << r.out;
    EXPECT_EQ(count_of(r.out, "Would "), 5) << r.out;
    EXPECT_EQ(count_of(r.out, "Upload "), 0) << r.out;
    // Nothing was sent or deleted: no summary says so.
    EXPECT_EQ(count_of(r.out, " deleted in "), 0) << r.out;
    // No size or time was asked in the directory that is not there.
    EXPECT_EQ(sent({"SIZE", "MDTM"}), (lines{"SIZE a", "MDTM a"})) << describe(r, srv);
}

// --delete only for a directory, and never with -M: what -M removes here
// would be deleted on the server next. Both are usage errors, before any
// connection (no server listens here).
TEST(PruneUsage, RefusedCombinations) {
    std::string dir = make_temp_dir("dorv-prune-usage-");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(make_dirs(dir + "/tree"), 0);
    ASSERT_EQ(write_file(dir + "/f.txt", "f"), 0);
    struct {
        lines args;
        const char *said;
    } cases[] = {
        {{"--delete", "-i", dir + "/f.txt"}, "--delete is for a directory upload"},
        {{"-i", dir + "/f.txt", "--delete", "-n"}, "--delete is for a directory upload"},
        {{"-M", "--delete", "-i", dir + "/tree"}, "--delete cannot go with -M"},
        {{"-i", dir + "/tree", "--move", "--delete"}, "--delete cannot go with -M"},
    };
    for (const auto &c : cases) {
        lines args{"-u", "anna", "-p", "pw", "-h", "127.0.0.1", "-d", "in", "-w", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_result r;
        ASSERT_EQ(run_dorv(args, r), 0);
        EXPECT_EQ(r.exit_code, 2) << describe(r);
        EXPECT_EQ(count_of(r.err, c.said), 1) << describe(r);
        EXPECT_EQ(count_of(r.err, "usage: "), 1) << describe(r);
    }
    remove_tree(dir);
}

// A dry run of a single file names what it would send and sends nothing;
// a server that refuses the login refuses the dry run the same way, with
// the same words and the same status as the real run.
TEST(DryRun, SingleFileAndRefusalsAsARealRun) {
    std::string dir = make_temp_dir("dorv-dry-");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(make_dirs(dir + "/tree"), 0);
    ASSERT_EQ(write_file(dir + "/tree/a", "a"), 0);
    ASSERT_EQ(write_file(dir + "/f.bin", "file"), 0);
    struct {
        const char *name;
        std::string input;
        std::vector<script_rule> rules;
    } cases[] = {
        {"a file", dir + "/f.bin", {}},
        {"a file, login refused",
         dir + "/f.bin",
         {{.cmd = "PASS", .reply = "530 Login incorrect."}}},
        {"a tree, login refused",
         dir + "/tree",
         {{.cmd = "PASS", .reply = "530 Login incorrect."}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run_result runs[2];
        for (int dry = 0; dry < 2; dry++) {
            script_server s;
            s.rules = c.rules;
            ASSERT_EQ(script_start(s), 0) << s.error;
            lines args{"-u",    "anna", "-p", "pw", "-h", "127.0.0.1", "-i",
                       c.input, "-d",   "in", "-w", "0",  "-r",        "1"};
            if (dry) args.push_back("-n");
            ASSERT_EQ(run_dorv(args, runs[dry]), 0);
            script_stop(s);
            ASSERT_FALSE(runs[dry].timed_out) << describe(runs[dry], s);
            if (dry) {
                EXPECT_EQ(sent(s, {"STOR", "APPE", "MKD", "RNFR", "RNTO", "DELE", "RMD", "MFMT"}),
                          lines{})
                    << describe(runs[dry], s);
            }
        }
        EXPECT_EQ(runs[1].exit_code, runs[0].exit_code) << describe(runs[1]);
        EXPECT_EQ(runs[1].err, runs[0].err);
        if (runs[0].exit_code == 0) {
            EXPECT_EQ(runs[1].out, "Would send " + dir + "/f.bin to in/f.bin\n");
        }
    }
    remove_tree(dir);
}

} // namespace
} // namespace dorv::test
