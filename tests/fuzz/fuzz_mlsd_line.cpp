// A listing line decides whether a file is sent at all (-N): whatever the
// server lists, nothing outside the line is read, a name is always the
// text after the facts' blank, and a size or time is given only when the
// line says so in full.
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
    int r = dorv::parse_mlsd_line(text, &e);
    if (r == -1) return 0;
    if (r != 0) fuzz::fail("a result other than 0 or -1", data, size);
    size_t blank = text.find(' ');
    if (blank == std::string_view::npos) fuzz::fail("a line without a blank", data, size);
    if (e.name.data() != text.data() + blank + 1 || e.name.size() != text.size() - blank - 1)
        fuzz::fail("a name that is not the text after the first blank", data, size);
    if (e.name.empty()) fuzz::fail("an empty name", data, size);
    std::string_view facts = text.substr(0, blank);
    if (e.size != -1 && e.size < 0) fuzz::fail("a negative size", data, size);
    if (e.size != -1 && facts.find('=') == std::string_view::npos)
        fuzz::fail("a size without a fact", data, size);
    if (e.mtime_ms != -1 && facts.find('=') == std::string_view::npos)
        fuzz::fail("a time without a fact", data, size);
    return 0;
}
