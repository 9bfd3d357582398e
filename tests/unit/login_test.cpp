// The login directory (src/ftp/login.cpp), read from PWD's 257 reply: the
// name between the first quote and the quote that closes it, a doubled quote
// standing for one (RFC 959). A relative target starts there, so a name that
// is misread or cut would put files in the wrong place.
#include "ftp/ftp.h"

#include <gtest/gtest.h>

#include <string>

using namespace dorv;

namespace {

TEST(ParsePwdReply, TheQuotedNameOrNothing) {
    struct {
        const char *reply;
        const char *name; // nullptr: refused
        const char *why;
    } rows[] = {
        {"257 \"/home/ann\" is the current directory", "/home/ann", "as servers say it"},
        {"257 \"/home/ann\"\r\n", "/home/ann", "with its line end"},
        {"257 \"/\"", "/", "the root"},
        {"257 \"/a \"\"quoted\"\" b\" ok", "/a \"quoted\" b", "doubled quotes stand for one"},
        {"257 \"/x\"\"\"", "/x\"", "a doubled quote at the end"},
        {"257 \"/with space/and,comma\"", "/with space/and,comma", "blanks and commas kept"},
        {"257 current \"/srv\"", "/srv", "text before the quote"},
        {"257 \"/a\" and \"/b\"", "/a", "the first name only"},
        {"257 \"\"", nullptr, "an empty name"},
        {"257 \"/open", nullptr, "no closing quote"},
        {"257 \"/a\r\nb\"", nullptr, "a line break inside"},
        {"257 /home/ann", nullptr, "no quotes"},
        {"550 \"/home/ann\"", nullptr, "not a 257"},
        {"25 \"/x\"", nullptr, "a short code"},
        {"", nullptr, "nothing at all"},
    };
    for (const auto &r : rows) {
        char out[64] = "unchanged";
        int rc = parse_pwd_reply(r.reply, out, sizeof out);
        if (r.name == nullptr) {
            EXPECT_EQ(rc, -1) << r.why << ": " << r.reply;
        } else {
            EXPECT_EQ(rc, 0) << r.why << ": " << r.reply;
            EXPECT_EQ(std::string(out), r.name) << r.why;
        }
    }
}

// A name that does not fit is refused whole, never cut to the room.
TEST(ParsePwdReply, ANameThatDoesNotFitIsRefused) {
    const char *reply = "257 \"/abcdefgh\"";
    char fits[10]; // nine characters and the terminator
    EXPECT_EQ(parse_pwd_reply(reply, fits, sizeof fits), 0);
    EXPECT_STREQ(fits, "/abcdefgh");
    char short_by_one[9];
    EXPECT_EQ(parse_pwd_reply(reply, short_by_one, sizeof short_by_one), -1);
    char none[1];
    EXPECT_EQ(parse_pwd_reply(reply, none, 0), -1);
}

} // namespace
