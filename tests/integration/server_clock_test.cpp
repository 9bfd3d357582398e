// Servers set to local time: vsftpd with use_localtime=YES tells MDTM in
// the zone of its process. A restart must never splice an old copy with a
// new file, and -N must neither leave a changed file unsent nor send an
// unchanged tree again every night, east or west of UTC.
#include "harness/real_run_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace dorv::test {
namespace {

struct zone {
    const char *tz;
    const char *words; // how dorv says the offset; "" for UTC
};

void PrintTo(const zone &z, std::ostream *os) {
    *os << z.tz;
}

const zone ZONES[] = {
    {"Asia/Tokyo", "9 h ahead of"},
    {"America/New_York", "5 h behind"},
    {"Asia/Kolkata", "5 h 30 min ahead of"},
    {"UTC", ""},
};

std::string notice(const zone &z) {
    return std::string("The server's file times run ") + z.words + " UTC: corrected\n";
}

class LocalTimeServer : public RealRunTest<zone> {
  protected:
    void SetUp() override {
        std::string why;
        if (server_usable(SERVER_VSFTPD, why) == -1) GTEST_SKIP() << why;
        server_options o;
        o.extra_config = "use_localtime=YES\n";
        o.tz = GetParam().tz;
        ASSERT_EQ(server_start(srv, SERVER_VSFTPD, o), 0) << srv.error;
        local = make_temp_dir("dorv-clock-");
        ASSERT_FALSE(local.empty());
    }
    void run(std::vector<std::string> extra, const std::string &input) {
        std::vector<std::string> args{"-D", "-u", srv.user, "-p", srv.pass, "-h", "127.0.0.1",
                                      "-d", "up", "-w",     "0",  "-r",     "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("-i");
        args.push_back(input);
        ASSERT_NO_FATAL_FAILURE(run_here(args));
    }
    std::string on_server(const std::string &rel) {
        std::string got;
        EXPECT_EQ(read_file(server_path(srv, rel), got), 0) << rel;
        return got;
    }
};

// The server holds a 5000-byte copy written an hour ago; the local file
// has since been made anew with 10000 other bytes: the copy is not its
// beginning and must be replaced whole, whatever the zone makes its time
// look like. A copy that is the beginning of the local file, written after
// it changed, is still resumed.
TEST_P(LocalTimeServer, RestartNeverSplicesAnOldCopy) {
    std::string fresh = random_bytes(10000, 2);
    ASSERT_EQ(write_file(local + "/b.bin", fresh), 0);
    ASSERT_EQ(server_put(srv, "up/b.bin", random_bytes(5000, 1)), 0);
    ASSERT_EQ(set_mtime(server_path(srv, "up/b.bin"), -3600), 0);
    ASSERT_NO_FATAL_FAILURE(run({}, "b.bin"));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(count_of(r.out, "---->REST 5000"), 0) << r.out;
    EXPECT_EQ(count_of(r.out, "---->STOR b.bin"), 1) << r.out;
    EXPECT_TRUE(on_server("up/b.bin") == fresh);

    ASSERT_EQ(set_mtime(local + "/b.bin", -3600), 0);
    ASSERT_EQ(server_put(srv, "up/b.bin", fresh.substr(0, 5000)), 0);
    ASSERT_NO_FATAL_FAILURE(run({}, "b.bin"));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(count_of(r.out, "---->REST 5000"), 1) << r.out;
    EXPECT_EQ(count_of(r.out, "---->STOR b.bin"), 1) << r.out;
    EXPECT_TRUE(on_server("up/b.bin") == fresh);
}

// A tree over -N, run again and again: the first file stored tells the
// server's zone (said once), and every judgement after it is corrected.
// Nothing can tell the zone before, so the first file of a run goes again.
TEST_P(LocalTimeServer, NewerOnlyJudgesByTheServersZone) {
    std::map<std::string, std::string> tree{{"tree/a", random_bytes(100, 3)},
                                            {"tree/b", random_bytes(300, 4)},
                                            {"tree/sub/c", random_bytes(200, 5)},
                                            {"tree/sub/d", random_bytes(400, 6)}};
    ASSERT_EQ(make_dirs(local + "/tree/sub"), 0);
    for (const auto &[rel, bytes] : tree) {
        ASSERT_EQ(write_file(local + "/" + rel, bytes), 0);
        ASSERT_EQ(set_mtime(local + "/" + rel, -3600), 0);
    }
    auto expect_tree = [&](const char *label) {
        for (const auto &[rel, bytes] : tree)
            EXPECT_TRUE(on_server("up/" + rel) == bytes) << label << ": " << rel;
    };
    const zone &z = GetParam();
    int said = z.words[0] ? 1 : 0;
    for (const char *mode : {"-s", "-j3"}) {
        std::string label = mode;
        ASSERT_NO_FATAL_FAILURE(run({"-N", mode}, "tree"));
        EXPECT_EQ(r.exit_code, 0) << label << describe(r);
        EXPECT_EQ(count_of(r.out, notice(z)), said) << label << r.out;
        expect_tree(label.c_str());

        // Unchanged: what the zone would make look older or newer stays.
        ASSERT_NO_FATAL_FAILURE(run({"-N", mode}, "tree"));
        EXPECT_EQ(r.exit_code, 0) << label << describe(r);
        size_t sessions = label == "-j3" ? 3 : 1;
        EXPECT_GE(stored_names(r.out).size(), 1u) << label << r.out;
        EXPECT_LE(stored_names(r.out).size(), sessions) << label << r.out;
        EXPECT_EQ(count_of(r.out, notice(z)), said) << label << r.out;
        expect_tree(label.c_str());

        // A change of the same size after the last upload goes.
        tree["tree/sub/d"] = random_bytes(400, label == "-s" ? 7 : 8);
        ASSERT_EQ(write_file(local + "/tree/sub/d", tree["tree/sub/d"]), 0);
        ASSERT_EQ(set_mtime(local + "/tree/sub/d", 60), 0);
        ASSERT_NO_FATAL_FAILURE(run({"-N", mode}, "tree"));
        EXPECT_EQ(r.exit_code, 0) << label << describe(r);
        std::vector<std::string> sent = stored_names(r.out);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "d"), 1) << label << r.out;
        EXPECT_LE(sent.size(), sessions + 1) << label << r.out;
        expect_tree(label.c_str());
        ASSERT_EQ(set_mtime(local + "/tree/sub/d", -3600), 0);
    }
}

