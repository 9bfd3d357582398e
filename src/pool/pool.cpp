#include "pool/pool.h"

#include "console/console.h"
#include "console/screen.h"
#include "dir/dir.h"
#include "ftp/ftp.h"
#include "state/ftpinfo.h"
#include "text/text.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace dorv {

int queue_put(file_queue &q, queued_file f) {
    std::unique_lock<std::mutex> hold(q.lock);
    // The walk runs ahead of the sessions by a few files only: a tree of
    // a million files must not sit in memory at once.
    q.changed.wait(hold, [&] { return q.stopped || q.files.size() < q.room; });
    if (q.stopped) return -1;
    q.files.push_back(std::move(f));
    q.changed.notify_all();
    return 0;
}

void queue_close(file_queue &q) {
    std::lock_guard<std::mutex> hold(q.lock);
    q.closed = true;
    q.changed.notify_all();
}

int queue_take(file_queue &q, queued_file &out) {
    std::unique_lock<std::mutex> hold(q.lock);
    // A file in another session's hands may come back to the queue when
    // that session is turned away, so the end is when none is left there.
    q.changed.wait(hold,
                   [&] { return q.stopped || !q.files.empty() || (q.closed && q.in_hand == 0); });
    if (q.stopped || q.files.empty()) return -1;
    out = std::move(q.files.front());
    q.files.pop_front();
    q.in_hand++;
    q.changed.notify_all();
    return 0;
}

void queue_finished(file_queue &q, int result) {
    std::lock_guard<std::mutex> hold(q.lock);
    q.in_hand--;
    if (result == -1) q.failed++;
    q.changed.notify_all();
}

void queue_put_back(file_queue &q, queued_file f) {
    std::lock_guard<std::mutex> hold(q.lock);
    q.in_hand--;
    q.files.push_front(std::move(f));
    q.changed.notify_all();
}

bool queue_leave(file_queue &q, queued_file f) {
    std::lock_guard<std::mutex> hold(q.lock);
    if (q.live <= 1) return false;
    q.live--;
    q.in_hand--;
    q.files.push_front(std::move(f));
    q.changed.notify_all();
    return true;
}

void queue_stop(file_queue &q, const char *message, int status) {
    std::lock_guard<std::mutex> hold(q.lock);
    if (!q.stopped) {
        q.end_text = message;
        q.end_status = status;
    }
    q.stopped = true;
    q.changed.notify_all();
}

void queue_wait(file_queue &q, uint32_t ms) {
    std::unique_lock<std::mutex> hold(q.lock);
    q.changed.wait_for(hold, std::chrono::milliseconds(ms), [&] { return q.stopped; });
}

// Takes the front file without waiting: the file the queue would hand out
// next anyway, known to this session early enough for its first commands
// (and the move to its directory) to go with the last ones of the file
// before.
static int queue_take_ahead(file_queue &q, queued_file &out) {
    std::lock_guard<std::mutex> hold(q.lock);
    if (q.stopped || q.files.empty()) return -1;
    out = std::move(q.files.front());
    q.files.pop_front();
    q.in_hand++;
    q.changed.notify_all();
    return 0;
}

static bool queue_stopped(file_queue &q) {
    std::lock_guard<std::mutex> hold(q.lock);
    return q.stopped;
}

// A session that ends, however it ends.
static void queue_session_ended(file_queue &q) {
    std::lock_guard<std::mutex> hold(q.lock);
    q.live--;
    q.changed.notify_all();
}

// What one session starts from: the queue and the run's options.
struct session_start {
    file_queue *q;
    const ftp_info *run;
    int no;
};

// The file's fields in this session's record, as the walk sets them for
// a session of its own.
static void take_fields(const queued_file &f) {
    ftpinfo_begin_file();
    set_field(ftpinfo.local_file, f.local_file);
    set_field(ftpinfo.remote_dir, f.remote_dir);
    set_field(ftpinfo.remote_file, f.remote_file);
    ftpinfo.local_size = f.size;
    ftpinfo.done = 0;
    ftpinfo.retries_left = f.retries_left;
    ftpinfo.file.file_attempts = f.attempts;
    ftpinfo.file.file_bytes_sent = f.bytes_sent;
    ftpinfo.file.file_started_us = f.started_us;
    // The queue, not the walk, says which file this session takes next.
    ftpinfo.session.next_file[0] = '\0';
    ftpinfo.session.next_dir[0] = '\0';
}

