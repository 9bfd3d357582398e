/*
 * Checks how a directory name is turned into a search pattern and how a directory is then listed
 * through dir_open, dir_read and dir_close. The pattern tests are plain tables, one for each
 * naming style, and touch no disk. The listing tests build a real temporary directory, open it,
 * and run the handle through a helper that checks the fields of every entry while it gathers the
 * names. A handle is read until it gives null and then closed by the test that opened it. Order
 * within a listing is not relied on, so names are sorted before they are compared.
 */
#include "dir/dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace dorv;

namespace {

// Windows names: '\\' separates too, drives and network names are shaped.
TEST(DirPattern, ShapingTableWithWindowsNames) {
    struct {
        // shaped is the cleaned directory name and pattern is what finds its entries. They are not
        // always a simple extension of each other: "C:" is shaped to "C:." but searched as "C:*",
        // and "a\." keeps its dot when shaped while the pattern puts the star in its place.
        const char *name, *shaped, *pattern;
    } cases[] = {
        {"dir", "dir", "dir/*"},
        {"dir/", "dir", "dir/*"},
        {".", ".", "*"},
        {"", ".", "*"},
        {"C:", "C:.", "C:*"},
        {"C:/", "C:/.", "C:/./*"},
        {"C:\\", "C:/.", "C:/./*"},
        {"/", "/", "/*"},
        {"//host/share", "//host/share/", "//host/share/*"},
        {"\\\\host\\share\\", "\\\\host\\share\\", "\\\\host\\share\\*"},
        {"a/..", "a/..", "a/../*"},
        {"a\\.", "a\\.", "a\\*"},
        {"/data/photos", "/data/photos", "/data/photos/*"},
    };
    for (const auto &c : cases) {
        char shaped[DIR_PATH_ROOM], pattern[DIR_PATH_ROOM];
        // The last argument selects Windows names. ASSERT stops at a refused name, because the two
        // buffers are uninitialised and could not be compared.
        ASSERT_EQ(dir_pattern(c.name, shaped, pattern, true), 0) << c.name;
        EXPECT_STREQ(shaped, c.shaped) << c.name;
        EXPECT_STREQ(pattern, c.pattern) << c.name;
    }
}

// POSIX names: only '/' separates; '\\' and ':' are parts of a name, and a
// name beginning with two slashes is an ordinary absolute path.
TEST(DirPattern, ShapingTableWithPosixNames) {
    struct {
        // Several names repeat from the Windows table with other results: "C:/" is an ordinary
        // name here and loses its slash to become "C:", where Windows keeps the root of the drive.
        const char *name, *shaped, *pattern;
    } cases[] = {
        {"dir", "dir", "dir/*"},
        {"dir/", "dir", "dir/*"},
        {".", ".", "*"},
        {"", ".", "*"},
        {"/", "/", "/*"},
        {"a/..", "a/..", "a/../*"},
        {"/data/photos", "/data/photos", "/data/photos/*"},
        {"win\\", "win\\", "win\\/*"},
        {"colon:", "colon:", "colon:/*"},
        {"C:", "C:", "C:/*"},
        {"C:/", "C:", "C:/*"},
        {"a\\.", "a\\.", "a\\./*"},
        {"//host/share", "//host/share", "//host/share/*"},
    };
    for (const auto &c : cases) {
        char shaped[DIR_PATH_ROOM], pattern[DIR_PATH_ROOM];
        ASSERT_EQ(dir_pattern(c.name, shaped, pattern, false), 0) << c.name;
        EXPECT_STREQ(shaped, c.shaped) << c.name;
        EXPECT_STREQ(pattern, c.pattern) << c.name;
    }
}

TEST(DirPattern, PatternMustFitWithItsTerminator) {
    static char shaped[DIR_PATH_ROOM], pattern[DIR_PATH_ROOM];
    // "name/*" plus NUL: a name of DIR_PATH_ROOM - 3 characters fills the room exactly.
    EXPECT_EQ(dir_pattern(std::string(DIR_PATH_ROOM - 3, 'a').c_str(), shaped, pattern), 0);
    // One character more needs DIR_PATH_ROOM + 1 places with the star, the slash and the
    // terminator, so it must be refused, not cut.
    EXPECT_EQ(dir_pattern(std::string(DIR_PATH_ROOM - 2, 'a').c_str(), shaped, pattern), -1);
    // This name is longer than the output buffers themselves, so the length has to be checked
    // before the name is copied into shaped as well.
    EXPECT_EQ(dir_pattern(std::string(DIR_PATH_ROOM + 500, 'a').c_str(), shaped, pattern), -1);
    // Every path the system takes fits.
    EXPECT_GE(DIR_PATH_ROOM - 3, PATH_LIMIT - 1);
}

// A directory of its own for each test, removed with everything in it when the test ends, also
// after a failed ASSERT.
struct TempDir {
    std::string path;
    TempDir() {
        // A writable array and not a pointer to a literal, because mkdtemp replaces the X
        // characters in place.
        char t[] = "/tmp/dorv-dir-XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code form reports a failed removal without throwing, which a destructor must
        // not do.
        std::filesystem::remove_all(path, ec);
    }
    // The name doubles as the content. The stream is a temporary and closes at the end of the
    // statement, so the file is complete before the next step; for "child/x" the directory has to
    // exist already.
    void file(const std::string &name) { std::ofstream(path + "/" + name) << name; }
    void dir(const std::string &name) { mkdir((path + "/" + name).c_str(), 0755); }
};

// Reads the handle to its end and leaves it open for the caller to close. already_read is the
// number of entries taken before the call, so the numbering check can start in mid-listing.
std::vector<std::string> names(dir_handle *h, int already_read = 0) {
    std::vector<std::string> out;
    int expected_number = already_read + 1;
    while (dir_entry *e = dir_read(h)) {
        // d_ino is a running number within the listing, starting at 1, and not the file system's
        // inode.
        EXPECT_EQ(e->d_ino, expected_number++);
        EXPECT_EQ(e->d_namlen, std::strlen(e->d_name));
        EXPECT_EQ(e->d_reclen, e->d_namlen);
        out.push_back(e->d_name);
    }
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(DirOpen, SnapshotIncludesDotsAndIgnoresLaterNames) {
    TempDir t;
    t.file("a");
    t.file("b");
    dir_handle *h = dir_open(t.path.c_str());
    ASSERT_NE(h, nullptr);
    // Created between opening and the first read, so a listing fetched lazily from the system
    // could show it.
    t.file("added-later");
    EXPECT_EQ(sorted(names(h)), (std::vector<std::string>{".", "..", "a", "b"}));
    // names has already met the end once; a further read must give null again.
    EXPECT_EQ(dir_read(h), nullptr);
    dir_close(h);
}

TEST(DirOpen, TwoListingsOpenAtOnceAreIndependent) {
    TempDir t;
    t.dir("child");
    t.file("child/x");
    t.file("p");
    dir_handle *parent = dir_open(t.path.c_str());
    ASSERT_NE(parent, nullptr);
    // Leaves the parent one entry in, so that any position shared between handles would show once
    // the child is opened and read.
    ASSERT_NE(dir_read(parent), nullptr);
    dir_handle *child = dir_open((t.path + "/child/").c_str());
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(sorted(names(child)), (std::vector<std::string>{".", "..", "x"}));
    // The parent holds ".", "..", "child" and "p". With one read before, the helper expects the
    // numbers 2, 3 and 4.
    EXPECT_EQ(names(parent, 1).size(), 3u); // the four names less the one read
    dir_close(child);
    dir_close(parent);
}

TEST(DirOpen, RefusesWhatIsNotAListableDirectory) {
    TempDir t;
    t.file("plain");
    std::string deep = t.path;
    while (deep.size() < DIR_PATH_ROOM + 10)
        deep += "/dddddddddddddddddddddddddddddddddddddddddddddddddd";
    // The deep directory really has to exist, or dir_open would refuse it as missing and its
    // length would go untested.
    ASSERT_EQ(system(("mkdir -p '" + deep + "'").c_str()), 0);
    EXPECT_EQ(dir_open((t.path + "/plain").c_str()), nullptr);
    EXPECT_EQ(dir_open((t.path + "/missing").c_str()), nullptr);
    EXPECT_EQ(dir_open(deep.c_str()), nullptr);
}

// A directory that may be examined but not read is refused with the
// system's reason: taken for an empty one, its files would never arrive
// and nobody would know.
TEST(DirOpen, UnreadableDirectoryIsRefusedWithItsReason) {
    // Root of a user namespace (the tests as an unprivileged user) reads
    // every directory it owns and has no other user to become.
    std::ifstream map("/proc/self/uid_map");
    // The three columns are the first id inside the namespace, the first id outside and the size
    // of the range; 4294967295 is the full range of the initial namespace.
    unsigned inside = 0, outside = 0, count = 0;
    map >> inside >> outside >> count;
    if (geteuid() == 0 && count != 4294967295u)
        GTEST_SKIP() << "no unprivileged user to look as in this user namespace";
    TempDir t;
    t.dir("locked");
    // mkdtemp makes the directory with mode 0700. Without search permission here the unprivileged
    // child would be stopped at the parent and never get to "locked".
    chmod(t.path.c_str(), 0755);
    chmod((t.path + "/locked").c_str(), 0);
    std::string locked = t.path + "/locked";
    // Runs in a child process, so giving up root does not affect the tests that follow. The group
    // is changed first, since after setuid the right to do so is gone. Exit codes tell the
    // failures apart: 1 for opened, 2 for another reason, 3 for no change of user.
    EXPECT_EXIT(
        {
            // Root reads every directory: look as an unprivileged user.
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::exit(3);
            dir_handle *h = dir_open(locked.c_str());
            int rc = h != nullptr                                            ? 1
                     : std::string(file_error_text()) != "Permission denied" ? 2
                                                                             : 0;
            dir_close(h);
            std::exit(rc);
        },
        testing::ExitedWithCode(0), "");
}

TEST(DirOpen, LargeDirectoryIsListedWhole) {
    TempDir t;
    for (int i = 0; i < 300; i++)
        t.file("f" + std::to_string(i));
    dir_handle *h = dir_open(t.path.c_str());
    ASSERT_NE(h, nullptr);
    // The 300 files and the two dot entries; the helper also checks that their numbers run from 1
    // to 302 without a gap.
    EXPECT_EQ(names(h).size(), 302u);
    dir_close(h);
}

} // namespace
