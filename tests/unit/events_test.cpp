// The record of each file's end and the run's totals drawn from it.
#include "console/events.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace dorv {
namespace {

// Each outcome counts where a person reading the summary expects it: a
// file kept or renamed arrived all the same, a refused one failed.
TEST(Events, EachOutcomeCountsWhereTheSummarySaysIt) {
    struct {
        file_outcome o;
        int64_t sent, up_to_date, failed, refused, deleted;
    } cases[] = {
        {OUTCOME_SENT, 1, 0, 0, 0, 0},    {OUTCOME_KEPT, 1, 0, 0, 0, 0},
        {OUTCOME_RENAMED, 1, 0, 0, 0, 0}, {OUTCOME_UP_TO_DATE, 0, 1, 0, 0, 0},
        {OUTCOME_FAILED, 0, 0, 1, 0, 0},  {OUTCOME_REFUSED, 0, 0, 1, 1, 0},
        {OUTCOME_DELETED, 0, 0, 0, 0, 1},
    };
    for (const auto &c : cases) {
        run_begin();
        file_event e;
        e.outcome = c.o;
        e.bytes_sent = 100;
        record_file(e);
        run_totals t = run_totals_now();
        std::string label = outcome_name(c.o);
        EXPECT_EQ(t.files, 1) << label;
        EXPECT_EQ(t.sent, c.sent) << label;
        EXPECT_EQ(t.sent_bytes, 100 * c.sent) << label;
        EXPECT_EQ(t.up_to_date, c.up_to_date) << label;
        EXPECT_EQ(t.failed, c.failed) << label;
        EXPECT_EQ(t.refused, c.refused) << label;
        EXPECT_EQ(t.deleted, c.deleted) << label;
        // Bytes that went for a file that then failed still went.
        EXPECT_EQ(t.bytes, 100) << label;
    }
}

// Sessions side by side record their files at once: no count is lost.
TEST(Events, SessionsSideBySideLoseNoCount) {
    run_begin();
    constexpr int THREADS = 8, FILES = 2000;
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; i++)
        threads.emplace_back([i] {
            for (int k = 0; k < FILES; k++) {
                file_event e;
                e.outcome = (k + i) % 2 == 0 ? OUTCOME_SENT : OUTCOME_FAILED;
                e.bytes_sent = 3;
                record_file(e);
                (void)run_totals_now();
            }
        });
    for (auto &t : threads)
        t.join();
    run_totals t = run_totals_now();
    EXPECT_EQ(t.files, THREADS * FILES);
    EXPECT_EQ(t.sent, THREADS * FILES / 2);
    EXPECT_EQ(t.failed, THREADS * FILES / 2);
    EXPECT_EQ(t.bytes, 3 * THREADS * FILES);
}

TEST(Events, SummaryLineNamesCountsTimeAndRate) {
    run_totals t;
    t.sent = 1;
    t.sent_bytes = 2000000;
    t.bytes = 3000000; // a failed file's bytes count in the rate
    t.up_to_date = 4;
    t.failed = 2;
    t.deleted = 7;
    EXPECT_EQ(summary_line(t, 1.5),
              "1 file sent (2000000 bytes), 4 up to date, 2 failed, 7 deleted in 1.50 s, "
              "2000.00 kByte/s\n");
    t.sent = 0;
    t.sent_bytes = t.bytes = 0;
    // A run over before the clock moved has no rate to divide by.
    EXPECT_EQ(
        summary_line(t, 0),
        "0 files sent (0 bytes), 4 up to date, 2 failed, 7 deleted in 0.00 s, 0.00 kByte/s\n");
}

// The log's times: leap days, the ends of a day, and a clock out of range.
TEST(Events, UtcTextOfTheLogsTimes) {
    struct {
        int64_t ms;
        const char *text;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {951868799999, "2000-02-29T23:59:59.999Z"},
        {1709164800000, "2024-02-29T00:00:00.000Z"},
        {1798891200123, "2027-01-02T12:00:00.123Z"},
        {-1, "1970-01-01T00:00:00.000Z"},
        {INT64_MAX, "9999-12-31T23:59:59.999Z"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(utc_text(c.ms), c.text) << c.ms;
}

TEST(Events, ValidUtf8RefusesWhatIsNotWellFormed) {
    struct {
        const char *bytes;
        bool valid;
    } cases[] = {
        {"plain", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e", true},
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF, the last
        {"\xff", false},             // never in UTF-8
        {"\xc0\xaf", false},         // an overlong '/'
        {"\xe0\x80\xaf", false},     // the same in three bytes
        {"\xed\xa0\x80", false},     // a surrogate
        {"\xf4\x90\x80\x80", false}, // past U+10FFFF
        {"\xe2\x82", false},         // cut short at the end
        {"\xe2\x82x", false},        // cut short before a character
        {"\x80", false},             // a continuation alone
    };
    for (const auto &c : cases)
        EXPECT_EQ(valid_utf8(c.bytes), c.valid) << c.bytes;
}

// A file's line names it by its bytes when it is not UTF-8, and leaves out
// the reply and message of a file that arrived.
TEST(Events, LogLineOfAFile) {
    file_event e;
    e.outcome = OUTCOME_REFUSED;
    e.local_path = "tree/caf\xe9";
    e.remote_path = "in/\"q\"\n";
    e.size = 5;
    e.attempts = 2;
    e.reply = "550 no";
    EXPECT_EQ(log_file_line(e, 1798891200123),
              "{\"time\":\"2027-01-02T12:00:00.123Z\",\"event\":\"file\",\"outcome\":\"refused\","
              "\"local\":\"tree/caf\xef\xbf\xbd\",\"local_hex\":\"747265652f636166e9\","
              "\"remote\":\"in/\\\"q\\\"\\n\",\"size\":5,\"bytes_sent\":0,\"restart_at\":0,"
              "\"attempts\":2,\"seconds\":0.0,\"reply\":\"550 no\"}\n");
}

} // namespace
} // namespace dorv
