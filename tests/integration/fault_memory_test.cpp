// Heap use of the directory code: a listing of a few hundred names and the
// walk of a nested tree uploaded to a real server, in this process, so that
// LeakSanitizer (sanitized build) or valgrind (.ci/fault.sh runs these
// cases in a plain build under memcheck) sees every block the listings
// allocate and free.
#include "dir/dir.h"
#include "ftp/ftp.h"
#include "harness/servers.h"
#include "state/ftpinfo.h"
#include "text/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace dorv::test {
namespace {

TEST(FaultMemory, ListingOfThreeHundredEntries) {
    std::string dir = make_temp_dir("dorv-list-");
    ASSERT_FALSE(dir.empty());
    std::set<std::string> want{".", ".."};
    for (int i = 0; i < 300; i++) {
        // Names of every length up to 200, so the copies are of all sizes.
        std::string name = "n" + std::to_string(i) + std::string(static_cast<size_t>(i % 200), 'x');
        ASSERT_EQ(write_file(dir + "/" + name, name), 0);
        want.insert(name);
    }
    // Two snapshots open at once, read in turns, then closed out of order.
    dir_handle *a = dir_open(dir.c_str());
    dir_handle *b = dir_open(dir.c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::set<std::string> got_a, got_b;
    for (;;) {
        dir_entry *ea = dir_read(a);
        if (ea) got_a.insert(ea->d_name);
        dir_entry *eb = dir_read(b);
        if (eb) got_b.insert(eb->d_name);
        if (!ea && !eb) break;
    }
    EXPECT_EQ(dir_read(a), nullptr);
    dir_close(b);
    dir_close(a);
    EXPECT_EQ(got_a, want);
    EXPECT_EQ(got_b, want);
    remove_tree(dir);
}

// About a dozen files in nested directories, uploaded by upload_dir in this
// process with the pause between files cut short; the server's tree must
// match and every listing must have been given back.
TEST(FaultMemory, NestedTreeUpload) {
    real_server server;
    std::string why;
    if (server_usable(SERVER_PYFTPDLIB, why) == -1) GTEST_SKIP() << why;
    ASSERT_EQ(server_start(server, SERVER_PYFTPDLIB), 0) << server.error;
    std::string local = make_temp_dir("dorv-tree-");
    ASSERT_FALSE(local.empty());
    std::vector<std::string> files{"a.txt",       "b.bin",       "sub/c.txt",   "sub/d.bin",
                                   "sub/e/f.txt", "sub/e/g.bin", "sub/e/h/i",   "sub/e/h/j",
                                   "k/l.txt",     "k/m/n.txt",   "k/m/o/p.bin", "q"};
    for (size_t i = 0; i < files.size(); i++) {
        std::string path = local + "/tree/" + files[i];
        ASSERT_EQ(make_dirs(path.substr(0, path.rfind('/'))), 0);
        ASSERT_EQ(write_file(path, random_bytes(1000 * i + 17, static_cast<unsigned>(i))), 0);
    }
    ASSERT_EQ(make_dirs(local + "/tree/empty/deeper"), 0);

    ftpinfo_reset();
    set_field(ftpinfo.user, server.user);
    set_field(ftpinfo.pass, server.pass);
    set_field(ftpinfo.server_ip, "127.0.0.1");
    set_field(ftpinfo.remote_base, "target/");
    ftpinfo.wait_min = 0;
    ftpinfo.retries = ftpinfo.retries_left = 2;
    runinfo.file_pause_ms = 10;
    std::string tree = local + "/tree";
    set_field(ftpinfo.local_dir, tree);
    EXPECT_EQ(upload_dir(tree.c_str()), 0);

    for (size_t i = 0; i < files.size(); i++) {
        std::string got, sent;
        // The walk puts the tree under the target with the local path as given.
        ASSERT_EQ(read_file(server_path(server, "target" + tree + "/" + files[i]), got), 0)
            << files[i];
        ASSERT_EQ(read_file(local + "/tree/" + files[i], sent), 0);
        EXPECT_EQ(got, sent) << files[i];
    }
    server_stop(server);
    remove_tree(local);
}

} // namespace
} // namespace dorv::test
