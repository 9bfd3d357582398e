// The time in an MDTM reply decides whether a partial copy may be resumed:
// whatever the server sends, nothing past the reply is read, and a time is
// given only for "213 " and fourteen digits of a real calendar, exactly.
#include "ftp/ftp.h"
#include "fuzz_common.h"

#include <chrono>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::isolate();
    return 0;
}

static int64_t field(const std::string &t, size_t at, size_t n) {
    return std::stoll(t.substr(at, n));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text;
    int64_t ms = -7;
    int r = fuzz::with_reply(data, size, text,
                             [&](const char *reply) { return dorv::parse_mdtm_reply(reply, &ms); });
    if (r == -1) {
        if (ms != -7) fuzz::fail("a refused reply changed the time", data, size);
        return 0;
    }
    if (r != 0) fuzz::fail("a result other than 0 or -1", data, size);
    if (text.size() < 18 || text.compare(0, 4, "213 ") != 0)
        fuzz::fail("a time from a reply without 213 and fourteen digits", data, size);
    for (size_t i = 4; i < 18; i++)
        if (text[i] < '0' || text[i] > '9') fuzz::fail("a time from a non-digit", data, size);
    using namespace std::chrono;
    int64_t y = field(text, 4, 4), mo = field(text, 8, 2), d = field(text, 10, 2);
    int64_t h = field(text, 12, 2), mi = field(text, 14, 2), s = field(text, 16, 2);
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
        fuzz::fail("a time from fields out of range", data, size);
    sys_days day{year{static_cast<int>(y)} / month{static_cast<unsigned>(mo)} /
                 std::chrono::day{static_cast<unsigned>(d)}};
    int64_t want =
        day.time_since_epoch().count() * 86400000LL + h * 3600000 + mi * 60000 + s * 1000;
    if (ms < want || ms > want + 999) fuzz::fail("a time read wrong", data, size);
    return 0;
}
