// The tree walk (src/dir/walk.cpp) with a sink of the test's own: the
// context given to the walk comes back with every file, and each file
// names the one the walk hands on after it when that lies in the same
// directory (a kept session asks about it early); a directory ends the
// look, an entry left out or of another kind is passed over.
#include "dir/dir.h"
#include "harness/servers.h"
#include "state/ftpinfo.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

namespace dorv::test {
namespace {

struct met {
    std::string local_file, remote_file, next_file;
};

int keep_item(const walk_item &f, void *context) {
    static_cast<std::vector<met> *>(context)->push_back({f.local_file, f.remote_file, f.next_file});
    return 0;
}

TEST(WalkTree, EachFileNamesTheNextOfItsDirectory) {
    const struct {
        const char *why;
        std::vector<std::string> files; // below the top, '/' for a directory
        const char *fifo;               // a name that is neither file nor directory, or null
        const char *left_out;           // an -x pattern, or null
        size_t met;                     // files handed on
        bool chained;                   // each names the next one met; else none names any
    } cases[] = {
        {"files only", {"a", "b", "c"}, nullptr, nullptr, 3, true},
        {"a name left out between", {"a", "b", "c"}, nullptr, "b", 2, true},
        {"a fifo between", {"a", "b"}, "p", nullptr, 2, true},
        {"a directory beside the file", {"a", "d/x"}, nullptr, nullptr, 2, false},
        {"one file", {"a"}, nullptr, nullptr, 1, true},
    };
    for (const auto &c : cases) {
        ftpinfo_reset();
        exclude_clear();
        std::string top = make_temp_dir("dorv-walk-next-");
        ASSERT_FALSE(top.empty());
        for (const std::string &rel : c.files) {
            std::string p = top + "/" + rel;
            ASSERT_EQ(make_dirs(p.substr(0, p.rfind('/'))), 0);
            ASSERT_EQ(write_file(p, "x"), 0);
        }
        if (c.fifo) {
            ASSERT_EQ(mkfifo((top + "/" + c.fifo).c_str(), 0600), 0);
        }
        if (c.left_out) {
            ASSERT_EQ(exclude_add(c.left_out), 0);
        }
        std::vector<met> got;
        EXPECT_EQ(walk_tree(top.c_str(), keep_item, &got), 0) << c.why;
        ASSERT_EQ(got.size(), c.met) << c.why;
        for (size_t i = 0; i < got.size(); i++) {
            std::string want;
            if (c.chained && i + 1 < got.size()) want = got[i + 1].remote_file;
            EXPECT_EQ(got[i].next_file, want) << c.why << ": " << got[i].local_file;
        }
        exclude_clear();
        remove_tree(top);
    }
}

} // namespace
} // namespace dorv::test
