// The data port taken from a 227 reply: any text the server sends must give
// either -1 (no port in it) or a 16-bit port, and the port must be the one
// the reply's fifth and sixth comma-separated fields name.
#include "ftp/ftp.h"
#include "fuzz_common.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// atoi's reading of a field, when it is short enough to be exact: leading
// white space, a sign, at most six digits. Longer numbers saturate inside
// the program, so for them only the range is checked.
static bool small_number(const std::string &field, long *value) {
    size_t i = 0;
    while (i < field.size() && std::isspace(static_cast<unsigned char>(field[i])))
        i++;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) i++;
    size_t digits = 0;
    while (i + digits < field.size() && std::isdigit(static_cast<unsigned char>(field[i + digits])))
        digits++;
    if (digits > 6) return false;
    *value = std::atol(field.c_str());
    return true;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::isolate();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text;
    int port = fuzz::with_reply(data, size, text, dorv::parse_pasv_port);

    // The fields as strtok splits them at ',': runs of commas are one
    // separator and empty fields do not count.
    std::vector<std::string> fields;
    for (size_t i = 0; i < text.size();) {
        while (i < text.size() && text[i] == ',')
            i++;
        if (i == text.size()) break;
        size_t end = text.find(',', i);
        if (end == std::string::npos) end = text.size();
        fields.push_back(text.substr(i, end - i));
        i = end;
    }
    if (fields.size() < 5) {
        if (port != -1) fuzz::fail("a port from a reply with fewer than five fields", data, size);
        return 0;
    }
    if (port < 0 || port > 65535) fuzz::fail("port outside 0..65535", data, size);
    long p1, p2;
    if (!small_number(fields[4], &p1)) return 0;
    long want;
    if (fields.size() == 5) {
        want = static_cast<uint16_t>(p1);
    } else {
        if (!small_number(fields[5], &p2)) return 0;
        want = static_cast<uint16_t>((p1 % 256) * 256 + p2);
    }
    if (port != want) fuzz::fail("port differs from (p1 mod 256) * 256 + p2", data, size);
    return 0;
}
