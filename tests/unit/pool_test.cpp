// The queue between the walk and the sessions: order, its room, files
// that come back, a session that leaves, and the end of a run.
#include "pool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace dorv {
namespace {

queued_file file_named(const std::string &name) {
    queued_file f;
    f.local_file = "tree/" + name;
    f.remote_dir = "up/tree";
    f.remote_file = name;
    return f;
}

// Waits (bounded) until cond holds; false when it never did.
template <typename F>
bool soon(F cond) {
    for (int i = 0; i < 400; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

TEST(FileQueue, TakersGetFilesInTheOrderPut) {
    file_queue q;
    q.room = 8;
    for (const char *n : {"a", "b", "c"})
        ASSERT_EQ(queue_put(q, file_named(n)), 0);
    queue_close(q);
    std::vector<std::string> got;
    queued_file f;
    while (queue_take(q, f) == 0) {
        got.push_back(f.remote_file);
        queue_finished(q, 0);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(q.failed, 0);
}

// The walk waits while the queue is full, and goes on once a file is taken.
TEST(FileQueue, PutWaitsForRoom) {
    file_queue q;
    q.room = 2;
    ASSERT_EQ(queue_put(q, file_named("a")), 0);
    ASSERT_EQ(queue_put(q, file_named("b")), 0);
    std::atomic<bool> put{false};
    std::thread walker([&] {
        queue_put(q, file_named("c"));
        put = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(put) << "a full queue took one more";
    queued_file f;
    ASSERT_EQ(queue_take(q, f), 0);
    EXPECT_TRUE(soon([&] { return put.load(); }));
    walker.join();
    EXPECT_EQ(q.files.size(), 2u);
}

// A taker waits while the walk goes on, and learns of the end when it ends.
TEST(FileQueue, TakeWaitsUntilAFileOrTheEnd) {
    file_queue q;
    q.room = 4;
    std::atomic<int> result{1};
    std::thread taker([&] {
        queued_file f;
        result = queue_take(q, f);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(result, 1) << "a take returned before anything came";
    queue_close(q);
    EXPECT_TRUE(soon([&] { return result.load() != 1; }));
    taker.join();
    EXPECT_EQ(result, -1);
}

// While a file is in a session's hands, another session does not end:
// that file may come back, and it must then be carried.
TEST(FileQueue, AFileInHandKeepsTheOthersWaitingAndComesBackFirst) {
    file_queue q;
    q.room = 4;
    q.live = 2;
    ASSERT_EQ(queue_put(q, file_named("a")), 0);
    ASSERT_EQ(queue_put(q, file_named("b")), 0);
    queue_close(q);
    queued_file held;
    ASSERT_EQ(queue_take(q, held), 0);
    std::vector<std::string> second;
    std::atomic<bool> ended{false};
    std::thread other([&] {
        queued_file f;
        while (queue_take(q, f) == 0) {
            second.push_back(f.remote_file);
            queue_finished(q, 0);
        }
        ended = true;
    });
    // b is taken and finished; the other session still waits for a.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(ended);
    EXPECT_TRUE(queue_leave(q, held));
    EXPECT_TRUE(soon([&] { return ended.load(); }));
    other.join();
    EXPECT_EQ(second, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(q.live, 1);
}

TEST(FileQueue, PutBackGoesInFront) {
    file_queue q;
    q.room = 4;
    ASSERT_EQ(queue_put(q, file_named("a")), 0);
    ASSERT_EQ(queue_put(q, file_named("b")), 0);
    queued_file f;
    ASSERT_EQ(queue_take(q, f), 0);
    f.retries_left = 1;
    queue_put_back(q, f);
    ASSERT_EQ(queue_take(q, f), 0);
    EXPECT_EQ(f.remote_file, "a");
    EXPECT_EQ(f.retries_left, 1);
}

// The last session does not leave: the files are its to carry.
TEST(FileQueue, TheLastSessionCannotLeave) {
    file_queue q;
    q.room = 4;
    q.live = 1;
    ASSERT_EQ(queue_put(q, file_named("a")), 0);
    queued_file f;
    ASSERT_EQ(queue_take(q, f), 0);
    EXPECT_FALSE(queue_leave(q, f));
    EXPECT_EQ(q.live, 1);
    EXPECT_TRUE(q.files.empty());
    EXPECT_EQ(q.in_hand, 1);
}

TEST(FileQueue, PassedOverFilesAreCounted) {
    file_queue q;
    q.room = 4;
    ASSERT_EQ(queue_put(q, file_named("a")), 0);
    ASSERT_EQ(queue_put(q, file_named("b")), 0);
    queue_close(q);
    queued_file f;
    ASSERT_EQ(queue_take(q, f), 0);
    queue_finished(q, -1);
    ASSERT_EQ(queue_take(q, f), 0);
    queue_finished(q, 0);
    EXPECT_EQ(queue_take(q, f), -1);
    EXPECT_EQ(q.failed, 1);
}

// The end of the run wakes the walk waiting for room and every taker; the
// first reason given is the one kept.
TEST(FileQueue, StopWakesEveryoneAndKeepsTheFirstMessage) {
    file_queue q;
    q.room = 1;
    ASSERT_EQ(queue_put(q, file_named("a")), 0);
    std::atomic<int> put{1};
    std::thread walker([&] { put = queue_put(q, file_named("b")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    queue_stop(q, "first reason", 255);
    queue_stop(q, "second reason", 1);
    EXPECT_TRUE(soon([&] { return put.load() != 1; }));
    walker.join();
    EXPECT_EQ(put, -1);
    queued_file f;
    EXPECT_EQ(queue_take(q, f), -1) << "a file was taken after the stop";
    EXPECT_EQ(q.end_text, "first reason");
    EXPECT_EQ(q.end_status, 255);
    auto t0 = std::chrono::steady_clock::now();
    queue_wait(q, 60000);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

} // namespace
} // namespace dorv
