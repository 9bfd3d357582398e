#include "console/screen.h"

#include "console/events.h"
#include "platform/platform.h"
#include "text/text.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace dorv {

constexpr int SLOTS = 17;                 // the run's own session and sixteen side by side
constexpr uint64_t REDRAW_MS = 100;       // ten redraws a second at most
constexpr uint64_t RATE_WINDOW_MS = 5000; // the rate shown is that of the last seconds
constexpr int DEFAULT_WIDTH = 80;

struct slot {
    std::string name;  // the lock's
    int64_t size = 0;  // the lock's
    bool busy = false; // the lock's
    std::atomic<int64_t> done{0};
};

struct sample {
    uint64_t ms;
    int64_t sent;
};

static std::atomic<bool> drawing{false};
static std::mutex lock; // everything below but the atomics
static bool dir_mode = false;
static bool escapes = true;
static std::string bottom;    // what the bottom line shows; empty: nothing drawn
static size_t bottom_len = 0; // its length on the screen, for clearing with blanks
static slot slots[SLOTS];
static std::atomic<uint64_t> next_draw{0};
static std::atomic<int64_t> sent_total{0};
static status_counts counts;
static std::vector<sample> samples; // the last seconds' bytes sent, oldest first
static uint64_t start_ms = 0;

bool screen_on() {
    return drawing.load(std::memory_order_relaxed);
}

// --- the lines' texts ---------------------------------------------------------

static std::string bytes_text(int64_t n) {
    char t[32];
    if (n < 1024) {
        std::snprintf(t, sizeof t, "%lld B", static_cast<long long>(n));
        return t;
    }
    const char *units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    double v = static_cast<double>(n) / 1024;
    int u = 0;
    while (v >= 1024 && u < 4) {
        v /= 1024;
        u++;
    }
    std::snprintf(t, sizeof t, "%.1f %s", v, units[u]);
    return t;
}

static std::string time_text(double seconds) {
    if (seconds > 359999) seconds = 359999; // 99:59:59
    long s = static_cast<long>(seconds + 0.5);
    char t[32];
    if (s >= 3600)
        std::snprintf(t, sizeof t, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(t, sizeof t, "%ld:%02ld", s / 60, s % 60);
    return t;
}

static std::string rate_text(double rate) {
    std::string t = rate < 0 ? std::string("--") : bytes_text(static_cast<int64_t>(rate));
    t.append("/s");
    return t;
}

// What a name shows on the screen: control characters escaped as every
// line dorv prints shows them, so that no name can move the cursor or
// break the line.
static std::string shown_name(std::string_view name) {
    return escaped(name);
}

// Columns a text takes: one per character (each UTF-8 sequence one).
static size_t columns(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) n++;
    return n;
}

// The text cut to at most cols columns, never inside a character.
static std::string cut(std::string_view s, size_t cols) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if ((c & 0xC0) != 0x80) {
            if (n == cols) return std::string(s.substr(0, i));
            n++;
        }
    }
    return std::string(s);
}

// The last column is left free: a line that fills it would wrap on some
// terminals, and the next redraw would land a line lower.
static size_t usable(int width) {
    return width > 1 ? static_cast<size_t>(width - 1) : 0;
}

static std::string percent_text(int64_t done, int64_t size) {
    char t[16];
    if (size <= 0)
        std::snprintf(t, sizeof t, "100%%");
    else
        std::snprintf(t, sizeof t, "%.0f%%",
                      100.0 * static_cast<double>(done) / static_cast<double>(size));
    return t;
}

// Appends each piece in turn ("text" + a string copied overlapping ranges
// under GCC 12 once optimised: its bug 105329).
template <typename... Parts>
static void add(std::string &t, const Parts &...parts) {
    (t.append(parts), ...);
}

std::string progress_text(int64_t done, int64_t size, double rate, int width) {
    std::string t;
    add(t, percent_text(done, size), "  ", bytes_text(done), " of ", bytes_text(size), "  ",
        rate_text(rate));
    if (rate > 0 && size >= done)
        add(t, "  ", time_text(static_cast<double>(size - done) / rate), " left");
    return cut(t, usable(width));
}

