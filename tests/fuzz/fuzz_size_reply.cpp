// The size in a SIZE reply: whatever the server sends, the result is a
// usable offset (never negative), and a plain number is read exactly.
#include "ftp/ftp.h"
#include "fuzz_common.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::isolate();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text;
    int64_t n = fuzz::with_reply(data, size, text, dorv::parse_size_reply);

    if (n < 0) fuzz::fail("negative size", data, size);
    if (text.size() < 4) {
        if (n != 0) fuzz::fail("a size from a reply without room for one", data, size);
        return 0;
    }
    // "213 " and one to eighteen decimal digits (no leading 0, which would
    // make it octal) then anything that is not a digit: exactly that number.
    std::string rest = text.substr(4);
    size_t digits = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits])))
        digits++;
    if (digits == 0 || digits > 18 || rest[0] == '0') return 0;
    if (digits < rest.size() && (rest[digits] == 'x' || rest[digits] == 'X')) return 0;
    int64_t want = std::strtoll(rest.substr(0, digits).c_str(), nullptr, 10);
    if (n != want) fuzz::fail("a plain decimal size read wrong", data, size);
    return 0;
}
