// The server's clock: servers set to local time tell file times in their
// zone. The run learns the offset from a file it stored itself, and judges
// by a time it cannot correct only where the answer holds in every zone.
#include "console/console.h"
#include "ftp/ftp.h"
#include "state/ftpinfo.h"
#include "state/server_clock.h"

#include <cstdio>

namespace dorv {

// Division rounded down, for either sign.
static int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

int clock_offset_from(int64_t told_ms, int64_t stored_ms, int64_t *offset_ms) {
    // Values no clock gives, whose difference might not even be held.
    constexpr int64_t LIMIT = INT64_MAX / 4;
    if (told_ms > LIMIT || told_ms < -LIMIT || stored_ms > LIMIT || stored_ms < -LIMIT) return -1;
    int64_t diff = told_ms - stored_ms;
    // Halfway between two quarter hours rounds up: the copy was written a
    // little before the final reply came.
    int64_t offset = floor_div(diff + OFFSET_STEP_MS / 2, OFFSET_STEP_MS) * OFFSET_STEP_MS;
    if (offset < OFFSET_MIN_MS || offset > OFFSET_MAX_MS) return -1;
    *offset_ms = offset;
    return 0;
}

void describe_offset(int64_t offset_ms, char *out, size_t room) {
    int64_t minutes = (offset_ms < 0 ? -offset_ms : offset_ms) / 60000;
    const char *way = offset_ms < 0 ? "behind" : "ahead of";
    long long h = minutes / 60, m = minutes % 60;
    if (h > 0 && m > 0)
        std::snprintf(out, room, "%lld h %lld min %s", h, m, way);
    else if (h > 0)
        std::snprintf(out, room, "%lld h %s", h, way);
    else
        std::snprintf(out, room, "%lld min %s", m, way);
}

time_verdict compare_told_time(int64_t told_ms, int64_t local_ms, int64_t margin_ms,
                               const int64_t *offset_ms) {
    // Far from any bound the sums below cannot overflow.
    constexpr int64_t LIMIT = INT64_MAX / 4;
    if (told_ms > LIMIT || told_ms < -LIMIT || local_ms > LIMIT || local_ms < -LIMIT)
        return TIME_UNSURE;
    int64_t bar = local_ms + margin_ms;
    if (offset_ms != nullptr) return told_ms - *offset_ms > bar ? TIME_LATER : TIME_NOT_LATER;
    // The told time in UTC lies between these two, as the zone may be.
    if (told_ms - OFFSET_MAX_MS > bar) return TIME_LATER;
    if (told_ms - OFFSET_MIN_MS <= bar) return TIME_NOT_LATER;
    return TIME_UNSURE;
}

bool listed_zone_known() {
    int64_t offset, delta;
    return server_clock_known(&offset) && server_list_delta_known(&delta);
}

time_verdict compare_listed_time(int64_t listed_ms, int span_min, int64_t local_ms) {
    int64_t offset, delta;
    bool known = server_clock_known(&offset) && server_list_delta_known(&delta);
    if (known) offset -= delta;
    const int64_t *zone = known ? &offset : nullptr;
    // Not older than the local file, in whole seconds: the earliest time
    // the listing allows must be, for up to date; the latest must not, for
    // older.
    int64_t latest = listed_ms + (span_min > 0 ? span_min * 60000LL - 1000 : 0);
    if (compare_told_time(listed_ms, local_ms, -1, zone) == TIME_LATER) return TIME_LATER;
    if (compare_told_time(latest, local_ms, -1, zone) == TIME_NOT_LATER) return TIME_NOT_LATER;
    return TIME_UNSURE;
}

void ftp_learn_list_zone(int64_t listed_ms, int span_min, int64_t told_ms) {
    if (span_min != 1) return;
    int64_t d = told_ms - listed_ms;
    // The listing cut the time to its minute: the rest is its zone's.
    int64_t q = floor_div(d - 30000 + OFFSET_STEP_MS / 2, OFFSET_STEP_MS) * OFFSET_STEP_MS;
    if (d - q < 0 || d - q >= 60000 || q < OFFSET_MIN_MS - OFFSET_MAX_MS ||
        q > OFFSET_MAX_MS - OFFSET_MIN_MS)
        return;
    if (!server_list_delta_set(q)) return;
    char words[64];
    describe_offset(-q, words, sizeof words);
    dbg_print("The server's listings tell times %s its MDTM's\n", q == 0 ? "as" : words);
}

int ftp_learn_clock() {
    int64_t offset;
    if (server_clock_known(&offset) || ftpinfo.attempt.stored_at_ms <= 0) return 0;
    // The next file's first commands go with it, as they go with the size
    // check once the clock is known: what MDTM tells judges copies that
    // are there, and of the next file only those go that its directory's
    // listing shows no copy of, or the ones that ask about its copy. Not
    // with -T, whose rename takes them.
    if (!ftpinfo.run->temp_names) {
        queue_cmd("MDTM", store_name());
        queue_next_file();
        send_queued();
    }
    char c = exchange("MDTM", store_name());
    if (c == '\0') return -1;
    int64_t told;
    if (c != '2' || parse_mdtm_reply(ftpinfo.replybuf, &told) == -1) return 0;
    if (clock_offset_from(told, ftpinfo.attempt.stored_at_ms, &offset) == -1) {
        dbg_print("The server's time of %s is no zone's: its times stay unknown\n", store_name());
        return 0;
    }
    if (!server_clock_set(offset) || offset == 0) return 0;
    char words[64];
    describe_offset(offset, words, sizeof words);
    if (!ftpinfo.run->quiet) std::printf("The server's file times run %s UTC: corrected\n", words);
    return 0;
}

} // namespace dorv
