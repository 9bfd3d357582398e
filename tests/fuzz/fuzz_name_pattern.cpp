// -x patterns come from the command line and names from the disk: any
// pair is matched without reading outside either, in time that grows with
// their lengths' product at most, and as the simple definition says for
// patterns of plain characters and '*'; and a pattern refused as one that
// can never match matches nothing a walk meets.
#include "dir/dir.h"
#include "fuzz_common.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::isolate();
    return 0;
}

// The definition, for patterns without '?', '[' or '\\': whether the
// pattern from i on matches the name from j on, worked out for every i and
// j from the ends back (the plain recursion takes exponential time on a
// run of '*').
static bool plain_match(std::string_view p, std::string_view t) {
    std::vector<std::vector<char>> m(p.size() + 1, std::vector<char>(t.size() + 1, 0));
    m[p.size()][t.size()] = 1;
    for (size_t i = p.size(); i-- > 0;)
        for (size_t j = t.size() + 1; j-- > 0;) {
            if (p[i] == '*')
                m[i][j] = m[i + 1][j] || (j < t.size() && t[j] != '/' && m[i][j + 1]);
            else
                m[i][j] = j < t.size() && p[i] == t[j] && m[i + 1][j + 1];
        }
    return m[0][0] != 0;
}

// Whether t could be a name or a path below the top that a walk meets:
// not empty, no empty, "." or ".." part, no separator at either end, no
// NUL (no system keeps one in a name).
static bool walk_may_meet(std::string_view t, bool windows_names) {
    if (t.find('\0') != std::string_view::npos) return false;
    size_t start = 0;
    for (;;) {
        size_t end = start;
        while (end < t.size() && t[end] != '/' && !(windows_names && t[end] == '\\'))
            end++;
        std::string_view part = t.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == t.size()) return true;
        start = end + 1;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The first byte splits the rest into a pattern and a name.
    if (size < 1) return 0;
    size_t rest = size - 1;
    size_t cut = rest == 0 ? 0 : data[0] % (rest + 1);
    std::vector<char> pattern(data + 1, data + 1 + cut);
    std::vector<char> name(data + 1 + pattern.size(), data + size);
    std::string_view p(pattern.data(), pattern.size()), t(name.data(), name.size());
    bool posix = dorv::pattern_match(p, t, false);
    bool windows = dorv::pattern_match(p, t, true);
    // A pattern refused as one that can never match matches no name or path
    // a walk may meet (an unclosed '[' aside, refused as a slip though the
    // matcher takes it for the character).
    for (bool win : {false, true}) {
        const char *why = dorv::pattern_never_matches(p, win);
        if (why == nullptr || std::string_view(why).find("not closed") != std::string_view::npos)
            continue;
        if ((win ? windows : posix) && walk_may_meet(t, win))
            fuzz::fail("a pattern refused as never matching matched", data, size);
    }
    if (p.find_first_of("?[\\") == std::string_view::npos && p.size() <= 12 && t.size() <= 24 &&
        posix != plain_match(p, t))
        fuzz::fail("a plain pattern matched against its definition", data, size);
    return 0;
}
