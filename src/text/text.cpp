/*
 * Turns text into numbers and back, makes control characters visible, converts dates to day
 * counts, and formats printf arguments into strings. Everything works on its arguments alone, with
 * no shared state or call order. Number parsing saturates on overflow, while the dotted-quad
 * parser rejects bad input. The two calendar functions are inverses built on the same 400-year
 * cycle of 146097 days.
 */
#include "text/text.h"

#include <cstdio>

namespace dorv {

// The 99 for a non-digit is above every base up to 36, so a caller's "less than base" test also
// ends the number there.
static int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

int64_t read_number(std::string_view text, int base, int64_t lo, int64_t hi, size_t *end) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        i++;
    bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) i++;
    if (base == 0) {
        base = 10;
        if (i < text.size() && text[i] == '0') {
            base = 8;
            // The prefix counts only with a hex digit behind it: "0x1f" gives 31, but "0xg" is
            // read as the octal 0 and stops at the x.
            if (i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
                digit_value(text[i + 2]) < 16) {
                base = 16;
                i += 2;
            }
        }
    }
    size_t first = i;
    // The magnitude stops growing once it would pass 2^63, the magnitude of
    // INT64_MIN: every number an int64_t holds is still read exactly.
    const uint64_t cap = uint64_t{1} << 63;
    const uint64_t b = static_cast<uint64_t>(base);
    uint64_t mag = 0;
    bool over = false;
    for (; i < text.size() && digit_value(text[i]) < base; i++) {
        uint64_t d = static_cast<uint64_t>(digit_value(text[i]));
        // Tested before multiplying, so mag * b + d never passes cap or wraps. Once over, the loop
        // still consumes digits, so *end lands behind the whole number.
        if (over || mag > (cap - d) / b)
            over = true;
        else
            mag = mag * b + d;
    }
    // With no digit read, skipped blanks and a sign are given back too: "  -x" sets 0, not 3.
    if (end != nullptr) *end = i == first ? 0 : i;
    int64_t v;
    if (over || mag == cap) // -2^63 is INT64_MIN itself; +2^63 is out of range
        v = negative ? INT64_MIN : INT64_MAX;
    else
        v = negative ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag);
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

int parse_dotted_quad(std::string_view text, unsigned char out[4]) {
    size_t pos = 0;
    for (int k = 0; k < 4; k++) {
        if (k > 0) {
            if (pos >= text.size() || text[pos] != '.') return -1;
            pos++;
        }
        size_t start = pos;
        int v = 0;
        // A fourth digit is left unread and then fails the dot or end check. Leading zeros stay
        // decimal: "010" is 10.
        while (pos < text.size() && is_digit(text[pos]) && pos - start < 3)
            v = v * 10 + (text[pos++] - '0');
        if (pos == start || v > 255) return -1;
        out[k] = static_cast<unsigned char>(v);
    }
    return pos == text.size() ? 0 : -1;
}

void append_escaped(std::string &out, std::string_view text, bool line_ends) {
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        bool line_end = c == '\n' || (c == '\r' && (i + 1 == text.size() || text[i + 1] == '\n'));
        if (!is_control(c) || (line_ends && line_end)) {
            out += c;
        } else if (c == '\r' || c == '\n' || c == '\t') {
            out += '\\';
            out += c == '\r' ? 'r' : c == '\n' ? 'n' : 't';
        } else {
            unsigned char u = static_cast<unsigned char>(c);
            out += "\\x";
            out += "0123456789abcdef"[u >> 4];
            out += "0123456789abcdef"[u & 15];
        }
    }
}

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
}

int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    // Years are counted from March, so the leap day falls at the end: 1970-01-01 becomes year
    // 1969, day 306.
    y -= m <= 2;
    // Rounds down for negative years too: -1 gives era -1 and yoe 399.
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t days, int64_t *y, int64_t *m, int64_t *d) {
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    // The corrections take out leap days; for the last day, 146096, they give 145999 / 365 = 399
    // instead of 400.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = yoe + era * 400 + (*m <= 2);
}

std::string vformat(const char *format, va_list args) {
    va_list again;
    // The measuring pass uses up args, so the writing pass needs its own copy.
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

} // namespace dorv
