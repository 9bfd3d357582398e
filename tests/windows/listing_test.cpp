// Directory listings for the path forms only Windows has: drives with and
// without their root, '\\' as a separator, and network shares.
#include "dir/dir.h"
#include "win_temp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace dorv;

namespace {

std::vector<std::string> listing(const std::string &name) {
    std::vector<std::string> out;
    dir_handle *h = dir_open(name.c_str());
    if (h == nullptr) return {"<none>"};
    uint16_t number = 1;
    while (dir_entry *e = dir_read(h)) {
        EXPECT_EQ(e->d_ino, number++) << name;
        EXPECT_EQ(e->d_namlen, std::strlen(e->d_name)) << name;
        out.push_back(e->d_name);
    }
    EXPECT_EQ(dir_read(h), nullptr);
    dir_close(h);
    std::sort(out.begin(), out.end());
    return out;
}

bool has(const std::vector<std::string> &names, const char *name) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string &n) { return _stricmp(n.c_str(), name) == 0; });
}

// The scratch directory becomes the current one, and so also the current
// directory of its drive, which is what "C:" names.
struct Listing : testing::Test {
    WinTempDir t;
    char old_cwd[MAX_PATH] = "";
    void SetUp() override {
        t.file("a", "1");
        t.dir("sub");
        t.file("sub\\x", "2");
        GetCurrentDirectoryA(sizeof old_cwd, old_cwd);
        ASSERT_TRUE(SetCurrentDirectoryA(t.path.c_str()));
        ASSERT_EQ(std::toupper(t.path[0]), 'C') << "the temporary directory is not on C:";
    }
    void TearDown() override { SetCurrentDirectoryA(old_cwd); }
};

TEST_F(Listing, EachWindowsPathFormListsItsDirectory) {
    const std::vector<std::string> top{".", "..", "a", "sub"}, sub{".", "..", "x"};
    std::string back = t.path, fwd = t.path; // C:\...\dorv-N and C:/.../dorv-N
    std::replace(fwd.begin(), fwd.end(), '\\', '/');
    struct {
        std::string name, pattern;
        std::vector<std::string> names;
    } cases[] = {
        {"C:", "C:*", top},
        {"", "*", top},
        {".", "*", top},
        {"sub\\", "sub/*", sub},
        {"sub\\.", "sub\\*", sub},
        {"sub/.", "sub/./*", sub},
        {"sub\\..", "sub\\../*", top},
        {back, back + "/*", top},
        {back + "\\sub\\", back + "\\sub/*", sub},
        {fwd + "/sub/", fwd + "/sub/*", sub},
        {"C:sub", "C:sub/*", sub}, // relative to the drive's current directory
        {"a", "a/*", {"<none>"}},  // a file
        {"missing\\", "missing/*", {"<none>"}},
    };
    for (const auto &c : cases) {
        char shaped[DIR_PATH_ROOM], pattern[DIR_PATH_ROOM];
        ASSERT_EQ(dir_pattern(c.name.c_str(), shaped, pattern), 0) << c.name;
        EXPECT_EQ(pattern, c.pattern) << c.name;
        EXPECT_EQ(listing(c.name), c.names) << c.name;
    }
}

TEST_F(Listing, DriveRootsListTheRootNotTheCurrentDirectory) {
    for (const char *root : {"C:/", "C:\\"}) {
        char shaped[DIR_PATH_ROOM], pattern[DIR_PATH_ROOM];
        ASSERT_EQ(dir_pattern(root, shaped, pattern), 0);
        EXPECT_STREQ(pattern, "C:/./*") << root;
        std::vector<std::string> names = listing(root);
        EXPECT_TRUE(has(names, "windows")) << root;
        EXPECT_FALSE(has(names, "sub")) << root;
    }
}

// Wine serves \\host\share from a directory of its prefix; on Windows the
// share would have to exist, so there the case has nothing to look at.
TEST_F(Listing, NetworkShareWithEitherSeparator) {
    const char *prefix = std::getenv("WINEPREFIX");
    if (prefix == nullptr) GTEST_SKIP() << "not under wine with WINEPREFIX set";
    // The prefix may lie deeper than MAX_PATH allows: the share is made
    // through the long form of the wide calls.
    std::string unc = std::string("\\\\?\\Z:") + prefix + "\\dosdevices\\unc";
    std::replace(unc.begin(), unc.end(), '/', '\\');
    std::string share = unc + "\\dorvhost\\share" + std::to_string(GetCurrentProcessId());
    auto make_dir = [](const std::string &path) {
        return CreateDirectoryW(std::wstring(path.begin(), path.end()).c_str(), nullptr) != 0;
    };
    auto remove_dir = [](const std::string &path) {
        RemoveDirectoryW(std::wstring(path.begin(), path.end()).c_str());
    };
    make_dir(unc);
    make_dir(unc + "\\dorvhost");
    ASSERT_TRUE(make_dir(share)) << share;
    make_dir(share + "\\d");
    std::string name = "share" + std::to_string(GetCurrentProcessId());
    struct {
        std::string given, pattern;
        std::vector<std::string> names;
    } cases[] = {
        {"//dorvhost/" + name, "//dorvhost/" + name + "/*", {".", "..", "d"}},
        {"//dorvhost/" + name + "/", "//dorvhost/" + name + "/*", {".", "..", "d"}},
        {"\\\\dorvhost\\" + name, "\\\\dorvhost\\" + name + "/*", {".", "..", "d"}},
        {"\\\\dorvhost\\" + name + "\\d\\", "\\\\dorvhost\\" + name + "\\d\\*", {".", ".."}},
        {"//dorvhost/no-such-share", "//dorvhost/no-such-share/*", {"<none>"}},
    };
    for (const auto &c : cases) {
        char shaped[DIR_PATH_ROOM], pattern[DIR_PATH_ROOM];
        ASSERT_EQ(dir_pattern(c.given.c_str(), shaped, pattern), 0) << c.given;
        EXPECT_EQ(pattern, c.pattern) << c.given;
        EXPECT_EQ(listing(c.given), c.names) << c.given;
    }
    remove_dir(share + "\\d");
    remove_dir(share);
}

} // namespace
