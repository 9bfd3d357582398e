// Text helpers with no state of their own: bounded copies into fixed
// fields, the one reader of numbers, and the small tests on characters and
// addresses that several layers need.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace dorv {

// Copies text into a fixed field, cut to the field's room (or to max
// characters when that is less), always terminated. 0 when the whole text
// fit, -1 when it was cut: callers holding a path refuse it then.
template <size_t N>
int set_field(char (&dst)[N], std::string_view src, size_t max = N - 1) {
    size_t n = src.size();
    if (max > N - 1) max = N - 1;
    bool cut = n > max;
    if (cut) n = max;
    std::memmove(dst, src.data(), n);
    dst[n] = '\0';
    return cut ? -1 : 0;
}

// Appends text to a fixed field, cut so the whole stays within max
// characters; 0 when all of it fit, -1 when it was cut.
template <size_t N>
int add_field(char (&dst)[N], std::string_view src, size_t max = N - 1) {
    size_t have = std::strlen(dst);
    if (max > N - 1) max = N - 1;
    if (have >= max) return src.empty() ? 0 : -1;
    size_t n = src.size();
    bool cut = n > max - have;
    if (cut) n = max - have;
    std::memmove(dst + have, src.data(), n);
    dst[have + n] = '\0';
    return cut ? -1 : 0;
}

// True when text holds a CR or LF, which would split one FTP command into two.
inline bool has_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// Whether c is a control character: below 32, or DEL.
inline bool is_control(char c) {
    return static_cast<unsigned char>(c) < 32 || c == 127;
}

// Appends text for a person to read: each control character as \r, \n,
// \t or \xNN (two lower-case hex digits), so that a name can neither
// break the line it is shown in nor move the terminal's cursor; the rest
// as it is (bytes from 128 on too: a UTF-8 name stays readable). With
// line_ends, a LF and a CR before one stay as they are (a trace of
// replies keeps its lines), and so does a CR that ends the text (the line
// end of a reply cut to its room).
void append_escaped(std::string &out, std::string_view text, bool line_ends = false);
// The same as a string of its own.
std::string escaped(std::string_view text);

inline bool is_slash(char c) {
    return c == '/' || c == '\\';
}

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads a number as atoi and strtoll do: leading white space, a sign, then
// digits (with base 0 also "0x" for hexadecimal and a leading 0 for
// octal). It stops at the first character that is not a digit and
// saturates at lo and hi instead of overflowing. *end, when given, is set
// to the first character not read (text itself when no digit was read).
int64_t read_number(std::string_view text, int base, int64_t lo, int64_t hi, size_t *end = nullptr);

// Dotted-quad text ("%d.%d.%d.%d", each 0..255) into four octets; 0 or -1.
int parse_dotted_quad(std::string_view text, unsigned char out[4]);

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and
// back: the one calendar of the server's times and the log's, for any
// year, before 1970 too.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d);
void civil_from_days(int64_t days, int64_t *y, int64_t *m, int64_t *d);

// A printf format and its arguments as a string, for lines that must be
// held whole before they are written.
std::string vformat(const char *format, va_list args);

} // namespace dorv
