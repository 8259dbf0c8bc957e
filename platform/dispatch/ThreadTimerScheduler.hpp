#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/dispatch/TimerScheduler.hpp"

namespace tessary::dispatch {

/// Real-time scheduler: one thread of its own, started on first use, waiting on the steady
/// clock for the next deadline. Destruction drops pending actions and joins the thread.
class ThreadTimerScheduler final : public TimerScheduler {
public:
    ThreadTimerScheduler() = default;
    ~ThreadTimerScheduler() override;
    ThreadTimerScheduler(const ThreadTimerScheduler&) = delete;
    ThreadTimerScheduler& operator=(const ThreadTimerScheduler&) = delete;

    TimePoint now() const override;
    Token schedule(TimePoint deadline, Action action) override;
    void cancel(Token token) override;

private:
    void run();

    std::mutex mutex_;  // guards pending_, nextToken_, stopping_ and the start of thread_
    std::condition_variable wake_;
    std::map<std::pair<TimePoint, Token>, Action> pending_;
    Token nextToken_ = 1;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tessary::dispatch