std::string status_text(const status_counts &c, const status_session *s, int n, int width) {
    const char *plus = c.walk_done ? "" : "+";
    std::string t;
    add(t, std::to_string(c.files_done), " of ", std::to_string(c.files_found), plus, " files  ",
        bytes_text(c.bytes_done), " of ", bytes_text(c.bytes_found), plus, "  ", rate_text(c.rate));
    if (c.walk_done && c.rate > 0 && c.bytes_found >= c.bytes_done)
        add(t, "  ", time_text(static_cast<double>(c.bytes_found - c.bytes_done) / c.rate),
            " left");
    int at_work = 0;
    for (int i = 0; i < n; i++)
        if (!s[i].name.empty()) at_work++;
    if (c.sessions > 1)
        add(t, "  ", std::to_string(at_work), " of ", std::to_string(c.sessions), " at work");
    size_t room = usable(width);
    if (columns(t) >= room) return cut(t, room);
    // Each session's file as far as the width allows, whole or not at all.
    for (int i = 0; i < n; i++) {
        if (s[i].name.empty()) continue;
        std::string part = "  ";
        if (c.sessions > 1) add(part, "[", std::to_string(i), "] ");
        add(part, shown_name(s[i].name), " ", percent_text(s[i].done, s[i].size));
        if (columns(t) + columns(part) > room) break;
        t += part;
    }
    return t;
}

// --- drawing ------------------------------------------------------------------

static void put(std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
}

// Takes the bottom line away, leaving the cursor at the start of its line.
static void clear_bottom() {
    if (bottom.empty()) return;
    put("\r");
    if (escapes) {
        put("\x1b[K");
    } else {
        put(std::string(bottom_len, ' '));
        put("\r");
    }
}

// What a Ctrl-C leaves: the bottom line as it stood, over the "^C" the
// terminal echoes, and the cursor on a fresh line.
static void note_for_interrupt() {
    std::string note;
    if (!bottom.empty()) add(note, "\r", bottom, escapes ? "\x1b[K" : "  ", "\n");
    interrupt_note(note.data(), note.size());
}

static void draw_bottom(const std::string &text) {
    put("\r");
    put(text);
    if (escapes)
        put("\x1b[K");
    else if (bottom_len > columns(text))
        put(std::string(bottom_len - columns(text), ' '));
    bottom = text;
    bottom_len = columns(text);
    std::fflush(stdout);
    note_for_interrupt();
}

static int width_now() {
    int w = terminal_width();
    return w > 0 ? w : DEFAULT_WIDTH;
}

// The rate over the last seconds, from the samples; -1 before there is
// half a second to go by.
static double rate_now(uint64_t now, int64_t sent) {
    while (!samples.empty() && now - samples.front().ms > RATE_WINDOW_MS)
        samples.erase(samples.begin());
    samples.push_back({now, sent});
    const sample &first = samples.front();
    if (now - first.ms >= 500)
        return static_cast<double>(sent - first.sent) * 1000.0 /
               static_cast<double>(now - first.ms);
    if (now - start_ms >= 500)
        return static_cast<double>(sent) * 1000.0 / static_cast<double>(now - start_ms);
    return -1;
}

// The bottom line as things stand now (lock held).
static std::string bottom_now(uint64_t now) {
    double rate = rate_now(now, sent_total.load(std::memory_order_relaxed));
    if (!dir_mode) {
        const slot &s = slots[0];
        if (!s.busy) return {};
        return progress_text(s.done.load(std::memory_order_relaxed), s.size, rate, width_now());
    }
    status_counts c = counts;
    c.rate = rate;
    status_session list[SLOTS];
    int n = 0;
    for (int i = 0; i < SLOTS; i++) {
        const slot &s = slots[i];
        int64_t done = s.done.load(std::memory_order_relaxed);
        list[n++] = {s.busy ? std::string_view(s.name) : std::string_view(), done, s.size};
        if (s.busy) c.bytes_done += done;
    }
    return status_text(c, list, n, width_now());
}

static void redraw(uint64_t now) {
    std::string text = bottom_now(now);
    if (text.empty()) {
        clear_bottom();
        bottom.clear();
        bottom_len = 0;
        std::fflush(stdout);
        note_for_interrupt();
        return;
    }
    draw_bottom(text);
}

void screen_start(bool quiet, bool directory, int sessions) {
    std::lock_guard<std::mutex> hold(lock);
    if (quiet || !stdout_is_terminal()) return;
    dir_mode = directory;
    escapes = terminal_escapes();
    start_ms = monotonic_ms();
    counts = status_counts{};
    counts.sessions = sessions > 1 ? sessions : 1;
    drawing.store(true);
}

