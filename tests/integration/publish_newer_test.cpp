// Only new or changed files (-N), to pyftpdlib (MLSD listings, MFMT) and
// vsftpd (SIZE and MDTM only): a re-run of an unchanged tree stores
// nothing, and a changed file is sent whatever the server's clock says.
#include "ftp/ftp.h"
#include "harness/real_run_test.h"
#include "harness/run.h"
#include "harness/script_server.h"
#include "harness/servers.h"
#include "state/ftpinfo.h"
#include "text/text.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace dorv::test {
namespace {

// Modification times (ns) of every file below the server's root: a file
// the server wrote again has a new one.
std::map<std::string, long long> server_times(const real_server &s,
                                              const std::set<std::string> &l) {
    std::map<std::string, long long> out;
    for (const auto &entry : l) {
        if (entry.rfind("f ", 0) != 0) continue;
        std::string rel = entry.substr(2, entry.rfind(' ') - 2);
        struct stat st;
        if (::stat(server_path(s, rel).c_str(), &st) == 0)
            out[rel] = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    }
    return out;
}

long long mtime_s(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

class NewerOnly : public RealRunTest<server_kind> {
  protected:
    std::map<std::string, std::string> tree{{"tree/a", std::string(100, 'a')},
                                            {"tree/b", std::string(300, 'b')},
                                            {"tree/sub/c", std::string(200, 'c')},
                                            {"tree/sub/d", std::string(400, 'd')}};

    void SetUp() override {
        std::string why;
        if (server_usable(GetParam(), why) == -1) GTEST_SKIP() << why;
        ASSERT_EQ(server_start(srv, GetParam()), 0) << srv.error;
        local = make_temp_dir("dorv-newer-");
        ASSERT_FALSE(local.empty());
        ASSERT_EQ(make_dirs(local + "/tree/sub"), 0);
        for (const auto &[rel, bytes] : tree) {
            ASSERT_EQ(write_file(local + "/" + rel, bytes), 0);
            // An hour old: older than any upload the server writes.
            ASSERT_EQ(set_mtime(local + "/" + rel, -3600), 0);
        }
    }
    void run() {
        run_here({"-D", "-N", "-s", "-u", srv.user, "-p", srv.pass, "-h", "127.0.0.1", "-i", "tree",
                  "-d", "up", "-w", "0", "-r", "1"});
    }
    void expect_server(const std::map<std::string, std::string> &want) {
        for (const auto &[rel, bytes] : want) {
            std::string got;
            EXPECT_EQ(read_file(server_path(srv, "up/" + rel), got), 0) << rel;
            EXPECT_EQ(got, bytes) << rel;
        }
    }
};

TEST_P(NewerOnly, ReRunStoresOnlyWhatChanged) {
    // First run: nothing on the server, everything goes.
    ASSERT_NO_FATAL_FAILURE(run());
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(stored_names(r.out), (std::vector<std::string>{"a", "b", "c", "d"})) << r.out;
    expect_server(tree);
    bool lists = GetParam() == SERVER_PYFTPDLIB;
    if (lists) {
        // The server's copy carries the local file's own time (MFMT).
        EXPECT_EQ(mtime_s(server_path(srv, "up/tree/a")), mtime_s(local + "/tree/a"));
        EXPECT_NE(r.out.find("---->MFMT "), std::string::npos) << r.out;
    }

    // Unchanged: nothing is stored, no server file is written. Where the
    // copies carry the time of their upload (no MFMT), nothing tells the
    // server's zone before a file is stored: the first file whose time
    // would be judged differently in some zone goes again, and its copy
    // tells the zone for the others.
    auto before = server_times(srv, tree_listing(srv.root));
    ASSERT_NO_FATAL_FAILURE(run());
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    std::vector<std::string> first =
        lists ? std::vector<std::string>{} : std::vector<std::string>{stored_names(r.out).at(0)};
    EXPECT_EQ(stored_names(r.out), first) << r.out;
    EXPECT_EQ(count_of(r.out, " is up to date on the server\n"), lists ? 4 : 3) << r.out;
    auto after = server_times(srv, tree_listing(srv.root));
    for (const auto &[rel, t] : before)
        if (lists || rel.substr(rel.rfind('/') + 1) != first.at(0)) {
            EXPECT_EQ(after[rel], t) << rel;
        }
    if (lists) {
        // One listing per directory, and no CWD at all: nothing needed sending.
        EXPECT_EQ(count_of(r.out, "---->MLSD "), 2) << r.out;
        EXPECT_EQ(count_of(r.out, "---->CWD "), 0) << r.out;
        EXPECT_EQ(count_of(r.out, "---->SIZE "), 0) << r.out;
    } else {
        EXPECT_EQ(count_of(r.out, "---->MLSD"), 0) << r.out;
        // One LIST per directory. Its times to the minute decide every copy
        // once the zone is known; before, the first file is asked about
        // (SIZE and MDTM), and the copy stored tells the zone (MDTM).
        EXPECT_EQ(count_of(r.out, "---->LIST "), 2) << r.out;
        EXPECT_EQ(count_of(r.out, "---->MDTM "), 2) << r.out;
    }

    // a: rewritten at its old size, newer; b: grown; e: new; c: the
    // server's copy is newer than the local file and as long: it stays
    // where copies carry the time of their upload, and goes where the
    // server sets times (MFMT): there a copy of any other time than the
    // local file's is not the local file.
    tree["tree/a"] = std::string(100, 'A');
    ASSERT_EQ(write_file(local + "/tree/a", tree["tree/a"]), 0);
    ASSERT_EQ(set_mtime(local + "/tree/a", 60), 0);
    tree["tree/b"] += "grown";
    ASSERT_EQ(write_file(local + "/tree/b", tree["tree/b"]), 0);
    tree["tree/sub/e"] = "new";
    ASSERT_EQ(write_file(local + "/tree/sub/e", tree["tree/sub/e"]), 0);
    std::string theirs(200, 'S');
    ASSERT_EQ(server_put(srv, "up/tree/sub/c", theirs), 0);
    ASSERT_NO_FATAL_FAILURE(run());
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(stored_names(r.out), lists ? (std::vector<std::string>{"a", "b", "c", "e"})
                                         : (std::vector<std::string>{"a", "b", "e"}))
        << r.out;
    if (!lists) tree["tree/sub/c"] = theirs;
    expect_server(tree);
}

// A copy of another size is handled as without -N: a shorter one written
// after the local file changed is resumed.
TEST_P(NewerOnly, ShorterCopyIsResumed) {
    std::string part = tree["tree/b"].substr(0, 120);
    ASSERT_EQ(server_put(srv, "up/tree/b", part), 0);
    ASSERT_NO_FATAL_FAILURE(run());
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_NE(r.out.find("---->REST 120"), std::string::npos) << r.out;
    expect_server(tree);
}

INSTANTIATE_TEST_SUITE_P(Servers, NewerOnly, ::testing::Values(SERVER_PYFTPDLIB, SERVER_VSFTPD),
                         [](const auto &info) { return std::string(server_name(info.param)); });

// A single file, a login per attempt: the same judgement, the listing over
// either data way.
class NewerOnlySingleFile : public ::testing::TestWithParam<bool> {};

TEST_P(NewerOnlySingleFile, SecondRunStoresNothing) {
    real_server srv;
    ASSERT_EQ(server_start(srv, SERVER_PYFTPDLIB), 0) << srv.error;
    local_file f;
    ASSERT_NO_FATAL_FAILURE(make_local_file(f, 5000, "dorv-newer1-", 3));
    ASSERT_EQ(set_mtime(f.path, -3600), 0);
    std::vector<std::string> args{"-D", "-N",   "-u", srv.user, "-p", srv.pass, "-h", "127.0.0.1",
                                  "-i", f.path, "-d", "up",     "-w", "0",      "-r", "1"};
    if (GetParam()) args.push_back("-t");
    run_result r;
    for (int round = 0; round < 2; round++) {
        ASSERT_EQ(run_dorv(args, r), 0);
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        EXPECT_EQ(count_of(r.out, "---->STOR "), round == 0 ? 1 : 0) << r.out;
        std::string got;
        ASSERT_EQ(read_file(server_path(srv, "up/f.bin"), got), 0);
        EXPECT_EQ(got, f.bytes);
    }
    EXPECT_EQ(count_of(r.out, "---->MLSD"), 1) << r.out;
    EXPECT_EQ(count_of(r.out, GetParam() ? "---->PORT" : "---->PASV"), 1) << r.out;
    EXPECT_EQ(count_of(r.out, "f.bin is up to date on the server\n"), 1) << r.out;
    server_stop(srv);
    remove_tree(f.dir);
}

INSTANTIATE_TEST_SUITE_P(Ways, NewerOnlySingleFile, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Active" : "Passive"; });

// FEAT's answer of a server that lists directories with MLSD.
script_rule offers_mlst() {
    return {.cmd = "FEAT",
            .reply = "211-Features:\r\n MLST type*;size*;modify*;\r\n211 End\r\n",
            .raw = true};
}

// One in-process upload of f with -N and short bounds, at most two
// attempts, to the scripted server s (started here, and stopped after);
// its result, and its wall time in ms.
int upload_newer_only(const local_file &f, script_server &s, double &ms) {
    if (script_start(s) != 0) {
        ADD_FAILURE() << s.error;
        return -1;
    }
    record_scripted_upload(f.path, static_cast<int64_t>(f.bytes.size()));
    forget_listings();
    runinfo.newer_only = 1;
    ftpinfo.retries = ftpinfo.retries_left = 2;
    runinfo.reply_timeout_ms = 400;
    runinfo.connect_timeout_ms = 400;
    runinfo.data_stall_timeout_ms = 400;
    auto t0 = std::chrono::steady_clock::now();
    int r = upload_file();
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    script_stop(s);
    return r;
}

// FEAT's answer of a server without MLSD and MFMT (vsftpd's).
script_rule offers_size_and_time() {
    return {.cmd = "FEAT",
            .reply = "211-Features:\r\n MDTM\r\n PASV\r\n SIZE\r\n211 End\r\n",
            .raw = true};
}

// A time as a listing or MDTM tells it, seconds from now, UTC.
std::string told(long from_now, const char *form) {
    time_t t = ::time(nullptr) + from_now;
    tm parts{};
    ::gmtime_r(&t, &parts);
    char out[64];
    std::strftime(out, sizeof out, form, &parts);
    return out;
}

std::string listed_line(int64_t size, long from_now, const char *name) {
    return "-rw-r--r--    1 1000     1000     " + std::to_string(size) + " " +
           told(from_now, "%b %d %H:%M") + " " + name + "\r\n";
}

// Without MLSD the directory's LIST judges the copy where its time, to
// the minute, holds in every zone (nothing has told the server's zone
// yet): a copy 15 h newer stays, one 13 h older goes, and neither costs a
// SIZE or MDTM first. A listing with a line it cannot read, or a copy it
// does not decide, falls back to SIZE and MDTM, in one write.
TEST(NewerOnlyListed, OneListDecidesOrFallsBackToSizeAndTime) {
    constexpr long H = 3600;
    struct {
        const char *why;
        std::string listing;
        bool stays;
        std::vector<std::string> after_feat; // up to STOR, or to QUIT
    } cases[] = {
        {"listed 15 h newer", listed_line(1000, 15 * H, "f.bin"), true, {"PASV", "LIST", "QUIT"}},
        {"listed 13 h older",
         listed_line(1000, -13 * H - 120, "f.bin"),
         false,
         {"PASV", "LIST", "SIZE f.bin", "PASV", "STOR f.bin"}},
        {"listed with another size",
         listed_line(999, 15 * H, "f.bin"),
         false,
         {"PASV", "LIST", "SIZE f.bin", "PASV", "STOR f.bin"}},
        {"not listed",
         listed_line(1000, 15 * H, "other.bin"),
         false,
         {"PASV", "LIST", "SIZE f.bin", "PASV", "STOR f.bin"}},
        {"a line not understood",
         "garbage\r\n" + listed_line(1000, 15 * H, "f.bin"),
         true,
         {"PASV", "LIST", "SIZE f.bin", "MDTM f.bin", "QUIT"}},
        {"listed an hour newer: its zone may be 14 h ahead",
         listed_line(1000, H, "f.bin"),
         true,
         {"PASV", "LIST", "SIZE f.bin", "MDTM f.bin", "QUIT"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        local_file f;
        ASSERT_NO_FATAL_FAILURE(make_local_file(f, 1000, "dorv-listed-", 7));
        script_server s;
        s.rules = {
            offers_size_and_time(),
            {.cmd = "LIST", .reply = "150 Here comes the directory listing.", .listing = c.listing},
            {.cmd = "SIZE", .reply = "213 1000"},
            {.cmd = "MDTM", .reply = "213 " + told(15 * H, "%Y%m%d%H%M%S")},
        };
        double ms = 0;
        EXPECT_EQ(upload_newer_only(f, s, ms), 0);
        EXPECT_EQ(ftpinfo.done, 1);
        ASSERT_EQ(s.conns.size(), 1u) << script_dialog(s);
        const auto &lines = s.conns[0].lines;
        auto feat = std::find(lines.begin(), lines.end(), "FEAT");
        ASSERT_NE(feat, lines.end()) << script_dialog(s);
        auto end = std::find(feat, lines.end(), c.stays ? "QUIT" : "STOR f.bin");
        ASSERT_NE(end, lines.end()) << script_dialog(s);
        EXPECT_EQ(std::vector<std::string>(feat + 1, end + 1), c.after_feat) << script_dialog(s);
        EXPECT_EQ(s.uploads.size(), c.stays ? 0u : 1u) << script_dialog(s);
        if (!c.stays && s.uploads.size() == 1) {
            EXPECT_EQ(s.uploads[0].bytes, f.bytes);
        }
        remove_tree(f.dir);
    }
}

// A server that loses a listing asked together with its PASV: the attempt
// ends within the reply bound, and from then on the listing waits for
// PASV's reply; the next attempt gets through.
TEST(NewerOnlyGrouped, LostListingIsAskedAloneNextTime) {
    local_file f;
    ASSERT_NO_FATAL_FAILURE(make_local_file(f, 1000, "dorv-newerl-", 4));
    script_server s;
    s.rules = {
        offers_mlst(),
        {.cmd = "MLSD", .conn = 1, .action = REPLY_SILENT},
        {.cmd = "MLSD", .conn = 2, .reply = "550 No such directory"},
    };
    double ms = 0;
    EXPECT_EQ(upload_newer_only(f, s, ms), 0);
    EXPECT_EQ(ftpinfo.done, 1);
    EXPECT_EQ(ftpinfo.session.one_at_a_time, 1);
    EXPECT_LT(ms, 3000) << script_dialog(s);
    ASSERT_EQ(s.conns.size(), 2u) << script_dialog(s);
    ASSERT_EQ(s.uploads.size(), 1u) << script_dialog(s);
    EXPECT_EQ(s.uploads[0].bytes, f.bytes);
    remove_tree(f.dir);
}

// A listing refused for itself (the directory is not there yet) is not
// asked again the other data way: that way would be refused the same, and
// a server that connected to the client for it would keep that connection
// for the upload's own transfer.
TEST(NewerOnlyGrouped, RefusedListingTriesNoOtherWay) {
    local_file f;
    ASSERT_NO_FATAL_FAILURE(make_local_file(f, 1000, "dorv-newerr-", 6));
    script_server s;
    s.rules = {
        offers_mlst(),
        {.cmd = "MLSD", .reply = "501 No such directory."},
    };
    double ms = 0;
    EXPECT_EQ(upload_newer_only(f, s, ms), 0);
    EXPECT_EQ(ftpinfo.done, 1);
    ASSERT_EQ(s.conns.size(), 1u) << script_dialog(s);
    const auto &lines = s.conns[0].lines;
    auto starting = [&](const char *cmd) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string &l) { return l.rfind(cmd, 0) == 0; });
    };
    EXPECT_EQ(starting("MLSD"), 1) << script_dialog(s);
    EXPECT_EQ(starting("PORT"), 0) << script_dialog(s);
    ASSERT_EQ(s.uploads.size(), 1u) << script_dialog(s);
    EXPECT_EQ(s.uploads[0].bytes, f.bytes);
    remove_tree(f.dir);
}

// The same for SIZE and MDTM, asked together where no listing is offered:
// after a lost MDTM, SIZE goes alone, and MDTM only for a copy as long.
TEST(NewerOnlyGrouped, LostTimeIsAskedAloneNextTime) {
    local_file f;
    ASSERT_NO_FATAL_FAILURE(make_local_file(f, 1000, "dorv-newert-", 5));
    script_server s;
    s.rules = {{.cmd = "MDTM", .conn = 1, .action = REPLY_SILENT}};
    double ms = 0;
    EXPECT_EQ(upload_newer_only(f, s, ms), 0);
    EXPECT_EQ(ftpinfo.done, 1);
    EXPECT_EQ(ftpinfo.session.one_at_a_time, 1);
    EXPECT_LT(ms, 3000) << script_dialog(s);
    ASSERT_EQ(s.conns.size(), 2u) << script_dialog(s);
    const auto &first = s.conns[0].lines;
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(std::count(first.begin(), first.end(), "MDTM f.bin"), 1) << script_dialog(s);
    // No copy on the server: SIZE alone tells, no MDTM is asked before
    // the upload; after it, the copy's time tells the server's zone.
    const auto &second = s.conns[1].lines;
    auto stor = std::find(second.begin(), second.end(), "STOR f.bin");
    EXPECT_EQ(std::count(second.begin(), stor, "MDTM f.bin"), 0) << script_dialog(s);
    EXPECT_EQ(std::count(stor, second.end(), "MDTM f.bin"), 1) << script_dialog(s);
    ASSERT_EQ(s.uploads.size(), 1u) << script_dialog(s);
    EXPECT_EQ(s.uploads[0].bytes, f.bytes);
    remove_tree(f.dir);
}

} // namespace
} // namespace dorv::test

