/*
 * Checks repeating ticks on two kinds of clock. The fixture's scheduler has a time that moves only
 * when a test advances it, so deadlines can be hit to the millisecond. A due deadline hands the
 * tick to a serial queue with a thread of its own, so the queue has to be drained before the
 * counter means anything. The last two tests run on real time and can only wait, with a bound, for
 * the expected result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/dispatch/ManualTimerScheduler.hpp"
#include "platform/dispatch/RepeatingTimer.hpp"
#include "platform/dispatch/ThreadTimerScheduler.hpp"

namespace tessary::dispatch {
namespace {

using namespace std::chrono_literals;

// Keeps the queue busy until released, so ticks can be caught waiting on it.
class QueueBlocker {
public:
    // Returns once the blocking task is running, so whatever is submitted afterwards must wait
    // behind it. The task uses this object's members, so release() and a drain of the queue have
    // to come before the blocker goes out of scope.
    explicit QueueBlocker(SerialQueue& queue) {
        queue.async([this] {
            std::unique_lock<std::mutex> guard(mutex_);
            running_ = true;
            changed_.notify_all();
            changed_.wait(guard, [this] { return released_; });
        });
        std::unique_lock<std::mutex> guard(mutex_);
        changed_.wait(guard, [this] { return running_; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;  // guards running_ and released_
    std::condition_variable changed_;
    bool running_ = false;
    bool released_ = false;
};

class RepeatingTimerTest : public ::testing::Test {
protected:
    // Moves the clock, then waits for an empty task on the queue. Ticks made due by the advance
    // were queued ahead of it, so they have finished on return. While a QueueBlocker holds the
    // queue this would hang; tests then call scheduler.advance alone.
    void settle(Clock::Duration by) {
        scheduler.advance(by);
        queue.sync([] {});
    }
    ManualTimerScheduler scheduler;
    SerialQueue queue{"timer-test"};
    // Atomic because the handler counts on the queue's thread while the test reads on its own.
    std::atomic<int> ticks{0};
};

TEST_F(RepeatingTimerTest, FirstTickAtTheDeadlineThenEveryInterval) {
    RepeatingTimer timer(scheduler, queue, 5s, [&] { ++ticks; });
    settle(0s);
    EXPECT_EQ(ticks, 0);  // not started yet
    timer.start(scheduler.now());
    // The first deadline is the present moment, so an advance by zero is enough to make it due.
    settle(0s);
    EXPECT_EQ(ticks, 1);
    settle(4999ms);
    EXPECT_EQ(ticks, 1);
    settle(1ms);
    EXPECT_EQ(ticks, 2);
    settle(5s);
    EXPECT_EQ(ticks, 3);
    // A running timer keeps one action scheduled, its next deadline, not a backlog.
    EXPECT_EQ(scheduler.pendingCount(), 1u);
}

TEST_F(RepeatingTimerTest, CancelStopsTicksThatHaveNotStarted) {
    RepeatingTimer timer(scheduler, queue, 5s, [&] { ++ticks; });
    timer.start(scheduler.now());
    settle(0s);
    QueueBlocker blocker(queue);
    scheduler.advance(5s);  // a tick now waits behind the blocker
    // The scheduler has already passed this tick to the queue, so the cancel has to be noticed
    // when the tick's turn comes.
    timer.cancel();
    blocker.release();
    settle(20s);
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(scheduler.pendingCount(), 0u);
    EXPECT_TRUE(timer.isCancelled());
    timer.start(scheduler.now());  // no restart after a cancel
    settle(10s);
    EXPECT_EQ(ticks, 1);
}

TEST_F(RepeatingTimerTest, TicksDueWhileOneWaitsAreMerged) {
    RepeatingTimer timer(scheduler, queue, 5s, [&] { ++ticks; });
    QueueBlocker blocker(queue);
    timer.start(scheduler.now());
    scheduler.advance(15s);  // four deadlines pass while the queue is busy
    blocker.release();
    queue.sync([] {});
    // The deadlines at 0, 5, 10 and 15 s collapse into the one tick that was still waiting; the
    // deadline at 20 s then counts as usual.
    EXPECT_EQ(ticks, 1);
    settle(5s);
    EXPECT_EQ(ticks, 2);
}

TEST_F(RepeatingTimerTest, HandlerMayCancelItsOwnTimer) {
    // Declared empty first so that the handler can refer to the pointer; it is filled before the
    // first tick reads it.
    std::unique_ptr<RepeatingTimer> timer;
    timer = std::make_unique<RepeatingTimer>(scheduler, queue, 1s, [&] {
        ++ticks;
        // Called from inside the tick, so a cancel that waited for the running tick would wait for
        // itself.
        timer->cancel();
    });
    timer->start(scheduler.now());
    settle(0s);
    settle(5s);
    EXPECT_EQ(ticks, 1);
}

TEST_F(RepeatingTimerTest, DestructionCancels) {
    {
        RepeatingTimer timer(scheduler, queue, 1s, [&] { ++ticks; });
        // The first deadline lies a second ahead, so the timer is destroyed before it has ticked.
        timer.start(scheduler.now() + 1s);
    }
    settle(5s);
    EXPECT_EQ(ticks, 0);
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST(ThreadTimerSchedulerTest, RunsDueActionsAndForgetsCancelledOnes) {
    ThreadTimerScheduler scheduler;
    std::mutex mutex;  // guards fired
    std::condition_variable changed;
    std::vector<int> fired;
    auto record = [&](int id) {
        // The id is copied because the parameter is gone by the time the scheduler runs the
        // action.
        return [&, id] {
            std::lock_guard<std::mutex> guard(mutex);
            fired.push_back(id);
            changed.notify_all();
        };
    };
    const auto far = scheduler.now() + std::chrono::hours(1);
    scheduler.schedule(far, record(3));  // never due in this test; dropped with the scheduler
    auto cancelled = scheduler.schedule(scheduler.now(), record(1));
    scheduler.cancel(cancelled);
    scheduler.schedule(scheduler.now(), record(2));
    std::unique_lock<std::mutex> guard(mutex);
    // Action 1 may have fired before its cancel reached the thread; action 2 always fires.
    EXPECT_TRUE(changed.wait_for(guard, 10s, [&] { return !fired.empty() && fired.back() == 2; }));
    EXPECT_EQ(std::count(fired.begin(), fired.end(), 3), 0);
}

TEST(ThreadTimerSchedulerTest, TicksARealTimerOnAQueue) {
    ThreadTimerScheduler scheduler;
    SerialQueue queue("real");
    std::mutex mutex;  // guards ticks
    std::condition_variable changed;
    int ticks = 0;
    RepeatingTimer timer(scheduler, queue, 1ms, [&] {
        std::lock_guard<std::mutex> guard(mutex);
        ++ticks;
        changed.notify_all();
    });
    timer.start(scheduler.now());
    std::unique_lock<std::mutex> guard(mutex);
    EXPECT_TRUE(changed.wait_for(guard, 10s, [&] { return ticks >= 3; }));
    // A tick needs this mutex to finish, so holding it across the sync below could block both
    // threads for good.
    guard.unlock();
    timer.cancel();
    // Waits out a tick that was already under way when the timer was cancelled.
    queue.sync([] {});
}

}  // namespace
}  // namespace tessary::dispatch
