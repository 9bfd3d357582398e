// --delete and -n against real servers: pyftpdlib, proftpd and pure-ftpd
// list with MLSD, vsftpd and inetutils ftpd with LIST. A tree with files
// removed, renamed and left out here ends up on the server as it is here,
// what lies outside the tree stays, a failed upload or a refused deletion
// ends the run with status 1, and a dry run changes nothing on the server.
#include "harness/real_run_test.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace dorv::test {

void PrintTo(server_kind kind, std::ostream *os);

namespace {

using lines = std::vector<std::string>;

// Every entry below root with its modification time in nanoseconds.
std::map<std::string, long long> times_below(const real_server &s) {
    std::map<std::string, long long> out;
    for (const std::string &entry : tree_listing(s.root)) {
        std::string rel = entry.substr(2);
        if (entry[0] == 'f') rel = rel.substr(0, rel.rfind(' '));
        struct stat st {};
        if (::lstat(server_path(s, rel).c_str(), &st) == 0)
            out[entry] = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    }
    return out;
}

// The lines of text that begin with lead, in order.
lines lines_with(const std::string &text, const std::string &lead) {
    lines out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (line.compare(0, lead.size(), lead) == 0) out.push_back(line.substr(lead.size()));
        at = end + 1;
    }
    return out;
}

class PruneReal : public RealRunTest<server_kind> {
  protected:
    void SetUp() override {
        std::string why;
        if (server_usable(GetParam(), why) == -1) GTEST_SKIP() << why;
        ASSERT_EQ(server_start(srv, GetParam()), 0) << srv.error;
        local = make_temp_dir("dorv-prune-real-");
        ASSERT_FALSE(local.empty());
        for (const auto &[rel, bytes] : std::map<std::string, std::string>{
                 {"a.txt", "top"},
                 {"old.txt", "removed here"},
                 {".hidden", "removed here too"},
                 {"sub/b.txt", "renamed here"},
                 {"sub/deep/c.txt", "stays"},
                 {"gone/g.txt", "its directory goes"},
                 {"gone/inner/i.txt", "deeper"},
                 {"with space/s p.txt", "a name with blanks"},
             }) {
            ASSERT_NO_FATAL_FAILURE(put_local_file("tree/" + rel, bytes));
            std::string p = local + "/tree/" + rel;
            // Last changed 15 h before the first upload: where a copy
            // carries the time of its upload it is up to date in whatever
            // zone the server tells times, with no file stored to learn it
            // (a dry run stores none).
            ASSERT_EQ(set_mtime(p, -15 * 3600), 0);
        }
    }
    void run(const lines &extra) {
        lines args{"-u",   srv.user, "-p", srv.pass, "-h", "127.0.0.1", "-i",
                   "tree", "-d",     "up", "-w",     "0",  "-r",        "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_NO_FATAL_FAILURE(run_here(args));
    }
    // The first upload, then the changes here: removed, renamed, a whole
    // directory gone, and names on the server that -x leaves out.
    void upload_then_change() {
        // With -N: where the server sets times (MFMT) each copy then carries
        // its local file's, which the runs after look for.
        ASSERT_NO_FATAL_FAILURE(run({"-s", "-N"}));
        ASSERT_EQ(r.exit_code, 0) << describe(r);
        std::string t = local + "/tree/";
        ASSERT_EQ(::unlink((t + "old.txt").c_str()), 0);
        ASSERT_EQ(::unlink((t + ".hidden").c_str()), 0);
        ASSERT_EQ(::rename((t + "sub/b.txt").c_str(), (t + "sub/b2.txt").c_str()), 0);
        remove_tree(t + "gone");
        ASSERT_EQ(::unlink((t + "with space/s p.txt").c_str()), 0);
        ASSERT_EQ(server_put(srv, "up/tree/x.tmp", "left out"), 0);
        ASSERT_EQ(server_put(srv, "up/tree/cache/c.bin", "left out, a directory"), 0);
        ASSERT_EQ(server_put(srv, "up/beside.txt", "beside the tree, in the target"), 0);
    }
};

TEST_P(PruneReal, RemovedRenamedAndLeftOut) {
    ASSERT_NO_FATAL_FAILURE(upload_then_change());
    for (const char *mode : {"-s", "-j"}) {
        SCOPED_TRACE(mode);
        lines extra{"--delete", "-N", "-T", "-x", "*.tmp", "-x", "cache"};
        if (std::string(mode) == "-j")
            extra.insert(extra.end(), {"-j", "3"});
        else
            extra.push_back("-s");
        ASSERT_NO_FATAL_FAILURE(run(extra));
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        std::map<std::string, std::string> want{
            {"up/tree/a.txt", "top"},
            {"up/tree/sub/b2.txt", "renamed here"},
            {"up/tree/sub/deep/c.txt", "stays"},
            {"up/tree/x.tmp", "left out"},
            {"up/tree/cache/c.bin", "left out, a directory"},
            {"up/beside.txt", "beside the tree, in the target"},
        };
        EXPECT_EQ(files_below(srv.root), want);
        std::set<std::string> dirs;
        for (const std::string &e : tree_listing(srv.root))
            if (e[0] == 'd') dirs.insert(e);
        // The emptied local directory "with space" is still here: it stays.
        EXPECT_EQ(dirs,
                  (std::set<std::string>{"d up", "d up/tree", "d up/tree/cache", "d up/tree/sub",
                                         "d up/tree/sub/deep", "d up/tree/with space"}));
        if (std::string(mode) == "-s") {
            lines want_deleted{"up/tree/old.txt",
                               "up/tree/sub/b.txt",
                               "up/tree/gone/g.txt",
                               "up/tree/gone/inner/i.txt",
                               "up/tree/gone/inner/",
                               "up/tree/gone/",
                               "up/tree/with space/s p.txt",
                               "up/tree/.hidden"};
            lines got = lines_with(r.out, "Deleted on the server: ");
            EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
                      std::set<std::string>(want_deleted.begin(), want_deleted.end()))
                << r.out;
            EXPECT_EQ(got.size(), want_deleted.size()) << r.out;
        } else {
            // Nothing was left to delete.
            EXPECT_EQ(count_of(r.out, "Deleted on the server: "), 0) << r.out;
        }
    }
}

