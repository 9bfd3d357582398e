// The debug trace printer and the stop-with-message helper.
#pragma once

#include "platform/platform.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dorv {

// Room for one diagnostic line: two paths of the system's longest and the words around them.
constexpr size_t MESSAGE_ROOM = 2 * PATH_LIMIT + 512;

// One argument of dbg_print, tagged with what the caller really passed, so a
// conversion that does not fit its argument prints nothing instead of
// reading the wrong type.
struct dbg_arg {
    enum { NUM, TEXT, NAME } kind;
    int64_t num;
    std::string_view text;
};

// A file or directory name for the trace: every control character in it
// is escaped, line breaks too (text escapes all but the ends of lines).
struct dbg_name {
    std::string_view text;
};

template <typename T>
dbg_arg to_dbg_arg(T value) requires std::integral<T> {
    return {dbg_arg::NUM, static_cast<int64_t>(value), {}};
}
inline dbg_arg to_dbg_arg(const char *s) {
    return {dbg_arg::TEXT, 0, s ? s : ""};
}
inline dbg_arg to_dbg_arg(std::string_view s) {
    return {dbg_arg::TEXT, 0, s};
}
inline dbg_arg to_dbg_arg(dbg_name n) {
    return {dbg_arg::NAME, 0, n.text};
}

bool debug_on();
void dbg_write(const char *format, const dbg_arg *args, size_t count);

// Writes the trace to standard output in debug mode only. Conversions:
// %% %c %d %l %s %x; anything else after '%' is dropped and takes no
// argument. %d and %l print a 64-bit number whole; %x prints its low 32 bits.
template <typename... Args>
void dbg_print(const char *format, Args... args) {
    if (!debug_on()) return;
    const dbg_arg list[] = {to_dbg_arg(args)..., dbg_arg{dbg_arg::NUM, 0, {}}};
    dbg_write(format, list, sizeof...(Args));
}

// Writes message to standard error as it is and ends the run with status 1.
[[noreturn]] void fatal(const char *message);
// Records in the session's record that the run must end with message (cut
// to its room) and exit status 1; -1, for the failing step to return. The
// driver ends the run.
int end_run(std::string_view message);
// The same with an exit status of its own.
int end_run_with(std::string_view message, int status);
// Writes message to standard error as it is and ends the run with status.
[[noreturn]] void fatal_with(const char *message, int status);

// One diagnostic line: the program's own text first, then what it is
// about (a path, an address and port; after ": ", or after a blank when
// the text ends in '!', or directly when it ends in ':'), then the
// system's reason (after ": "), then the server's reply line (in
// parentheses); empty parts are left out. Ends in a line break.
struct message_line {
    char text[MESSAGE_ROOM];
};
message_line compose(std::string_view text, std::string_view object = {},
                     std::string_view reason = {}, std::string_view reply = {});
// Keeps line (its line break left out) as what the current file's record
// names as the reason it failed, for a message written otherwise than by
// report.
void keep_error(std::string_view line);
// text on standard error as it is, on a terminal above the bottom line.
void say_err(const char *text);
// The same, formatted as fprintf formats.
[[gnu::format(printf, 1, 2)]] void say_errf(const char *format, ...);
// compose's line on standard error, kept as keep_error keeps it.
void report(std::string_view text, std::string_view object = {}, std::string_view reason = {},
            std::string_view reply = {});

} // namespace dorv
