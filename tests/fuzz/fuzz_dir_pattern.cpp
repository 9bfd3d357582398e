// The shaping of a directory name into its search pattern works in fixed
// buffers of DIR_PATH_ROOM bytes: any name, shaped with Windows names or
// POSIX ones, must give either -1 or a terminated pattern that fits and
// ends in '*'; a name as long as the system's paths always fits.
#include "dir/dir.h"
#include "fuzz_common.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::isolate();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The first byte chooses the naming; the rest, repeated, is the name, so
    // names reach the room's end.
    bool windows = size > 0 && (data[0] & 1);
    std::string piece = size > 1 ? fuzz::as_text(data + 1, size - 1) : "";
    std::string name = piece;
    if (!piece.empty() && size > 1 && (data[0] & 2))
        while (name.size() < dorv::DIR_PATH_ROOM)
            name += piece;
    char *shaped = static_cast<char *>(std::malloc(dorv::DIR_PATH_ROOM));
    char *out = static_cast<char *>(std::malloc(dorv::DIR_PATH_ROOM));
    int r = dorv::dir_pattern(name.c_str(), shaped, out, windows);
    if (r == 0) {
        size_t n = strnlen(out, dorv::DIR_PATH_ROOM);
        if (n == dorv::DIR_PATH_ROOM) fuzz::fail("pattern not terminated", data, size);
        if (n == 0 || out[n - 1] != '*') fuzz::fail("pattern not ending in '*'", data, size);
        if (strnlen(shaped, dorv::DIR_PATH_ROOM) == dorv::DIR_PATH_ROOM)
            fuzz::fail("shaped name not terminated", data, size);
    } else if (r != -1) {
        fuzz::fail("result other than 0 or -1", data, size);
    } else if (name.size() < dorv::PATH_LIMIT) {
        fuzz::fail("a short name refused", data, size);
    }
    std::free(shaped);
    std::free(out);
    return 0;
}