namespace dorv::test {
namespace {

// Where the server sets times (MFMT), each upload gave its copy the local
// file's own time: a local file put back to an older version, of the same
// size and an older time, is sent, and so is one set forward; an untouched
// one stays.
class NewerOnlyTimeSet : public ::testing::TestWithParam<server_kind> {};

TEST_P(NewerOnlyTimeSet, AnyOtherTimeThanTheLocalFilesIsSent) {
    std::string why;
    if (server_usable(GetParam(), why) == -1) GTEST_SKIP() << why;
    real_server srv;
    ASSERT_EQ(server_start(srv, GetParam()), 0) << srv.error;
    std::string local = make_temp_dir("dorv-newer-set-");
    ASSERT_FALSE(local.empty());
    ASSERT_EQ(make_dirs(local + "/tree"), 0);
    std::string v1 = random_bytes(500, 21), v2 = random_bytes(500, 22), k = random_bytes(300, 23);
    ASSERT_EQ(write_file(local + "/tree/f", v2), 0);
    ASSERT_EQ(set_mtime(local + "/tree/f", -3600), 0);
    ASSERT_EQ(write_file(local + "/tree/k", k), 0);
    ASSERT_EQ(set_mtime(local + "/tree/k", -3600), 0);
    run_result r;
    auto run = [&] {
        run_options o;
        o.cwd = local;
        ASSERT_EQ(run_dorv({"-D", "-N", "-s", "-u", srv.user, "-p", srv.pass, "-h", "127.0.0.1",
                            "-i", "tree", "-d", "up", "-w", "0", "-r", "1"},
                           r, o),
                  0);
        EXPECT_EQ(r.exit_code, 0) << describe(r);
    };
    ASSERT_NO_FATAL_FAILURE(run());
    ASSERT_NE(r.out.find("---->MFMT "), std::string::npos) << r.out;
    struct {
        const char *what;
        const std::string &bytes;
        long mtime;
    } steps[] = {
        {"put back to an older version", v1, -7200},
        {"set forward, the bytes of the newer", v2, 60},
    };
    for (const auto &s : steps) {
        ASSERT_EQ(write_file(local + "/tree/f", s.bytes), 0);
        ASSERT_EQ(set_mtime(local + "/tree/f", s.mtime), 0);
        ASSERT_NO_FATAL_FAILURE(run());
        EXPECT_EQ(count_of(r.out, "---->STOR f\r\n"), 1) << s.what << r.out;
        EXPECT_EQ(count_of(r.out, "---->STOR k\r\n"), 0) << s.what << r.out;
        std::string got;
        ASSERT_EQ(read_file(server_path(srv, "up/tree/f"), got), 0);
        EXPECT_TRUE(got == s.bytes) << s.what;
        ASSERT_EQ(read_file(server_path(srv, "up/tree/k"), got), 0);
        EXPECT_TRUE(got == k) << s.what;
    }
    server_stop(srv);
    remove_tree(local);
}

INSTANTIATE_TEST_SUITE_P(Servers, NewerOnlyTimeSet,
                         ::testing::Values(SERVER_PYFTPDLIB, SERVER_PROFTPD, SERVER_PUREFTPD),
                         [](const auto &info) { return std::string(server_name(info.param)); });

} // namespace
} // namespace dorv::test
