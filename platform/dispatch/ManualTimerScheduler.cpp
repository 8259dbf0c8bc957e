/*
 * Pending actions sit in a map keyed by deadline and then token, so those due together run in the
 * order they were scheduled. Callers add and remove entries under the mutex, and advance() takes
 * them out one by one.
 */
#include "platform/dispatch/ManualTimerScheduler.hpp"

namespace tessary::dispatch {

Clock::TimePoint ManualTimerScheduler::now() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return now_;
}

TimerScheduler::Token ManualTimerScheduler::schedule(TimePoint deadline, Action action) {
    std::lock_guard<std::mutex> guard(mutex_);
    Token token = nextToken_++;
    pending_.emplace(std::make_pair(deadline, token), std::move(action));
    return token;
}

void ManualTimerScheduler::cancel(Token token) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->first.second == token) {
            pending_.erase(it);
            return;
        }
    }
}

void ManualTimerScheduler::advance(Duration by) {
    std::unique_lock<std::mutex> guard(mutex_);
    const TimePoint target = now_ + by;
    // Looks up the earliest entry afresh each round, so an action that schedules another one due
    // by target gets it run in this same call.
    while (!pending_.empty() && pending_.begin()->first.first <= target) {
        auto first = pending_.begin();
        // An overdue deadline never turns time back: with now_ at 10 and a deadline of 7, now_
        // stays 10.
        if (first->first.first > now_) now_ = first->first.first;
        Action action = std::move(first->second);
        pending_.erase(first);
        // Actions may schedule or cancel, so they run without the lock.
        guard.unlock();
        action();
        guard.lock();
    }
    now_ = target;
}

std::size_t ManualTimerScheduler::pendingCount() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return pending_.size();
}

}  // namespace tessary::dispatch