// -N on servers without MLSD judges a directory's copies from one LIST,
// whose times are to the minute, in the server's zone (vsftpd), or in the
// zone of its process while MDTM tells UTC (inetutils ftpd). An unchanged
// re-run asks about a copy only where its listed minute cannot decide; a
// copy of the same size older than the local file is replaced, also one
// written within the local file's own minute, which only MDTM can tell.
struct listing_server {
    server_kind kind;
    const char *tz;
    const char *extra_config;
    const char *name;
};

void PrintTo(const listing_server &l, std::ostream *os) {
    *os << l.name;
}

const listing_server LISTING_SERVERS[] = {
    {SERVER_VSFTPD, "UTC", "", "vsftpd_UTC"},
    {SERVER_VSFTPD, "Asia/Tokyo", "use_localtime=YES\n", "vsftpd_Tokyo"},
    {SERVER_VSFTPD, "America/New_York", "use_localtime=YES\n", "vsftpd_New_York"},
    {SERVER_INETUTILS, "Asia/Tokyo", "", "inetutils_Tokyo"},
};

// Sets a path's time to whole seconds since 1970.
int set_time_at(const std::string &path, long long secs) {
    timespec t[2];
    t[0].tv_sec = static_cast<time_t>(secs);
    t[0].tv_nsec = 0;
    t[1] = t[0];
    return ::utimensat(AT_FDCWD, path.c_str(), t, 0);
}

class ListingJudge : public RealRunTest<listing_server> {
  protected:
    void SetUp() override {
        std::string why;
        if (server_usable(GetParam().kind, why) == -1) GTEST_SKIP() << why;
        server_options o;
        o.extra_config = GetParam().extra_config;
        o.tz = GetParam().tz;
        ASSERT_EQ(server_start(srv, GetParam().kind, o), 0) << srv.error;
        local = make_temp_dir("dorv-listed-");
        ASSERT_FALSE(local.empty());
    }
    void run() {
        run_here({"-D", "-N", "-s", "-u", srv.user, "-p", srv.pass, "-h", "127.0.0.1", "-d", "up",
                  "-w", "0", "-r", "1", "-i", "tree"});
    }
};