void screen_stop() {
    if (!screen_on()) return;
    std::lock_guard<std::mutex> hold(lock);
    clear_bottom();
    bottom.clear();
    bottom_len = 0;
    std::fflush(stdout);
    note_for_interrupt();
    drawing.store(false);
}

void say(const char *format, ...) {
    va_list args;
    va_start(args, format);
    if (!screen_on()) {
        std::vprintf(format, args);
        va_end(args);
        return;
    }
    std::string text = vformat(format, args);
    va_end(args);
    std::lock_guard<std::mutex> hold(lock);
    clear_bottom();
    put(text);
    if (!bottom.empty()) {
        std::string keep = bottom;
        bottom.clear();
        draw_bottom(keep);
    }
    std::fflush(stdout);
}

void screen_hide() {
    if (!screen_on()) return;
    lock.lock();
    if (!dir_mode && !bottom.empty()) {
        // A file's line stays as it stood when the message came: the
        // message is about it.
        put("\n");
        bottom.clear();
        bottom_len = 0;
        slots[0].busy = false;
    } else {
        clear_bottom();
    }
    std::fflush(stdout);
}

void screen_show() {
    if (!screen_on()) return;
    if (!bottom.empty()) {
        std::string keep = bottom;
        bottom.clear();
        draw_bottom(keep);
    }
    lock.unlock();
}

static void redraw_if_due() {
    uint64_t now = monotonic_ms();
    if (now < next_draw.load(std::memory_order_relaxed)) return;
    next_draw.store(now + REDRAW_MS, std::memory_order_relaxed);
    redraw(now);
}

void screen_found(int64_t size) {
    if (!screen_on()) return;
    std::lock_guard<std::mutex> hold(lock);
    counts.files_found++;
    counts.bytes_found += size;
    redraw_if_due();
}

void screen_walk_done() {
    if (!screen_on()) return;
    std::lock_guard<std::mutex> hold(lock);
    counts.walk_done = true;
    redraw(monotonic_ms());
}

void screen_file_done(int session, int64_t size) {
    if (!screen_on()) return;
    std::lock_guard<std::mutex> hold(lock);
    counts.files_done++;
    if (size > 0) counts.bytes_done += size;
    if (session >= 0 && session < SLOTS) {
        slots[session].busy = false;
        slots[session].done.store(0, std::memory_order_relaxed);
    }
    redraw(monotonic_ms());
}

void screen_file_taken(int session, std::string_view name, int64_t size) {
    if (!screen_on() || !dir_mode) return;
    screen_file(session, name, size, 0);
}

void screen_file(int session, std::string_view name, int64_t size, int64_t at) {
    if (!screen_on() || session < 0 || session >= SLOTS) return;
    std::lock_guard<std::mutex> hold(lock);
    slot &s = slots[session];
    s.name = name;
    s.size = size;
    s.busy = true;
    s.done.store(at, std::memory_order_relaxed);
    redraw(monotonic_ms());
}

void screen_progress_due(int session, int64_t done, int64_t sent) {
    if (session < 0 || session >= SLOTS) return;
    sent_total.fetch_add(sent, std::memory_order_relaxed);
    slots[session].done.store(done, std::memory_order_relaxed);
    if (monotonic_ms() < next_draw.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> hold(lock);
    redraw_if_due();
}

void screen_file_end(int session, bool failed, std::string_view last_pct) {
    if (!screen_on() || session < 0 || session >= SLOTS) return;
    std::lock_guard<std::mutex> hold(lock);
    // A file that arrived still counts as its session's until its end is
    // recorded; a failed transfer's bytes will be sent again.
    if (failed) slots[session].done.store(0, std::memory_order_relaxed);
    if (!dir_mode && session == 0) {
        slots[session].busy = false;
        if (failed) {
            // The line stays where the transfer broke off; the message
            // goes on the next.
            if (!bottom.empty()) put("\n");
            bottom.clear();
            bottom_len = 0;
            std::fflush(stdout);
            note_for_interrupt();
            return;
        }
        // As off a terminal: the last percentage stays at the line's start
        // and the line that follows goes on from a tab.
        clear_bottom();
        put(last_pct);
        put("\r");
        bottom.clear();
        bottom_len = 0;
        std::fflush(stdout);
        note_for_interrupt();
        return;
    }
    redraw(monotonic_ms());
}

} // namespace dorv
