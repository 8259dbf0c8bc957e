/*
 * Pins down what callers may rely on in a serial queue: tasks run in submission order on a thread
 * of its own, sync waits for what was queued before it, and destruction still runs what is
 * waiting. Several tests use an empty sync as a barrier before they read plain variables written
 * by tasks. Where a task must be caught in the middle, a mutex and a condition variable fix the
 * moment instead of a sleep.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/SerialQueue.hpp"

namespace tessary::dispatch {
namespace {

TEST(SerialQueueTest, RunsTasksInOrderOnItsOwnThread) {
    SerialQueue queue("com.orvane.test.queue");
    EXPECT_EQ(queue.label(), "com.orvane.test.queue");
    std::vector<int> order;  // touched only on the queue until sync returns
    std::thread::id worker;
    bool currentInside = false;
    for (int i = 0; i < 100; ++i) {
        // Each task copies i, since the loop variable has moved on or ended by the time the task
        // runs.
        queue.async([&, i] {
            order.push_back(i);
            worker = std::this_thread::get_id();
            currentInside = queue.isCurrent();
        });
    }
    queue.sync([] {});
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_TRUE(currentInside);
    EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueueTest, SyncFromInsideTheQueueRunsInline) {
    SerialQueue queue("inline");
    bool ran = false;
    // The inner call is made on the queue's own thread. Queued normally, it would wait for the
    // outer task, which is itself waiting for it.
    queue.sync([&] { queue.sync([&] { ran = true; }); });
    EXPECT_TRUE(ran);
}

TEST(SerialQueueTest, PendingCountSeesTasksBehindARunningOne) {
    SerialQueue queue("pending");
    std::mutex mutex;  // guards started and release
    std::condition_variable changed;
    bool started = false, release = false;
    queue.async([&] {
        std::unique_lock<std::mutex> guard(mutex);
        started = true;
        changed.notify_all();
        changed.wait(guard, [&] { return release; });
    });
    {
        // Without this wait the first task might still be in the waiting list, and the count below
        // would be 2.
        std::unique_lock<std::mutex> guard(mutex);
        changed.wait(guard, [&] { return started; });
    }
    queue.async([] {});
    // Only the empty task counts; the one that is running is no longer pending.
    EXPECT_EQ(queue.pendingCount(), 1u);
    {
        std::lock_guard<std::mutex> guard(mutex);
        release = true;
    }
    changed.notify_all();
    queue.sync([] {});
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST(SerialQueueTest, DestructionRunsWhatWasSubmitted) {
    std::atomic<int> ran{0};
    {
        SerialQueue queue("drain");
        // Some of these may still be waiting when the scope ends, so the destructor has to run
        // them before it returns.
        for (int i = 0; i < 50; ++i) queue.async([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 50);
}

TEST(SerialQueueTest, ATaskMayDropTheLastOwnerOfItsQueue) {
    auto queue = std::make_shared<SerialQueue>("self");
    std::mutex mutex;  // guards done
    std::condition_variable finished;
    bool done = false;
    // Taken before the move below, which leaves the shared pointer empty and the task as the
    // queue's sole owner.
    auto* raw = queue.get();
    raw->async([owner = std::move(queue), &mutex, &finished, &done]() mutable {
        owner.reset();  // the queue is destroyed here, on its own thread
        // The captured references are used after the queue is gone, so the running task must not
        // be stored in something that dies with the queue.
        std::lock_guard<std::mutex> guard(mutex);
        done = true;
        finished.notify_all();
    });
    std::unique_lock<std::mutex> guard(mutex);
    EXPECT_TRUE(finished.wait_for(guard, std::chrono::seconds(10), [&] { return done; }));
}

}  // namespace
}  // namespace tessary::dispatch
