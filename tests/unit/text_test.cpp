/*
 * Runs a table of numerals through read_number with the whole int64_t range as bounds, comparing
 * both the value and the position where reading stopped.
 */
#include "text/text.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace dorv;

namespace {

// Every number an int64_t holds is read exactly, right up to its ends;
// only beyond them does the reader saturate.
TEST(ReadNumber, ExactUpToTheEndsOfInt64) {
    // With base 0 the prefix picks the base: 0x means 16 and a leading 0 means 8, so 21 octal
    // sevens are 63 one bits, INT64_MAX.
    struct row {
        const char *text;
        int base;
        int64_t want;
    } rows[] = {
        {"576460752303423487", 10, (int64_t{1} << 59) - 1},
        {"576460752303423488", 10, int64_t{1} << 59},
        {"999999999999999999", 10, 999999999999999999},
        {"9223372036854775807", 10, INT64_MAX},
        {"9223372036854775808", 10, INT64_MAX},
        {"99999999999999999999999", 10, INT64_MAX},
        {"-9223372036854775807", 10, -INT64_MAX},
        {"-9223372036854775808", 10, INT64_MIN},
        {"-9223372036854775809", 10, INT64_MIN},
        {"0x7fffffffffffffff", 0, INT64_MAX},
        {"0x8000000000000000", 0, INT64_MAX},
        {"0777777777777777777777", 0, INT64_MAX},
        {"01000000000000000000000", 0, INT64_MAX},
    };
    for (const auto &r : rows) {
        size_t end = 0;
        EXPECT_EQ(read_number(r.text, r.base, INT64_MIN, INT64_MAX, &end), r.want) << r.text;
        // A saturated number is still consumed to its last digit.
        EXPECT_EQ(end, std::char_traits<char>::length(r.text)) << r.text;
    }
}

} // namespace
