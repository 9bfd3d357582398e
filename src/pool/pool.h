// Sessions side by side for a directory upload (-j): the walk hands each
// file, in walk order, to one queue; each session logs in once and takes
// the next file from it until the walk has ended and the queue is empty.
#pragma once

#include "state/ftpinfo.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace dorv {

// One file on its way: what the walk met, and what its attempts so far left.
struct queued_file {
    std::string local_file;
    std::string remote_dir;
    std::string remote_file;
    int64_t size = 0;
    int retries_left = -1;  // attempts left; -1: no limit
    bool announced = false; // its "Upload" line was written
    // What its attempts so far came to, for the record of its end.
    int attempts = 0;
    int64_t bytes_sent = 0;
    uint64_t started_us = 0;
};

// The queue between the walk and the sessions, and what the sessions tell
// the run. Every field is the lock's.
struct file_queue {
    std::mutex lock;
    std::condition_variable changed; // a file came or went, or the run ends
    std::deque<queued_file> files;
    size_t room = 1;     // files the walk may queue ahead of the sessions
    bool closed = false; // the walk handed on its last file
    int in_hand = 0;     // files taken and neither finished nor put back
    int live = 0;        // sessions that have not ended
    int failed = 0;      // files passed over, their attempts used up
    // The run must end: nothing more is taken, and end_text says why.
    bool stopped = false;
    std::string end_text;
    int end_status = 1;
};

// Queues a file behind the others, waiting while the queue is full; -1
// when the run was stopped (the file is not queued).
int queue_put(file_queue &q, queued_file f);
// No more files come from the walk.
void queue_close(file_queue &q);
// Takes the next file into out, waiting for one while the walk goes on
// or a taken file may still come back; -1 when there is none to come, or
// the run was stopped.
int queue_take(file_queue &q, queued_file &out);
// A taken file is finished: arrived (0) or passed over (-1).
void queue_finished(file_queue &q, int result);
// Puts a taken file back in front, for the next session to take.
void queue_put_back(file_queue &q, queued_file f);
// A session leaves the run while others remain, handing its file back
// in front; false (nothing changed) when it is the last one: the run's
// files are then its to carry.
bool queue_leave(file_queue &q, queued_file f);
// Ends the run: the first message and status given are kept; nothing is
// taken any more.
void queue_stop(file_queue &q, const char *message, int status);
// Waits ms milliseconds, or less when the run is stopped first.
void queue_wait(file_queue &q, uint32_t ms);

// Uploads the tree below dir over ftpinfo.run->sessions sessions side by side.
// 0 when every file arrived whole and every entry could be read, -1
// otherwise. What ends a run on one session ends it here, once every
// session has stopped: the message and status 1, as on a single session.
int upload_dir_parallel(const char *dir);

} // namespace dorv
