// What a directory upload leaves out (-x): shell patterns matched against
// each entry's name, or against its path below the top directory when the
// pattern holds a '/'.
#include "console/console.h"
#include "dir/dir.h"

#include <cstring>

namespace dorv {

// The patterns point into the command line, which lives as long as the run.
static const char *patterns[EXCLUDE_MAX];
static int pattern_count;

int exclude_add(const char *pattern) {
    if (pattern_count == EXCLUDE_MAX) return -1;
    patterns[pattern_count++] = pattern;
    return 0;
}

void exclude_clear() {
    pattern_count = 0;
}

static bool is_sep(char c, bool windows_names) {
    return c == '/' || (windows_names && c == '\\');
}

static char fold(char c, bool windows_names) {
    // The ASCII letters only: what Windows folds beyond them depends on the
    // volume, and a pattern that left out more than it says would be worse.
    if (windows_names && c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    return c;
}

static bool same_char(char p, char t, bool windows_names) {
    if (is_sep(p, windows_names) && is_sep(t, windows_names)) return true;
    return fold(p, windows_names) == fold(t, windows_names);
}

// Matches the bracket expression at pattern[i] ('[' there) against c; the
// index after its ']' in *end, or 0 when it is not closed (then '[' is an
// ordinary character).
static bool bracket(std::string_view p, size_t i, char c, bool windows_names, size_t *end) {
    size_t j = i + 1;
    bool negate = j < p.size() && (p[j] == '!' || p[j] == '^');
    if (negate) j++;
    bool hit = false;
    bool first = true;
    for (; j < p.size() && (first || p[j] != ']'); first = false) {
        char lo = p[j];
        if (lo == '\\' && !windows_names && j + 1 < p.size()) lo = p[++j];
        char hi = lo;
        j++;
        if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
            hi = p[j + 1];
            if (hi == '\\' && !windows_names && j + 2 < p.size()) hi = p[++j + 1];
            j += 2;
        }
        char fc = fold(c, windows_names);
        if ((c >= lo && c <= hi) ||
            (fc >= fold(lo, windows_names) && fc <= fold(hi, windows_names)))
            hit = true;
    }
    if (j >= p.size()) {
        *end = 0;
        return false;
    }
    *end = j + 1;
    // A separator is never matched by a bracket, as by '*' and '?'.
    return hit != negate && !is_sep(c, windows_names);
}

bool pattern_match(std::string_view p, std::string_view t, bool windows_names) {
    size_t pi = 0, ti = 0;
    // Where the last '*' stood and the text it has swallowed up to: on a
    // mismatch it swallows one more character and the match goes on.
    size_t star_p = std::string_view::npos, star_t = 0;
    while (ti < t.size()) {
        if (pi < p.size()) {
            char c = p[pi];
            if (c == '*') {
                star_p = ++pi;
                star_t = ti;
                continue;
            }
            if (c == '?' && !is_sep(t[ti], windows_names)) {
                pi++;
                ti++;
                continue;
            }
            if (c == '[') {
                size_t end = 0;
                bool hit = bracket(p, pi, t[ti], windows_names, &end);
                if (end != 0) {
                    if (hit) {
                        pi = end;
                        ti++;
                        continue;
                    }
                } else if (t[ti] == '[') {
                    pi++;
                    ti++;
                    continue;
                }
            } else if (c != '?') {
                size_t width = 1;
                if (c == '\\' && !windows_names && pi + 1 < p.size()) {
                    c = p[pi + 1]; // escaped: an ordinary character
                    width = 2;
                }
                if (same_char(c, t[ti], windows_names)) {
                    pi += width;
                    ti++;
                    continue;
                }
            }
        }
        // '*' may swallow anything but a separator.
        if (star_p == std::string_view::npos || is_sep(t[star_t], windows_names)) return false;
        pi = star_p;
        ti = ++star_t;
    }
    while (pi < p.size() && p[pi] == '*')
        pi++;
    return pi == p.size();
}

static bool holds_sep(std::string_view p, bool windows_names) {
    for (char c : p)
        if (is_sep(c, windows_names)) return true;
    return false;
}

// The width of the separator the matcher sees at p[i] (an escaped one on
// POSIX too), 0 when there is none.
static size_t separator_at(std::string_view p, size_t i, bool windows_names) {
    if (is_sep(p[i], windows_names)) return 1;
    if (p[i] == '\\' && !windows_names && i + 1 < p.size() && is_sep(p[i + 1], false)) return 2;
    return 0;
}

// Where the matcher's next piece of the pattern after the one at p[i]
// begins: past an escaped character or a closed bracket expression.
static size_t past_token(std::string_view p, size_t i, bool windows_names) {
    if (p[i] == '\\' && !windows_names && i + 1 < p.size()) return i + 2;
    size_t end = 0;
    if (p[i] == '[') bracket(p, i, 'a', windows_names, &end);
    return end != 0 ? end : i + 1;
}

const char *pattern_never_matches(std::string_view p, bool windows_names) {
    if (p.empty()) return "it is empty";
    // Each bracket expression, found as the matcher finds it: one that is
    // not closed, or that no character a name holds can match.
    for (size_t i = 0; i < p.size();) {
        if (p[i] == '\\' && !windows_names && i + 1 < p.size()) {
            i += 2;
            continue;
        }
        if (p[i] != '[') {
            i++;
            continue;
        }
        size_t end = 0;
        bool any = false;
        for (int c = 1; c < 256 && !any; c++)
            any = bracket(p, i, static_cast<char>(c), windows_names, &end);
        if (end == 0) return "its \"[\" is not closed (\"[[]\" stands for the character itself)";
        if (!any) return "one of its sets in brackets matches no character a name can hold";
        i = end;
    }
    // A walk meets no entry named "." or "..", and a path below the top
    // has neither an empty part nor a separator at either end. The parts
    // are cut where the matcher sees a separator: not inside brackets.
    bool path = holds_sep(p, windows_names);
    for (size_t start = 0;;) {
        size_t end = start, width = 0;
        while (end < p.size() && (width = separator_at(p, end, windows_names)) == 0)
            end = past_token(p, end, windows_names);
        std::string_view part = p.substr(start, end - start);
        if (part == "." || part == "..")
            return path ? "a path below the top has no \".\" or \"..\" part"
                        : "no entry is named \".\" or \"..\"";
        if (part.empty()) {
            if (start == 0)
                return "a path below the top does not begin with a separator (a pattern "
                       "that holds one is matched from the top)";
            if (end == p.size())
                return "a path below the top does not end with a separator (a directory "
                       "left out leaves out all below it)";
            return "a path below the top has no empty part";
        }
        if (end == p.size()) break;
        start = end + width;
    }
    return nullptr;
}

bool excluded(std::string_view name, std::string_view rel, bool windows_names) {
    for (int i = 0; i < pattern_count; i++) {
        std::string_view p = patterns[i];
        if (pattern_match(p, holds_sep(p, windows_names) ? rel : name, windows_names)) return true;
    }
    return false;
}

} // namespace dorv
