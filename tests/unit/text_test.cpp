#include "text/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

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

// A name shown to a person: each control character escaped, everything
// else (a backslash, UTF-8) as it is.
TEST(Escaped, ControlCharactersOnly) {
    struct row {
        std::string in, plain, keeping_line_ends;
    } rows[] = {
        {"plain name.txt", "plain name.txt", "plain name.txt"},
        {"", "", ""},
        {"a\rb", "a\\rb", "a\\rb"},
        {"a\nb", "a\\nb", "a\nb"},
        {"a\r\nb", "a\\r\\nb", "a\r\nb"},
        {"\r", "\\r", "\r"}, // a line end cut off at the end of a reply's room
        {"a\rb\r", "a\\rb\\r", "a\\rb\r"},
        {"tab\there", "tab\\there", "tab\\there"},
        {std::string("nul\0x", 5), "nul\\x00x", "nul\\x00x"},
        {"\x01\x1b[2J\x1f", "\\x01\\x1b[2J\\x1f", "\\x01\\x1b[2J\\x1f"},
        {"del\x7f", "del\\x7f", "del\\x7f"},
        {"space ~", "space ~", "space ~"},
        {"C:\\dir\\f.txt", "C:\\dir\\f.txt", "C:\\dir\\f.txt"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"\xff\x80", "\xff\x80", "\xff\x80"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(escaped(r.in), r.plain) << r.in;
        std::string kept = "[";
        append_escaped(kept, r.in, true);
        EXPECT_EQ(kept, "[" + r.keeping_line_ends) << r.in;
    }
    // Every control character, and nothing else, changes.
    for (int c = 0; c < 256; c++) {
        std::string one(1, static_cast<char>(c));
        bool control = c < 32 || c == 127;
        EXPECT_EQ(escaped(one) != one, control) << c;
        if (control) {
            EXPECT_EQ(escaped(one)[0], '\\') << c;
        }
    }
}

} // namespace
