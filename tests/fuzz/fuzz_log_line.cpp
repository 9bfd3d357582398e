// A line of the run's log (--log) must parse as one JSON object whatever
// the names, the server's reply and the messages hold: one line, ended by
// its line break; a name that is UTF-8 read back as it is, any other given
// by its bytes in hexadecimal beside the stand-in text.
#include "console/events.h"
#include "fuzz_common.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::isolate();
    return 0;
}

static std::string hex(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        out += "0123456789abcdef"[c >> 4];
        out += "0123456789abcdef"[c & 15];
    }
    return out;
}

// Whether the library's own reading finds s well-formed: dropping what is
// not UTF-8 and replacing it give the same text only when there is none.
static bool library_says_utf8(const std::string &s) {
    nlohmann::json j = s;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore) ==
           j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

static void check_name(const nlohmann::json &j, const char *key, const std::string &value,
                       const uint8_t *data, size_t size) {
    std::string hex_key = std::string(key) + "_hex";
    bool utf8 = dorv::valid_utf8(value);
    if (utf8 != library_says_utf8(value))
        fuzz::fail("valid_utf8 and the library disagree", data, size);
    if (!j.contains(key) || !j[key].is_string()) fuzz::fail("a name left out", data, size);
    if (utf8) {
        if (j[key].get<std::string>() != value) fuzz::fail("a UTF-8 name changed", data, size);
        if (j.contains(hex_key)) fuzz::fail("bytes given for a UTF-8 name", data, size);
    } else {
        if (!j.contains(hex_key) || j[hex_key] != hex(value))
            fuzz::fail("a name that is not UTF-8 without its bytes", data, size);
    }
}

static nlohmann::json one_object(const std::string &line, const uint8_t *data, size_t size) {
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1)
        fuzz::fail("not one line ended by its line break", data, size);
    if (line.find('\r') != std::string::npos) fuzz::fail("a bare CR in the line", data, size);
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        fuzz::fail("a line that is not a JSON object", data, size);
    return j;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The fields, NUL-separated: local path, remote path, reply, message.
    std::vector<std::string> fields(4);
    size_t f = 0;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0 && f + 1 < fields.size()) {
            f++;
            continue;
        }
        fields[f] += static_cast<char>(data[i]);
    }
    int64_t n = 0;
    std::memcpy(&n, data, size < sizeof n ? size : sizeof n);
    dorv::file_event e;
    e.outcome = static_cast<dorv::file_outcome>((size > 0 ? data[0] : 0) % 7);
    e.local_path = fields[0];
    e.remote_path = fields[1];
    e.reply = fields[2];
    e.error = fields[3];
    e.size = n;
    // The one value with no negative stands in for the largest.
    int64_t minus_n = n == INT64_MIN ? INT64_MAX : -n;
    e.bytes_sent = minus_n;
    e.restart_at = n / 3;
    e.attempts = static_cast<int>(n);
    e.seconds = static_cast<double>(n) / 7.0;
    nlohmann::json j = one_object(dorv::log_file_line(e, n), data, size);
    check_name(j, "local", fields[0], data, size);
    check_name(j, "remote", fields[1], data, size);
    if (!fields[2].empty()) check_name(j, "reply", fields[2], data, size);
    if (!fields[3].empty()) check_name(j, "error", fields[3], data, size);
    if (j["outcome"] != dorv::outcome_name(e.outcome))
        fuzz::fail("the outcome changed", data, size);
    if (e.size >= 0 && j["size"] != e.size) fuzz::fail("the size changed", data, size);
    if (j["bytes_sent"] != e.bytes_sent) fuzz::fail("the bytes sent changed", data, size);

    dorv::run_totals t;
    t.files = n;
    t.bytes = minus_n;
    nlohmann::json end =
        one_object(dorv::log_end_line(t, e.seconds, static_cast<int>(n), n), data, size);
    if (end["event"] != "end" || end["files"] != n || end["exit_status"] != static_cast<int>(n))
        fuzz::fail("the end line's numbers changed", data, size);
    return 0;
}
