// The server's clock (src/ftp/clock.cpp): the offset a server set to local
// time tells file times with, learned from a copy just stored, and the
// verdicts on a copy's time that hold whatever the server's zone.
#include "ftp/ftp.h"
#include "state/server_clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace dorv;

namespace {

constexpr int64_t S = 1000, MIN = 60 * S, H = 60 * MIN;
// 2027-01-02 13:00:00 UTC, the moment the copy's transfer ended.
constexpr int64_t STORED = 1798894800LL * S;

TEST(ClockOffsetFrom, RoundsToTheNearestQuarterHourWithinTheWorldsZones) {
    struct {
        int64_t told_minus_stored;
        int ok;
        int64_t offset;
        const char *why;
    } rows[] = {
        {0, 0, 0, "UTC"},
        {-2 * S, 0, 0, "written a moment before the final reply"},
        {3 * MIN, 0, 0, "a clock a few minutes fast is still UTC"},
        {-7 * MIN, 0, 0, "or slow"},
        {9 * H - 1 * S, 0, 9 * H, "Tokyo"},
        {-5 * H + 4 * S, 0, -5 * H, "New York in winter"},
        {5 * H + 30 * MIN - 1 * S, 0, 5 * H + 30 * MIN, "Kolkata"},
        {5 * H + 45 * MIN, 0, 5 * H + 45 * MIN, "Kathmandu"},
        {-3 * H - 30 * MIN, 0, -3 * H - 30 * MIN, "Newfoundland"},
        {7 * MIN + 30 * S, 0, 15 * MIN, "halfway rounds up"},
        {7 * MIN + 29 * S, 0, 0, "just below halfway rounds down"},
        {-7 * MIN - 30 * S, 0, 0, "halfway below zero rounds up too"},
        {-7 * MIN - 31 * S, 0, -15 * MIN, "just past it rounds down"},
        {14 * H, 0, 14 * H, "Kiribati, the furthest east"},
        {-12 * H, 0, -12 * H, "the furthest west"},
        {14 * H + 15 * MIN, -1, 0, "beyond every zone east"},
        {-12 * H - 15 * MIN, -1, 0, "beyond every zone west"},
        {24 * H, -1, 0, "a clock a day wrong is no zone"},
        {-400LL * 24 * H, -1, 0, "a clock from another year"},
        {INT64_MAX / 2, -1, 0, "nothing like a time"},
    };
    for (const auto &r : rows) {
        int64_t offset = -1;
        EXPECT_EQ(clock_offset_from(STORED + r.told_minus_stored, STORED, &offset), r.ok) << r.why;
        if (r.ok == 0) {
            EXPECT_EQ(offset, r.offset) << r.why;
        }
    }
    int64_t offset = 1;
    EXPECT_EQ(clock_offset_from(INT64_MIN, INT64_MAX, &offset), -1);
    EXPECT_EQ(clock_offset_from(INT64_MAX, INT64_MIN, &offset), -1);
    EXPECT_EQ(offset, 1);
}

TEST(DescribeOffset, HoursAndMinutesAheadOrBehind) {
    struct {
        int64_t offset;
        const char *words;
    } rows[] = {
        {9 * H, "9 h ahead of"},
        {-5 * H, "5 h behind"},
        {5 * H + 30 * MIN, "5 h 30 min ahead of"},
        {-9 * H - 30 * MIN, "9 h 30 min behind"},
        {45 * MIN, "45 min ahead of"},
        {-15 * MIN, "15 min behind"},
        {14 * H, "14 h ahead of"},
    };
    for (const auto &r : rows) {
        char out[64];
        describe_offset(r.offset, out, sizeof out);
        EXPECT_EQ(std::string(out), r.words);
    }
}

// A copy's time against the local file's last change: with the offset
// known it is corrected; without, only what holds in every zone from 12 h
// behind to 14 h ahead is said.
TEST(CompareToldTime, SaysOnlyWhatHoldsInEveryZoneItMayBe) {
    const int64_t local = STORED - H;
    const int64_t tokyo = 9 * H, new_york = -5 * H, utc = 0;
    struct {
        int64_t told_minus_local;
        const int64_t *offset;
        time_verdict want;
        const char *why;
    } rows[] = {
        // Known offsets correct the time.
        {3 * S, &utc, TIME_LATER, "UTC, written after the change"},
        {2 * S, &utc, TIME_NOT_LATER, "UTC, within the margin"},
        {9 * H - 1 * H, &tokyo, TIME_NOT_LATER, "Tokyo: an hour before the change"},
        {9 * H + 5 * MIN, &tokyo, TIME_LATER, "Tokyo: five minutes after"},
        {-5 * H + 5 * MIN, &new_york, TIME_LATER, "New York: five minutes after"},
        {-5 * H - 1 * S, &new_york, TIME_NOT_LATER, "New York: before"},
        // Unknown: only the far ends are sure.
        {5 * MIN, nullptr, TIME_UNSURE, "later in UTC, earlier in Tokyo"},
        {-5 * MIN, nullptr, TIME_UNSURE, "earlier in UTC, later in New York"},
        {8 * H, nullptr, TIME_UNSURE, "the issue's Tokyo copy, an hour old"},
        {14 * H + 3 * S, nullptr, TIME_LATER, "later even 14 h ahead"},
        {14 * H + 2 * S, nullptr, TIME_UNSURE, "14 h ahead it is within the margin"},
        {-12 * H + 2 * S, nullptr, TIME_NOT_LATER, "not later even 12 h behind"},
        {-12 * H + 3 * S, nullptr, TIME_UNSURE, "12 h behind it would be later"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(compare_told_time(local + r.told_minus_local, local, 2 * S, r.offset), r.want)
            << r.why;
    // Values no clock gives are never taken for a verdict.
    EXPECT_EQ(compare_told_time(INT64_MAX, local, 2 * S, nullptr), TIME_UNSURE);
    EXPECT_EQ(compare_told_time(local, INT64_MAX, 2 * S, nullptr), TIME_UNSURE);
    EXPECT_EQ(compare_told_time(INT64_MIN, local, 2 * S, &utc), TIME_UNSURE);
}

// The run's finding is set once, shared, and forgotten by a new run.
TEST(ServerClock, TheFirstFindingStands) {
    server_clock_forget();
    int64_t offset = 7;
    EXPECT_FALSE(server_clock_known(&offset));
    EXPECT_EQ(offset, 7);
    EXPECT_TRUE(server_clock_set(9 * H));
    EXPECT_FALSE(server_clock_set(-5 * H));
    ASSERT_TRUE(server_clock_known(&offset));
    EXPECT_EQ(offset, 9 * H);
    server_clock_forget();
    EXPECT_FALSE(server_clock_known(&offset));
}

// A time a LIST told, to the minute (or the day) in the listing's own
// zone: up to date only where every second of that minute is not older
// than the local file, older only where none is; the listing's zone is
// known once a copy told both by it and by MDTM shows how the two stand,
// and the MDTM offset is known.
TEST(CompareListedTime, AMinuteDecidesOnlyWhereAllOfItAgrees) {
    const int64_t local = STORED - H + 30 * S; // 12:00:30
    const int64_t minute = STORED - H;         // 12:00, the local file's own minute
    server_clock_forget();
    // Without the zone: the minute must hold in every zone.
    EXPECT_EQ(compare_listed_time(minute + 15 * H, 1, local), TIME_LATER);
    EXPECT_EQ(compare_listed_time(minute + 13 * H, 1, local), TIME_UNSURE);
    EXPECT_EQ(compare_listed_time(minute - 13 * H, 1, local), TIME_NOT_LATER);
    EXPECT_EQ(compare_listed_time(minute, 1, local), TIME_UNSURE);
    // The MDTM offset alone says nothing of the listing's zone.
    ASSERT_TRUE(server_clock_set(0));
    EXPECT_EQ(compare_listed_time(minute + MIN, 1, local), TIME_UNSURE);
    // A copy listed at 12:00 whose MDTM says 12:00:42: the same zone.
    ftp_learn_list_zone(minute, 1, minute + 42 * S);
    int64_t delta = -1;
    ASSERT_TRUE(server_list_delta_known(&delta));
    EXPECT_EQ(delta, 0);
    struct {
        int64_t listed;
        int span_min;
        time_verdict want;
        const char *why;
    } rows[] = {
        {minute, 1, TIME_UNSURE, "the local file's own minute: MDTM must tell"},
        {minute + MIN, 1, TIME_LATER, "the minute after it"},
        {minute - MIN, 1, TIME_NOT_LATER, "the minute before it"},
        {local, 0, TIME_LATER, "an exact time, the same second"},
        {local - S, 0, TIME_NOT_LATER, "an exact time, a second before"},
        {STORED - 13 * H, 24 * 60, TIME_UNSURE, "the local file's own day"},
        {STORED + 11 * H, 24 * 60, TIME_LATER, "the day after"},
        {STORED - 37 * H, 24 * 60, TIME_NOT_LATER, "the day before"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(compare_listed_time(r.listed, r.span_min, local), r.want) << r.why;
    server_clock_forget();
}

// How a listing's zone stands to MDTM's, from one copy told by both: a
// whole number of quarter hours and less than the minute the listing cut.
TEST(LearnListZone, OnlyAMinuteCutAndWholeQuarterHours) {
    const int64_t minute = STORED;
    struct {
        int64_t listed;
        int span_min;
        int64_t told;
        bool learned;
        int64_t delta;
        const char *why;
    } rows[] = {
        {minute, 1, minute, true, 0, "the same zone, on the minute"},
        {minute, 1, minute + 59 * S + 999, true, 0, "the same zone, the minute's last moment"},
        {minute + 9 * H, 1, minute + 20 * S, true, -9 * H, "listed 9 h ahead of MDTM's UTC"},
        {minute - 5 * H - 30 * MIN, 1, minute + 5 * S, true, 5 * H + 30 * MIN, "listed behind"},
        {minute, 1, minute + 61 * S, false, 0, "more than the minute: the copy changed"},
        {minute, 1, minute - S, false, 0, "before the minute listed"},
        {minute, 24 * 60, minute + 5 * S, false, 0, "a day tells no zone"},
        {minute, 0, minute, false, 0, "no cut minute"},
        {minute + 30 * H, 1, minute, false, 0, "further apart than any two zones"},
    };
    for (const auto &r : rows) {
        server_clock_forget();
        ftp_learn_list_zone(r.listed, r.span_min, r.told);
        int64_t delta = -1;
        EXPECT_EQ(server_list_delta_known(&delta), r.learned) << r.why;
        if (r.learned) {
            EXPECT_EQ(delta, r.delta) << r.why;
        }
    }
    // The first finding stands.
    server_clock_forget();
    ftp_learn_list_zone(minute, 1, minute + 5 * S);
    ftp_learn_list_zone(minute + 9 * H, 1, minute + 5 * S);
    int64_t delta = -1;
    ASSERT_TRUE(server_list_delta_known(&delta));
    EXPECT_EQ(delta, 0);
    server_clock_forget();
}

// A listing 9 h ahead of MDTM (which tells UTC) on a server whose MDTM
// offset is 0: the listing's times are corrected by its own zone.
TEST(CompareListedTime, CorrectedByTheListingsOwnZone) {
    const int64_t local = STORED;
    server_clock_forget();
    ASSERT_TRUE(server_clock_set(0));
    ASSERT_TRUE(server_list_delta_set(-9 * H));
    // Listed 8 h later than the local time, in a zone 9 h ahead: an hour older.
    EXPECT_EQ(compare_listed_time(local + 8 * H, 1, local), TIME_NOT_LATER);
    EXPECT_EQ(compare_listed_time(local + 9 * H + MIN, 1, local), TIME_LATER);
    server_clock_forget();
}

} // namespace
