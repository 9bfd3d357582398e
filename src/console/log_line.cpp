// The lines of the run's log (--log): one JSON object each, built with
// nlohmann/json, which escapes every control character and quote and is
// told to put U+FFFD where a name is not valid UTF-8.
#include "console/events.h"
#include "text/text.h"

// Nothing below may throw: where the library would, it stops the program.
#define JSON_NOEXCEPTION
#include <nlohmann/json.hpp>

#include <cstdio>

namespace dorv {

bool valid_utf8(std::string_view s) {
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t more;
        uint32_t cp;
        if (c < 0x80) {
            i++;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (n - i <= more) return false;
        for (size_t k = 1; k <= more; k++) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and what lies past U+10FFFF.
        if ((more == 2 && cp < 0x800) || (more == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += more + 1;
    }
    return true;
}

// "2027-01-02T13:20:00.123Z" for ms since 1970.
std::string utc_text(int64_t ms) {
    // A clock set before 1970 or past the year 9999 shows the nearer end.
    constexpr int64_t LAST_MS = INT64_C(253402300799999); // 9999-12-31T23:59:59.999Z
    ms = ms < 0 ? 0 : ms > LAST_MS ? LAST_MS : ms;
    int64_t secs = ms / 1000;
    int64_t milli = ms - secs * 1000;
    int64_t days = secs / 86400;
    int64_t rem = secs - days * 86400;
    int64_t y, m, d;
    civil_from_days(days, &y, &m, &d);
    char text[96];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
                  static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                  static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                  static_cast<long long>(rem % 60), static_cast<long long>(milli));
    return text;
}

// A name as the log keeps it: its text, and where that text had to stand
// in for bytes that are not UTF-8, the bytes themselves in hexadecimal
// under name + "_hex", so that a program can still find the file.
static void put_name(nlohmann::ordered_json &j, const char *name, std::string_view value) {
    j[name] = std::string(value);
    if (valid_utf8(value)) return;
    std::string hex;
    for (unsigned char c : value) {
        hex += "0123456789abcdef"[c >> 4];
        hex += "0123456789abcdef"[c & 15];
    }
    j[std::string(name) + "_hex"] = hex;
}

static std::string one_line(const nlohmann::ordered_json &j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string log_file_line(const file_event &e, int64_t utc_ms) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["time"] = utc_text(utc_ms);
    j["event"] = "file";
    j["outcome"] = outcome_name(e.outcome);
    put_name(j, "local", e.local_path);
    put_name(j, "remote", e.remote_path);
    if (e.size >= 0) j["size"] = e.size;
    j["bytes_sent"] = e.bytes_sent;
    j["restart_at"] = e.restart_at;
    j["attempts"] = e.attempts;
    j["seconds"] = e.seconds;
    if (!e.reply.empty()) put_name(j, "reply", e.reply);
    if (!e.error.empty()) put_name(j, "error", e.error);
    return one_line(j);
}

std::string log_end_line(const run_totals &t, double seconds, int status, int64_t utc_ms) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["time"] = utc_text(utc_ms);
    j["event"] = "end";
    j["files"] = t.files;
    j["sent"] = t.sent;
    j["sent_bytes"] = t.sent_bytes;
    j["up_to_date"] = t.up_to_date;
    j["failed"] = t.failed;
    j["refused"] = t.refused;
    j["deleted"] = t.deleted;
    j["bytes"] = t.bytes;
    j["seconds"] = seconds;
    j["exit_status"] = status;
    return one_line(j);
}

} // namespace dorv
