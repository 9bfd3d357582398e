// Reading netrc texts: which entry serves a host and a login.
#include "main/netrc.h"

#include <gtest/gtest.h>

#include <string>

namespace dorv {
namespace {

TEST(Netrc, EntryForHostAndLogin) {
    const std::string several = "machine a.example login ann password pa\n"
                                "machine b.example\n\tlogin bob\n\tpassword pb\n"
                                "machine B.example login ben password pben\n"
                                "default login anonymous password guest\n";
    struct {
        std::string text, host, user;
        int result;
        std::string login, password;
    } cases[] = {
        {several, "a.example", "", 1, "ann", "pa"},
        {several, "b.example", "", 1, "bob", "pb"},
        // Host names compare without regard to case; the login picks the entry.
        {several, "B.EXAMPLE", "ben", 1, "ben", "pben"},
        {several, "b.example", "bob", 1, "bob", "pb"},
        // A login no entry of the host names: default is for other hosts only.
        {several, "a.example", "zoe", 0, "", ""},
        {several, "c.example", "", 1, "anonymous", "guest"},
        {several, "c.example", "anonymous", 1, "anonymous", "guest"},
        // An entry without a login serves any login; without a password, none.
        {"machine h password only", "h", "carl", 1, "", "only"},
        {"machine h login carl", "h", "carl", 0, "", ""},
        {"machine h login carl account x macdef init\ncd /\nput f\n\nmachine h login carl "
         "password after",
         "h", "carl", 1, "carl", "after"},
        // Quoted words keep blanks and take backslash escapes.
        {"machine h login \"a b\" password \"p \\\"q\\\" r\"", "h", "", 1, "a b", "p \"q\" r"},
        // No password may be longer than -p takes.
        {"machine h login x password " + std::string(65, 'p'), "h", "", NETRC_TOO_LONG, "", ""},
        {"machine h login x password " + std::string(64, 'p'), "h", "", 1, "x",
         std::string(64, 'p')},
        {"", "h", "", 0, "", ""},
        {"machine", "h", "", 0, "", ""},
    };
    for (const auto &c : cases) {
        netrc_login got{};
        int r = netrc_find(c.text, c.host, c.user, &got);
        std::string label = c.text + " / " + c.host + " / " + c.user;
        EXPECT_EQ(r, c.result) << label;
        if (r != 1) continue;
        EXPECT_EQ(std::string(got.login), c.login) << label;
        EXPECT_EQ(std::string(got.password), c.password) << label;
    }
}

// Where a quoted word begins that nothing closes: its line, from 1.
TEST(Netrc, UnclosedQuote) {
    struct {
        std::string text;
        int line;
    } cases[] = {
        {"machine h login a password \"p q\"\n", 0},
        {"machine h login a password \"p\n", 1},
        {"machine h login a password \"p", 1},
        {"machine h\nlogin \"a\npassword p\n", 2},
        // An escaped quote does not close the word.
        {"machine h password \"p\\\"\n", 1},
        {"machine h password \"p\\\\\"\n", 0},
        // A quote inside a word is a character of it.
        {"machine h password p\"q\n", 0},
        // A macro's body is no word, whatever quotes it holds.
        {"macdef init\necho \"\n\nmachine h password p\n", 0},
        {"macdef init\necho x\n\nmachine h password \"p\n", 4},
        {"", 0},
        {"\"", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(netrc_unclosed_quote(c.text), c.line) << c.text;
}

TEST(Netrc, HoldsAPassword) {
    EXPECT_TRUE(netrc_has_password("machine h login x password y"));
    EXPECT_TRUE(netrc_has_password("default password y"));
    EXPECT_FALSE(netrc_has_password("machine h login x"));
    // A macro's body is no entry, whatever words it holds.
    EXPECT_FALSE(netrc_has_password("machine h login x macdef m\nsend password\n\n"));
    EXPECT_FALSE(netrc_has_password(""));
}

} // namespace
} // namespace dorv