// A file that does not arrive (the server has a directory by its name)
// stops every deletion.
TEST_P(PruneReal, FailedUploadStopsAllDeletions) {
    ASSERT_NO_FATAL_FAILURE(upload_then_change());
    ASSERT_EQ(write_file(local + "/tree/sub/blocked", "cannot go"), 0);
    ASSERT_EQ(server_put(srv, "up/tree/sub/blocked/in", "a directory where a file should go"), 0);
    auto before = tree_listing(srv.root);
    ASSERT_NO_FATAL_FAILURE(run({"-s", "--delete"}));
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(count_of(r.err, "Not deleting on the server: 1 error in this run\n"), 1) << r.err;
    EXPECT_EQ(count_of(r.out, "Deleted on the server"), 0) << r.out;
    // Only what was sent changed: every extra is still there.
    auto after = tree_listing(srv.root);
    for (const std::string &e : before)
        EXPECT_EQ(after.count(e), 1u) << e;
}

// A deletion the server refuses (a directory its login may not write) is
// shown with its reply, the rest goes, and the run ends with status 1.
TEST_P(PruneReal, RefusedDeletion) {
    if (GetParam() == SERVER_PYFTPDLIB) GTEST_SKIP() << "pyftpdlib runs as the tests' user";
    ASSERT_NO_FATAL_FAILURE(upload_then_change());
    ASSERT_EQ(server_put(srv, "up/tree/ro/f", "in a directory that cannot be written"), 0);
    ASSERT_EQ(::chown(server_path(srv, "up/tree/ro").c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(server_path(srv, "up/tree/ro").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(run({"-s", "--delete"}));
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(count_of(r.err, "Cannot delete on the server: up/tree/ro/f (5"), 1) << r.err;
    EXPECT_EQ(count_of(r.out, "Deleted on the server: up/tree/old.txt\n"), 1) << r.out;
    EXPECT_EQ(count_of(r.out, "Deleted on the server: up/tree/ro/"), 0) << r.out;
    std::string got;
    EXPECT_EQ(read_file(server_path(srv, "up/tree/ro/f"), got), 0);
    EXPECT_EQ(read_file(server_path(srv, "up/tree/old.txt"), got), -1);
}

// A link on the server to a directory outside the tree is not followed,
// whatever its listing calls it, nor is a link to a file inside it used
// to reach the file: both stay, and so does everything they lead to.
TEST_P(PruneReal, LinksLeadNowhere) {
    ASSERT_NO_FATAL_FAILURE(upload_then_change());
    ASSERT_EQ(server_put(srv, "outside/keep.txt", "outside the tree"), 0);
    ASSERT_EQ(server_put(srv, "up/tree/sub/deep/ours.txt", "reached through a link"), 0);
    ASSERT_EQ(::symlink("../../outside", server_path(srv, "up/tree/linked").c_str()), 0);
    ASSERT_EQ(::symlink("deep", server_path(srv, "up/tree/sub/alias").c_str()), 0);
    ASSERT_EQ(::symlink("../a.txt", server_path(srv, "up/tree/sub/file-link").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(run({"-s", "--delete", "-x", "*.tmp", "-x", "cache", "-D"}));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    std::string got;
    EXPECT_EQ(read_file(server_path(srv, "outside/keep.txt"), got), 0) << r.out;
    EXPECT_EQ(read_file(server_path(srv, "up/tree/a.txt"), got), 0) << r.out;
    EXPECT_EQ(got, "top");
    // Deleted by its own path, once, not through the link.
    EXPECT_EQ(count_of(r.out, "Deleted on the server: up/tree/sub/deep/ours.txt\n"), 1) << r.out;
    EXPECT_EQ(count_of(r.out, "Deleted on the server: up/tree/sub/alias"), 0) << r.out;
    EXPECT_EQ(count_of(r.out, "Deleted on the server: up/tree/linked"), 0) << r.out;
}

// A dry run leaves the server's tree and every time in it as they were,
// and names what the real run then does.
TEST_P(PruneReal, DryRunChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(upload_then_change());
    ASSERT_EQ(write_file(local + "/tree/new.txt", "new"), 0);
    ASSERT_EQ(make_dirs(local + "/tree/fresh"), 0);
    ASSERT_EQ(write_file(local + "/tree/fresh/f.txt", "in a new directory"), 0);
    ASSERT_EQ(set_mtime(local + "/tree/a.txt", 60), 0);
    auto before = times_below(srv);
    lines common{"--delete", "-N", "-T", "-x", "*.tmp", "-x", "cache"};
    lines dry = common;
    dry.insert(dry.end(), {"-n", "-j", "4"});
    ASSERT_NO_FATAL_FAILURE(run(dry));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(times_below(srv), before);
    lines would_send = lines_with(r.out, "Would send ");
    lines would_delete = lines_with(r.out, "Would delete on the server: ");
    EXPECT_EQ(std::set<std::string>(would_send.begin(), would_send.end()),
              (std::set<std::string>{"tree/a.txt to up/tree/.a.txt.dorv-part",
                                     "tree/new.txt to up/tree/.new.txt.dorv-part",
                                     "tree/sub/b2.txt to up/tree/sub/.b2.txt.dorv-part",
                                     "tree/fresh/f.txt to up/tree/fresh/.f.txt.dorv-part"}))
        << r.out;
    EXPECT_EQ(count_of(r.out, "Would rename "), 4) << r.out;
    EXPECT_EQ(count_of(r.out, "Upload "), 0) << r.out;

    lines real = common;
    real.push_back("-s");
    ASSERT_NO_FATAL_FAILURE(run(real));
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    lines deleted = lines_with(r.out, "Deleted on the server: ");
    EXPECT_EQ(deleted, would_delete) << r.out;
    EXPECT_FALSE(deleted.empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, PruneReal,
                         ::testing::Values(SERVER_PYFTPDLIB, SERVER_VSFTPD, SERVER_INETUTILS,
                                           SERVER_PROFTPD, SERVER_PUREFTPD),
                         [](const auto &info) { return std::string(server_name(info.param)); });

} // namespace
} // namespace dorv::test
