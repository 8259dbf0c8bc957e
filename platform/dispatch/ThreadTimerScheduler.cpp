/*
 * A single worker sleeps until the earliest deadline in a map ordered by deadline and then token.
 * schedule() and the destructor wake it to look again, and it runs actions unlocked so they can
 * call back in.
 */
#include "platform/dispatch/ThreadTimerScheduler.hpp"

#include <chrono>

namespace tessary::dispatch {

ThreadTimerScheduler::~ThreadTimerScheduler() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
        pending_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

Clock::TimePoint ThreadTimerScheduler::now() const { return std::chrono::steady_clock::now(); }

TimerScheduler::Token ThreadTimerScheduler::schedule(TimePoint deadline, Action action) {
    Token token;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        token = nextToken_++;
        pending_.emplace(std::make_pair(deadline, token), std::move(action));
        // Started under the lock, so two first callers cannot both create a worker; run() blocks
        // on the mutex until this scope ends.
        if (!thread_.joinable()) thread_ = std::thread(&ThreadTimerScheduler::run, this);
    }
    wake_.notify_all();
    return token;
}

void ThreadTimerScheduler::cancel(Token token) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->first.second == token) {
            pending_.erase(it);
            return;
        }
    }
}

void ThreadTimerScheduler::run() {
    std::unique_lock<std::mutex> guard(mutex_);
    while (!stopping_) {
        if (pending_.empty()) {
            wake_.wait(guard);
            continue;
        }
        auto first = pending_.begin();
        const TimePoint deadline = first->first.first;
        if (now() < deadline) {
            // The wait may end early or the first entry may have been cancelled meanwhile, so the
            // loop reads the map again before running anything.
            wake_.wait_until(guard, std::chrono::steady_clock::time_point(deadline.time_since_epoch()));
            continue;
        }
        Action action = std::move(first->second);
        // Once erased, the action can no longer be cancelled by its token.
        pending_.erase(first);
        guard.unlock();
        action();
        guard.lock();
    }
}

}  // namespace tessary::dispatch
