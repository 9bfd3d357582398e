// The server's side of a file (src/ftp/remote.cpp), as far as it is read
// from replies: the size of an earlier copy, which decides where a restart
// begins and whether an upload arrived, and its time, the one thing that
// tells a partial upload from an older version of the file. A wrong reading
// of either must never pass.
#include "ftp/ftp.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace dorv;

namespace {

// The number after "213 ", read as strtoll with base 0 reads it, clamped to
// what an offset can be: never negative, at most INT64_MAX.
TEST(ParseSizeReply, ReadsTheNumberAfterTheCode) {
    struct {
        const char *reply;
        int64_t size;
        const char *why;
    } rows[] = {
        {"213 1000", 1000, "plain"},
        {"213 1000\r\n", 1000, "with its line end"},
        {"213 0", 0, "an empty copy"},
        {"213 999999999999999999", 999999999999999999, "eighteen digits, exactly"},
        {"213 5368709120", 5368709120, "past 32 bits"},
        {"213 9223372036854775807", INT64_MAX, "the largest offset"},
        {"213 9223372036854775808", INT64_MAX, "one more saturates"},
        {"213 99999999999999999999999", INT64_MAX, "far more saturates"},
        {"213 -42", 0, "negative names no offset"},
        {"213 -9223372036854775808", 0, "the most negative too"},
        {"213 +42", 42, "a plus sign"},
        {"213  \t42", 42, "white space before the number"},
        {"213 1000 bytes", 1000, "text after the number"},
        {"213 1000abc", 1000, "letters right after it"},
        {"213 12.5", 12, "a fraction stops the number"},
        {"213 ", 0, "no number"},
        {"213", 0, "not even the blank"},
        {"", 0, "nothing at all"},
        {"213 size unknown", 0, "words instead"},
        {"213 x42", 0, "a letter before the digits"},
        // Base 0, as strtoll reads it: 0x is hexadecimal, a leading 0 octal.
        {"213 0x1f", 31, "hexadecimal"},
        {"213 0X1F", 31, "hexadecimal in capitals"},
        {"213 0x7fffffffffffffffff", INT64_MAX, "hexadecimal saturates"},
        {"213 0x", 0, "0x without a digit is the 0 alone"},
        {"213 0xg", 0, "0x before a letter is the 0 alone"},
        {"213 017", 15, "octal"},
        {"213 0100", 64, "leading zeros make it octal"},
        {"213 09", 0, "9 is no octal digit: the 0 alone"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(parse_size_reply(r.reply), r.size) << r.why << ": " << r.reply;
}

TEST(ParseMdtmReply, TimesInUtcToTheMillisecond) {
    struct {
        const char *reply;
        int64_t ms;
    } cases[] = {
        {"213 19700101000000", 0},
        {"213 20260101120000", 1767268800000},
        {"213 20260101120000\r\n", 1767268800000},
        {"213 20260101120000.5", 1767268800500},
        {"213 20260101120000.123456", 1767268800123},
        {"213 20000229235959", 951868799000},  // a leap day
        {"213 21000301000000", 4107542400000}, // 2100 is no leap year
        {"213 19691231235959", -1000},
    };
    for (const auto &c : cases) {
        int64_t ms = 0;
        EXPECT_EQ(parse_mdtm_reply(c.reply, &ms), 0) << c.reply;
        EXPECT_EQ(ms, c.ms) << c.reply;
    }
}

TEST(ParseMdtmReply, AnythingElseIsNoTime) {
    for (const char *reply :
         {"", "213", "213 ", "213 2026", "213 2026010112000", "213 20261301120000",
          "213 20260100120000", "213 20260132120000", "213 20260101240000", "213 20260101126000",
          "213 2026010112000x", "213 20260101120000.", "213 20260101120000Z", "550 20260101120000",
          "500 unknown command", "213  20260101120000", "213 -2026010112000"}) {
        int64_t ms = 42;
        EXPECT_EQ(parse_mdtm_reply(reply, &ms), -1) << reply;
        EXPECT_EQ(ms, 42) << reply;
    }
}

} // namespace