// What the file's attempts on this session came to goes with it when it
// moves to another.
static void keep_stats(queued_file &f) {
    f.attempts = ftpinfo.file.file_attempts;
    f.bytes_sent = ftpinfo.file.file_bytes_sent;
    f.started_us = ftpinfo.file.file_started_us;
}

// A session's file, and the one it took to follow it, if any.
struct session_files {
    queued_file now;
    queued_file next;
    bool have_next = false;
};

// Only a next file whose first commands may go ahead of it is worth taking
// early: any other one would wait in this session while another is free.
static void take_next(file_queue &q, session_files &s) {
    if (!s.have_next && may_go_ahead(AHEAD_OF_FILE_BEFORE) && queue_take_ahead(q, s.next) == 0)
        s.have_next = true;
    set_field(ftpinfo.session.next_file, s.have_next ? s.next.remote_file : std::string());
    set_field(ftpinfo.session.next_dir, s.have_next ? s.next.remote_dir : std::string());
}

// The file taken to follow goes back to the queue's front, untouched, for
// whichever session is free first: this one's file failed, or it ends.
static void give_back_next(file_queue &q, session_files &s) {
    ftpinfo.session.next_file[0] = '\0';
    ftpinfo.session.next_dir[0] = '\0';
    if (!s.have_next) return;
    s.have_next = false;
    queue_put_back(q, std::move(s.next));
}

enum carried {
    GO_ON,       // the file is finished or handed back: take the next
    SESSION_END, // this session ends; the others go on
    RUN_END,     // the run ends
};

// The file's attempts are over: the local file removed when -M asks for
// it, and the file counted as arrived or passed over.
static carried finished(file_queue &q, attempt_outcome o, int result) {
    queue_finished(q, end_file(o, result) == 0 ? 0 : -1);
    return GO_ON;
}

// The login was turned away (421, a limit on sessions, or the connection
// refused): while other sessions remain, this one hands its file back, not
// counting the attempt (the server's limit is not the file's fault), says
// so in one line and ends. The last session shows the refusal and goes on
// as any session does: it waits and tries again.
static bool leave_when_turned_away(file_queue &q, queued_file &f) {
    std::string_view said = ftpinfo.attempt.turned_away_text;
    while (!said.empty() && said.back() == '\n')
        said.remove_suffix(1);
    f.retries_left = ftpinfo.retries_left == -1 ? -1 : ftpinfo.retries_left + 1;
    keep_stats(f);
    f.attempts--;
    bool left = queue_leave(q, f);
    if (left) {
        std::string line = "Session " + std::to_string(ftpinfo.session.session_no) + " ends: ";
        line += said.empty() ? std::string_view("the server refused the connection") : said;
        line += "; the other sessions go on\n";
        say_err(line.c_str());
    } else if (!said.empty()) {
        say_err(ftpinfo.attempt.turned_away_text);
    }
    ftpinfo.attempt.turned_away_text[0] = '\0';
    return left;
}

// A file's attempts on this session, and where they left it.
struct carrying {
    file_queue *q;
    session_files *s;
    bool put_back = false; // the file went back to the queue
    bool left = false;     // this session left the run
    bool stopped = false;  // another session ended the run
};

// One attempt, logged in first when the session is not: the file taken to
// follow is taken only once the login went through, and handed back
// unless this one was finished.
static attempt_outcome carry_attempt(void *p) {
    carrying &c = *static_cast<carrying *>(p);
    attempt_outcome failed;
    if (open_session(&failed) == -1) return failed;
    take_next(*c.q, *c.s);
    attempt_outcome o = session_attempt();
    if (o != ATTEMPT_ARRIVED && o != ATTEMPT_UP_TO_DATE) give_back_next(*c.q, *c.s);
    return o;
}

static bool carry_stopped(void *p) {
    carrying &c = *static_cast<carrying *>(p);
    c.stopped = queue_stopped(*c.q);
    return c.stopped;
}

// The wait ends early when the run is stopped.
static void carry_wait(void *p, uint32_t ms) {
    queue_wait(*static_cast<carrying *>(p)->q, ms);
}

