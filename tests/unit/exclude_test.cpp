#include "dir/dir.h"

#include <gtest/gtest.h>

#include <string>

using namespace dorv;

namespace {

struct MatchCase {
    const char *pattern, *text;
    bool posix, windows; // the result with POSIX names, and with Windows names
};

TEST(PatternMatch, Table) {
    const MatchCase cases[] = {
        {".git", ".git", true, true},
        {".git", ".gitignore", false, false},
        {"*.tmp", "a.tmp", true, true},
        {"*.tmp", ".tmp", true, true},
        {"*.tmp", "a.tmp.keep", false, false},
        {"*.tmp", "A.TMP", false, true}, // case counts only on POSIX
        {"*", "", true, true},
        {"", "", true, true},
        {"", "a", false, false},
        {"a*b*c", "aXXbYYc", true, true},
        {"a*b*c", "aXXbYY", false, false},
        {"*a*", "bbb", false, false},
        {"?", "a", true, true},
        {"?", "", false, false},
        {"??.c", "ab.c", true, true},
        {"??.c", "a.c", false, false},
        {"[ab]x", "bx", true, true},
        {"[ab]x", "cx", false, false},
        {"[a-c]1", "b1", true, true},
        {"[a-c]1", "d1", false, false},
        {"[!a-c]1", "d1", true, true},
        {"[^a-c]1", "a1", false, false},
        {"[]]", "]", true, true},    // ']' first is one of the set
        {"[a-]", "-", true, true},   // '-' last is itself
        {"[ab", "[ab", true, true},  // unclosed: an ordinary '['
        {"[A-C]", "b", false, true}, // folded on Windows only
        {"\\*", "*", true, false},   // POSIX: escaped; Windows: '\' separates
        {"\\*", "a", false, false},
        {"cache/*", "cache/x", true, true},
        {"cache/*", "cache/x/y", false, false}, // '*' stops at a separator
        {"cache/*", "sub/cache/x", false, false},
        {"*/cache", "a/cache", true, true},
        {"a?b", "a/b", false, false},
        {"a[/]b", "a/b", false, false},
        {"a/b", "a\\b", false, true}, // '\' is a separator on Windows
        {"*x*y*z*", "axbyczd", true, true},
        {"*****a", "aaaaaaaaaaaaaaaaaaab", false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(pattern_match(c.pattern, c.text, false), c.posix)
            << c.pattern << " vs " << c.text << " (POSIX)";
        EXPECT_EQ(pattern_match(c.pattern, c.text, true), c.windows)
            << c.pattern << " vs " << c.text << " (Windows)";
    }
}

// A pattern that no entry of a walk can match is refused with its reason;
// every other one is taken. Each refused pattern is checked to match none
// of a set of names and paths a walk may meet, so the refusal says no more
// than the matcher does; but an unclosed '[', which the matcher takes for
// the character itself, is refused as the slip it almost always is.
TEST(PatternNeverMatches, Table) {
    struct row {
        const char *pattern;
        const char *posix, *windows; // a word of the reason, or nullptr: taken
    } rows[] = {
        {"", "empty", "empty"},
        {"[", "not closed", "not closed"},
        {"a[b", "not closed", "not closed"},
        {"[!", "not closed", "not closed"},
        {"[]", "not closed", "not closed"}, // ']' first is one of the set
        {"*[a-", "not closed", "not closed"},
        {"[[]", nullptr, nullptr},
        {"[]]", nullptr, nullptr},
        {"\\[", nullptr, "not closed"}, // POSIX: an escaped '['; Windows: a separator
        {"[ab]*", nullptr, nullptr},
        {"[z-a]", "no character", "no character"},
        {"x[/]", "no character", "no character"},
        {"[!/]", nullptr, nullptr},
        // A separator inside brackets cuts no part: the set is one character.
        {"*[a/]", nullptr, nullptr},
        {"[a//]b", nullptr, nullptr},
        {"a[/b]/", "end with", "end with"},
        // POSIX: the ']' escaped, so the set is not closed; Windows: a
        // backslash is a separator, which no set matches.
        {"[\\]", "not closed", "no character"},
        {"cache/", "end with", "end with"},
        {"cache\\", nullptr, "end with"},
        {"/cache", "begin with", "begin with"},
        {"a//b", "empty part", "empty part"},
        {".", "named", "named"},
        {"..", "named", "named"},
        {"./build", "part", "part"},
        {"a/../b", "part", "part"},
        {".git", nullptr, nullptr},
        {"...", nullptr, nullptr},
        {"*", nullptr, nullptr},
        {"?", nullptr, nullptr},
        {"a/*", nullptr, nullptr},
        {"*.tmp", nullptr, nullptr},
    };
    const char *texts[] = {"a",    "b",   "[", "]", "x/",    "cache", "a/b",   "a/x/b",
                           ".git", "...", "z", "-", "build", "a/b/c", "f.tmp", "\\"};
    for (const auto &r : rows) {
        for (bool win : {false, true}) {
            const char *want = win ? r.windows : r.posix;
            const char *why = pattern_never_matches(r.pattern, win);
            if (want == nullptr) {
                EXPECT_EQ(why, nullptr) << r.pattern << (win ? " (Windows)" : " (POSIX)");
                continue;
            }
            ASSERT_NE(why, nullptr) << r.pattern << (win ? " (Windows)" : " (POSIX)");
            EXPECT_NE(std::string(why).find(want), std::string::npos) << r.pattern << ": " << why;
            if (*r.pattern == '\0' || std::string(why).find("not closed") != std::string::npos)
                continue;
            for (const char *t : texts)
                EXPECT_FALSE(pattern_match(r.pattern, t, win)) << r.pattern << " matched " << t;
        }
    }
}

// A pattern with a separator looks at the path below the top, any other at
// the name alone, wherever the entry stands.
TEST(PatternMatch, NameOrPathBelowTheTop) {
    exclude_clear();
    ASSERT_EQ(exclude_add(".git"), 0);
    ASSERT_EQ(exclude_add("a/cache"), 0);
    EXPECT_TRUE(excluded(".git", ".git", false));
    EXPECT_TRUE(excluded(".git", "deep/down/.git", false));
    EXPECT_TRUE(excluded("cache", "a/cache", false));
    EXPECT_FALSE(excluded("cache", "b/cache", false));
    EXPECT_FALSE(excluded("cache", "x/a/cache", false));
    EXPECT_FALSE(excluded("git", "git", false));
    exclude_clear();
    EXPECT_FALSE(excluded(".git", ".git", false));
}

TEST(PatternMatch, TableOfPatternsIsBounded) {
    exclude_clear();
    for (int i = 0; i < EXCLUDE_MAX; i++)
        ASSERT_EQ(exclude_add("p"), 0);
    EXPECT_EQ(exclude_add("one too many"), -1);
    exclude_clear();
}

} // namespace
