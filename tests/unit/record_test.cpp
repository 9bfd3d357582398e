// The record's parts by lifetime: what a new session, a new file and a new
// attempt start from, and what they keep.
#include "state/ftpinfo.h"
#include "text/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <thread>

namespace dorv {
namespace {

// What the session, the file and the attempt before left in the record,
// each part marked by a few of its fields.
void leave_traces() {
    ftpinfo.session.session_open = 1;
    ftpinfo.session.one_at_a_time = 1;
    ftpinfo.session.feat_mlst = 1;
    ftpinfo.session.hash_way = 2;
    ftpinfo.session.end_run = 1;
    set_field(ftpinfo.session.home, "/home/anna");
    set_field(ftpinfo.session.next_file, "b");
    ftpinfo.session.ahead.count = 2;
    ftpinfo.file.file_attempts = 3;
    ftpinfo.file.file_refused = 1;
    ftpinfo.file.copy_ours = 1;
    ftpinfo.file.judged = 1;
    ftpinfo.file.local_kept = 1;
    ftpinfo.file.file_restart_at = 4096;
    set_field(ftpinfo.file.last_reply, "550 refused");
    set_field(ftpinfo.file.last_error, "failed");
    ftpinfo.attempt.data_file = 7;
    ftpinfo.attempt.sent_ahead = 100;
    ftpinfo.attempt.size_checked = 1;
    ftpinfo.attempt.server_closing = 1;
    set_field(ftpinfo.attempt.closing_reply, "421 bye");
    set_field(ftpinfo.attempt.turned_away_text, "too many");
}

struct part {
    const char *name;
    bool (*fresh)(); // nothing of leave_traces is left in it
};

const part PARTS[] = {
    {"session",
     [] {
         const session_info &s = ftpinfo.session;
         return !s.session_open && !s.one_at_a_time && !s.feat_mlst && s.hash_way == 0 &&
                !s.end_run && s.home[0] == '\0' && s.next_file[0] == '\0' && s.ahead.count == 0;
     }},
    {"file",
     [] {
         const file_info &f = ftpinfo.file;
         return f.file_attempts == 0 && !f.file_refused && !f.copy_ours && !f.judged &&
                !f.local_kept && f.file_restart_at == 0 && f.last_reply[0] == '\0' &&
                f.last_error[0] == '\0';
     }},
    {"attempt",
     [] {
         const attempt_info &a = ftpinfo.attempt;
         return a.data_file == -1 && a.sent_ahead == 0 && !a.size_checked && !a.server_closing &&
                a.closing_reply[0] == '\0' && a.turned_away_text[0] == '\0';
     }},
};

// A session of its own thread takes main's options and shares its run,
// but nothing of what main's session, file or attempt knew: a file it
// takes must not show another's attempts, errors or replies.
TEST(Record, NewSessionStartsWithNothingOfMainsSessionFileOrAttempt) {
    ftpinfo_reset();
    set_field(ftpinfo.user, "anna");
    ftpinfo.retries = 5;
    ftpinfo.resume = 0;
    runinfo.reply_timeout_ms = 1234;
    leave_traces();
    const ftp_info &main = ftpinfo;
    bool fresh[std::size(PARTS)] = {};
    bool options = false, shared = false;
    std::thread session([&] {
        ftpinfo_start_session(main, 2);
        for (size_t i = 0; i < std::size(PARTS); i++)
            fresh[i] = PARTS[i].fresh();
        options = std::strcmp(ftpinfo.user, "anna") == 0 && ftpinfo.retries == 5 &&
                  ftpinfo.resume == 0 && ftpinfo.session.session_no == 2;
        shared = ftpinfo.run == &runinfo && ftpinfo.run->reply_timeout_ms == 1234;
    });
    session.join();
    for (size_t i = 0; i < std::size(PARTS); i++)
        EXPECT_TRUE(fresh[i]) << PARTS[i].name;
    EXPECT_TRUE(options);
    EXPECT_TRUE(shared);
    ftpinfo_reset();
}

// A new file keeps the session it goes over; a new attempt keeps its file.
TEST(Record, NewFileAndNewAttemptLeaveWhatOutlivesThem) {
    const struct {
        const char *name;
        void (*begin)();
        bool session_fresh, file_fresh, attempt_fresh;
    } cases[] = {
        {"a new file", ftpinfo_begin_file, false, true, true},
        {"a new attempt", ftpinfo_begin_attempt, false, false, true},
    };
    for (const auto &c : cases) {
        ftpinfo_reset();
        leave_traces();
        c.begin();
        const bool want[] = {c.session_fresh, c.file_fresh, c.attempt_fresh};
        for (size_t i = 0; i < std::size(PARTS); i++)
            EXPECT_EQ(PARTS[i].fresh(), want[i]) << c.name << ": " << PARTS[i].name;
    }
    ftpinfo_reset();
}

} // namespace
} // namespace dorv
