// The time of an MDTM reply: the one thing that tells a partial upload from
// an older version of the file, so a wrong reading must never pass.
#include "ftp/ftp.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace dorv;

namespace {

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
