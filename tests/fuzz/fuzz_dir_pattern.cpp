// The shaping of a directory name into its search pattern works in fixed
// 128-byte buffers: any name must give either -1 or a terminated pattern
// that fits and ends in '*'; a name of up to 120 characters always fits.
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
    std::string name = fuzz::as_text(data, size > 1024 ? 1024 : size);
    char *shaped = static_cast<char *>(std::malloc(dorv::DIR_PATH_ROOM));
    char *out = static_cast<char *>(std::malloc(dorv::DIR_PATH_ROOM));
    int r = dorv::dir_pattern(name.c_str(), shaped, out);
    if (r == 0) {
        size_t n = strnlen(out, dorv::DIR_PATH_ROOM);
        if (n == dorv::DIR_PATH_ROOM) fuzz::fail("pattern not terminated", data, size);
        if (n == 0 || out[n - 1] != '*') fuzz::fail("pattern not ending in '*'", data, size);
        if (strnlen(shaped, dorv::DIR_PATH_ROOM) == dorv::DIR_PATH_ROOM)
            fuzz::fail("shaped name not terminated", data, size);
    } else if (r != -1) {
        fuzz::fail("result other than 0 or -1", data, size);
    } else if (name.size() <= 120) {
        fuzz::fail("a short name refused", data, size);
    }
    std::free(shaped);
    std::free(out);
    return 0;
}
