#pragma once

#include <cstdint>
#include <functional>

#include "platform/base/Time.hpp"

namespace tessary::dispatch {

/// Calls actions at points in time. It is the clock that timers read, so a scheduler driven by
/// hand (ManualTimerScheduler) lets tests step time without waiting.
class TimerScheduler : public Clock {
public:
    using Action = std::function<void()>;
    using Token = std::uint64_t;

    /// Runs `action` once, at or after `deadline`, on a thread of the scheduler's choosing.
    /// Actions must be short: they hand work to a queue rather than doing it.
    virtual Token schedule(TimePoint deadline, Action action) = 0;

    /// Forgets an action that has not started; one already running is not interrupted.
    virtual void cancel(Token token) = 0;
};

}  // namespace tessary::dispatch