// The server closed this session mid-way: the file goes back, the attempt
// counted, for whichever session is free first.
static bool carry_put_back(void *p) {
    carrying &c = *static_cast<carrying *>(p);
    queued_file &f = c.s->now;
    f.retries_left = ftpinfo.retries_left;
    keep_stats(f);
    queue_put_back(*c.q, f);
    c.put_back = true;
    return true;
}

static bool carry_leave(void *p) {
    carrying &c = *static_cast<carrying *>(p);
    c.left = leave_when_turned_away(*c.q, c.s->now);
    return c.left;
}

// The attempts of one file, as a session of its own makes them (the same
// loop, count, waits and refusals), with two differences: a session the
// server turns away at its login hands the file to the others and ends
// (unless it is the last one), and a session the server closes mid-way
// (421) hands the file back, the attempt counted.
static carried carry(file_queue &q, session_files &s) {
    queued_file &f = s.now;
    take_fields(f);
    if (!f.announced) {
        announce_upload();
        f.announced = true;
    }
    if (begin_file() == -1) return finished(q, ATTEMPT_RETRY_LATER, -1);
    carrying c{&q, &s};
    attempt_ways ways;
    ways.one = carry_attempt;
    ways.ctx = &c;
    ways.stopped = carry_stopped;
    ways.wait = carry_wait;
    ways.put_back = carry_put_back;
    ways.leave = carry_leave;
    attempt_outcome o = run_attempts(ways);
    if (o == ATTEMPT_RUN_ENDS) {
        // Asked for by a step of this session: the others stop too.
        if (!c.stopped) queue_stop(q, ftpinfo.session.end_text, ftpinfo.session.end_status);
        record_file_end(o, -1);
        queue_finished(q, -1);
        return RUN_END;
    }
    if (c.left) return SESSION_END;
    if (c.put_back) return GO_ON;
    return finished(q, o, outcome_status(o));
}

static void run_session(void *p) {
    const session_start *start = static_cast<const session_start *>(p);
    file_queue &q = *start->q;
    ftpinfo_start_session(*start->run, start->no);
    session_files s;
    carried how = GO_ON;
    while (how == GO_ON) {
        if (s.have_next) {
            s.now = std::move(s.next);
            s.have_next = false;
        } else if (queue_take(q, s.now) != 0) {
            break;
        }
        how = carry(q, s);
    }
    give_back_next(q, s);
    end_session();
    // A session that left has been counted out already.
    if (how != SESSION_END) queue_session_ended(q);
}

// Where the walk hands its files on: the queue it is given.
static int to_queue(const walk_item &w, void *queue) {
    queued_file f;
    f.local_file = w.local_file;
    f.remote_dir = w.remote_dir;
    f.remote_file = w.remote_file;
    f.size = w.size;
    f.retries_left = ftpinfo.retries;
    return queue_put(*static_cast<file_queue *>(queue), std::move(f));
}

int upload_dir_parallel(const char *dir) {
    int n = ftpinfo.run->sessions < SESSIONS_MAX ? ftpinfo.run->sessions : SESSIONS_MAX;
    // Each session starts from the run's options as they stand now; the
    // copy stays as it is while they read it.
    auto run = std::make_unique<ftp_info>(ftpinfo);
    file_queue q;
    q.room = static_cast<size_t>(2 * n);
    q.live = n;
    session_start starts[SESSIONS_MAX];
    thread_handle threads[SESSIONS_MAX];
    int started = 0;
    while (started < n) {
        starts[started] = session_start{&q, run.get(), started + 1};
        if (thread_start(run_session, &starts[started], &threads[started]) == -1) break;
        started++;
    }
    if (started < n) {
        std::lock_guard<std::mutex> hold(q.lock);
        q.live -= n - started;
    }
    if (started == 0) {
        // No thread of its own: the tree goes over this one session.
        runinfo.sessions = 1;
        return upload_dir(dir);
    }
    int walked = walk_tree(dir, to_queue, &q);
    screen_walk_done();
    queue_close(q);
    for (int i = 0; i < started; i++)
        thread_join(threads[i]);
    if (q.stopped) fatal_with(q.end_text.c_str(), q.end_status);
    // Once every session has ended, the deletions go over one of this
    // thread's own: no listing is made while files still arrive.
    int errors = walked + q.failed;
    int pruned = prune_tree(dir, errors);
    end_session();
    return errors == 0 && pruned == 0 ? 0 : -1;
}

} // namespace dorv
