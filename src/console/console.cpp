#include "console/console.h"
#include "console/events.h"
#include "console/screen.h"

#include "state/ftpinfo.h"
#include "text/text.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace dorv {

bool debug_on() {
    return ftpinfo.debug != 0;
}

// Decimal or lower-case hexadecimal text of a number, built by hand so the
// output is the same whatever the C library's integer widths are.
static void put_number(std::string &out, int64_t value, int radix) {
    char fmtbuf[256];
    char *p = fmtbuf + sizeof fmtbuf;
    *--p = '\0';
    uint64_t mag;
    bool negative = false;
    if (radix == 16) {
        mag = static_cast<uint32_t>(value);
    } else if (value < 0) {
        negative = true;
        mag = ~static_cast<uint64_t>(value) + 1;
    } else {
        mag = static_cast<uint64_t>(value);
    }
    do {
        *--p = "0123456789abcdef"[mag % radix];
        mag /= radix;
    } while (mag != 0);
    if (negative) *--p = '-';
    out += p;
}

static void format_trace(std::string &out, const char *format, const dbg_arg *args, size_t count) {
    size_t next = 0;
    for (const char *f = format; *f; f++) {
        if (*f != '%') {
            out += *f;
            continue;
        }
        char conv = *++f;
        if (conv == '\0') return;
        if (conv == '%') {
            out += '%';
            continue;
        }
        if (conv != 'c' && conv != 'd' && conv != 'l' && conv != 's' && conv != 'x') continue;
        if (next >= count) continue;
        const dbg_arg &a = args[next++];
        if (conv == 's') {
            // Names and replies may hold control characters: only the
            // ends of the lines sent and received stay as they are.
            if (a.kind != dbg_arg::NUM) append_escaped(out, a.text, a.kind == dbg_arg::TEXT);
        } else if (a.kind == dbg_arg::NUM) {
            if (conv == 'c')
                out += static_cast<char>(static_cast<unsigned char>(a.num));
            else
                put_number(out, a.num, conv == 'x' ? 16 : 10);
        }
    }
}

// The trace of one call is gathered and written at once, under one lock:
// sessions side by side must not cut into each other's lines.
static std::mutex output_lock;
// Whether this thread's trace stands at the start of a line.
static thread_local bool trace_at_line_start = true;

void dbg_write(const char *format, const dbg_arg *args, size_t count) {
    std::string text;
    format_trace(text, format, args, count);
    if (ftpinfo.session.session_no > 0) {
        // Each line of a session's trace names its session.
        std::string numbered;
        char tag[16];
        std::snprintf(tag, sizeof tag, "[%d] ", ftpinfo.session.session_no);
        for (char ch : text) {
            if (trace_at_line_start) numbered += tag;
            numbered += ch;
            trace_at_line_start = ch == '\n';
        }
        text.swap(numbered);
    }
    std::lock_guard<std::mutex> hold(output_lock);
    std::fwrite(text.data(), 1, text.size(), stdout);
}

int end_run_with(std::string_view message, int status) {
    size_t n = message.size() < sizeof ftpinfo.session.end_text
                   ? message.size()
                   : sizeof ftpinfo.session.end_text - 1;
    std::memcpy(ftpinfo.session.end_text, message.data(), n);
    ftpinfo.session.end_text[n] = '\0';
    ftpinfo.session.end_run = 1;
    ftpinfo.session.end_status = status;
    return -1;
}

int end_run(std::string_view message) {
    return end_run_with(message, 1);
}

void fatal_with(const char *message, int status) {
    screen_stop();
    std::fprintf(stderr, "%s", message);
    run_end(status);
    std::exit(status);
}

void fatal(const char *message) {
    fatal_with(message, 1);
}

// Appends what fits of part to the line; a line too long for its room
// loses its end, never its start (the program's own text).
static void append(message_line &m, size_t &n, std::string_view part) {
    size_t room = sizeof m.text - 2 - n; // the line break and NUL stay
    size_t k = part.size() < room ? part.size() : room;
    std::memcpy(m.text + n, part.data(), k);
    n += k;
}

message_line compose(std::string_view text, std::string_view object, std::string_view reason,
                     std::string_view reply) {
    message_line m;
    size_t n = 0;
    append(m, n, text);
    // A path and the server's words are shown with their control
    // characters escaped: the line stays one line, the terminal untouched.
    if (!object.empty()) {
        char last = text.empty() ? ':' : text.back();
        if (last != ':') append(m, n, last == '!' ? " " : ": ");
        append(m, n, escaped(object));
    }
    if (!reason.empty()) {
        append(m, n, ": ");
        append(m, n, reason);
    }
    if (!reply.empty()) {
        append(m, n, " (");
        append(m, n, escaped(reply));
        append(m, n, ")");
    }
    m.text[n++] = '\n';
    m.text[n] = '\0';
    return m;
}

// Bounded copy into a record's field, cut to its room.
template <size_t N>
static void keep(char (&field)[N], std::string_view text) {
    size_t n = text.size() < N ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

void say_err(const char *text) {
    screen_hide();
    std::fputs(text, stderr);
    screen_show();
}

void say_errf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    say_err(text.c_str());
}

void keep_error(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    keep(ftpinfo.file.last_error, line);
}

void report(std::string_view text, std::string_view object, std::string_view reason,
            std::string_view reply) {
    message_line m = compose(text, object, reason, reply);
    say_err(m.text);
    keep_error(m.text);
    if (!reply.empty()) keep(ftpinfo.file.last_reply, reply);
}

} // namespace dorv
