// A LIST line decides what --delete removes: whatever the server sends, a
// line read gives a name that stands in the line itself, after the date,
// to its end (a link's name up to its " -> "), and a name that --delete
// may use can name nothing outside the directory listed.
#include "ftp/ftp.h"
#include "fuzz_common.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::isolate();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Exactly the input's bytes on the heap, NULs included: a read past
    // the line's end is seen.
    std::vector<char> line(data, data + size);
    std::string_view text(line.data(), line.size());
    dorv::listed_entry e;
    int r = dorv::parse_list_line(text, &e);
    if (r != 0 && r != -1) fuzz::fail("a result other than 0 or -1", data, size);
    if (r == 0) {
        if (e.name.empty()) fuzz::fail("an empty name", data, size);
        const char *begin = text.data(), *end = text.data() + text.size();
        if (e.name.data() < begin || e.name.data() + e.name.size() > end)
            fuzz::fail("a name from outside the line", data, size);
        bool to_end = e.name.data() + e.name.size() == end;
        bool link =
            text[0] == 'l' && text.substr(e.name.data() + e.name.size() - begin, 4) == " -> ";
        if (!to_end && !link) fuzz::fail("a name that stops before the line's end", data, size);
        if (e.kind != dorv::LISTED_OTHER && link && !to_end)
            fuzz::fail("a link taken for a file or a directory", data, size);
        if (e.size < -1) fuzz::fail("a negative size", data, size);
    }
    if (dorv::listed_name_safe(text)) {
        for (char c : text) {
            unsigned char u = static_cast<unsigned char>(c);
            if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f)
                fuzz::fail("a safe name with a separator or control character", data, size);
        }
        if (text.empty() || text == "." || text == "..")
            fuzz::fail("a safe name that names no entry", data, size);
        if (text.front() == ' ' || text.back() == ' ')
            fuzz::fail("a safe name with a blank at an end", data, size);
    }
    return 0;
}