TEST_P(ListingJudge, AskedOnlyWhereTheListedMinuteCannotDecide) {
    std::map<std::string, std::string> tree;
    for (int i = 0; i < 6; i++) {
        tree["tree/f" + std::to_string(i)] = random_bytes(100 + i, 20 + i);
        tree["tree/sub/g" + std::to_string(i)] = random_bytes(200 + i, 30 + i);
    }
    ASSERT_EQ(make_dirs(local + "/tree/sub"), 0);
    for (const auto &[rel, bytes] : tree) {
        ASSERT_EQ(write_file(local + "/" + rel, bytes), 0);
        ASSERT_EQ(set_mtime(local + "/" + rel, -3600), 0);
    }
    auto expect_tree = [&](const char *label) {
        for (const auto &[rel, bytes] : tree) {
            std::string got;
            EXPECT_EQ(read_file(server_path(srv, "up/" + rel), got), 0) << label << rel;
            EXPECT_TRUE(got == bytes) << label << ": " << rel;
        }
    };
    ASSERT_NO_FATAL_FAILURE(run());
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    expect_tree("first run");

    // Unchanged, the copies written an hour after the local files: one
    // listing a directory; the first file is asked about and stored, as
    // nothing tells the zone before, and no other.
    ASSERT_NO_FATAL_FAILURE(run());
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(count_of(r.out, "---->LIST "), 2) << r.out;
    EXPECT_LE(stored_names(r.out).size(), 1u) << r.out;
    EXPECT_LE(count_of(r.out, "---->MDTM "), 2) << r.out;
    EXPECT_GE(count_of(r.out, " is up to date on the server\n"), tree.size() - 1) << r.out;
    expect_tree("unchanged");

    // Rewritten at their sizes: f1's copy a minute older than the local
    // file, g2's older by 20 s within the same minute; g3's copy 20 s newer
    // in that minute stays. Only MDTM tells the last two apart.
    long long minute = (static_cast<long long>(::time(nullptr)) - 7200) / 60 * 60;
    tree["tree/f1"] = random_bytes(101, 41);
    tree["tree/sub/g2"] = random_bytes(202, 42);
    for (const char *rel : {"tree/f1", "tree/sub/g2"})
        ASSERT_EQ(write_file(local + "/" + std::string(rel), tree[rel]), 0);
    ASSERT_EQ(set_time_at(local + "/tree/f1", minute + 30), 0);
    ASSERT_EQ(set_time_at(server_path(srv, "up/tree/f1"), minute - 40), 0);
    ASSERT_EQ(set_time_at(local + "/tree/sub/g2", minute + 40), 0);
    ASSERT_EQ(set_time_at(server_path(srv, "up/tree/sub/g2"), minute + 20), 0);
    ASSERT_EQ(set_time_at(local + "/tree/sub/g3", minute + 10), 0);
    ASSERT_EQ(set_time_at(server_path(srv, "up/tree/sub/g3"), minute + 30), 0);
    ASSERT_NO_FATAL_FAILURE(run());
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    std::vector<std::string> sent = stored_names(r.out);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "f1"), 1) << r.out;
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "g2"), 1) << r.out;
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "g3"), 0) << r.out;
    EXPECT_LE(sent.size(), 3u) << r.out;
    expect_tree("changed");
}

// Copies that carry the local files' own times to the second (made by
// other means than FTP): no listed minute decides them, only MDTM. Once
// listings have left that many copies undecided and decided none, the run
// lists no more directories and asks file by file; nothing is sent again
// but the one copy that tells the zone.
TEST_P(ListingJudge, ListsNoMoreWhereListingsDecideNothing) {
    std::map<std::string, std::string> tree;
    for (const char *dir : {"tree/", "tree/a/", "tree/b/", "tree/c/", "tree/d/", "tree/e/"})
        for (int i = 0; i < 5; i++)
            tree[std::string(dir) + "f" + std::to_string(i)] = random_bytes(100 + i, 50 + i);
    for (const char *dir : {"/tree/a", "/tree/b", "/tree/c", "/tree/d", "/tree/e"})
        ASSERT_EQ(make_dirs(local + dir), 0);
    // On a whole minute plus 37 s: a time on the minute itself is decided by
    // its listed minute, which this case must not let happen.
    long long past = (static_cast<long long>(::time(nullptr)) - 3600) / 60 * 60;
    for (const auto &[rel, bytes] : tree) {
        ASSERT_EQ(write_file(local + "/" + rel, bytes), 0);
        ASSERT_EQ(set_time_at(local + "/" + rel, past + 37), 0);
    }
    ASSERT_NO_FATAL_FAILURE(run());
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    for (const auto &[rel, bytes] : tree)
        ASSERT_EQ(set_time_at(server_path(srv, "up/" + rel), past + 37), 0);
    ASSERT_NO_FATAL_FAILURE(run());
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    // The first listing leaves four copies undecided after the first one
    // (the zone unknown), a second one five more, or the top's (whose files
    // the walk takes between its directories') fewer: then no more of the
    // six directories are listed.
    EXPECT_GE(count_of(r.out, "---->LIST "), 2) << r.out;
    EXPECT_LE(count_of(r.out, "---->LIST "), 3) << r.out;
    EXPECT_LE(stored_names(r.out).size(), 1u) << r.out;
    EXPECT_GE(count_of(r.out, " is up to date on the server\n"), tree.size() - 1) << r.out;
    for (const auto &[rel, bytes] : tree) {
        std::string got;
        EXPECT_EQ(read_file(server_path(srv, "up/" + rel), got), 0) << rel;
        EXPECT_TRUE(got == bytes) << rel;
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, ListingJudge, ::testing::ValuesIn(LISTING_SERVERS),
                         [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Zones, LocalTimeServer, ::testing::ValuesIn(ZONES), [](const auto &info) {
    std::string n = info.param.tz;
    std::replace(n.begin(), n.end(), '/', '_');
    return n;
});

} // namespace
} // namespace dorv::test
