#pragma once

#include <functional>
#include <memory>

#include "platform/dispatch/SerialQueue.hpp"
#include "platform/dispatch/TimerScheduler.hpp"

namespace tessary::dispatch {

/// A repeating timer whose handler runs on a serial queue, as a dispatch timer source does:
/// the first tick falls due at the deadline given to start(), then one every interval.
///
/// - Ticks that fall due while one is still waiting on the queue are merged into it, so a slow
///   handler never piles up a backlog.
/// - cancel() stops future ticks, including one already handed to the queue but not yet
///   started. It never interrupts a tick that is running; a caller that must know the last tick
///   has finished waits on the queue (SerialQueue::sync) after cancelling.
/// - The scheduler and the queue must outlive the timer's last tick; the timer keeps the
///   handler alive only while it has ticks to give.
class RepeatingTimer {
public:
    using Handler = std::function<void()>;

    RepeatingTimer(TimerScheduler& scheduler, SerialQueue& queue, Clock::Duration interval, Handler handler);
    /// Cancels.
    ~RepeatingTimer();
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    /// Starts ticking, the first tick due at `firstDeadline`. Does nothing after cancel() or
    /// when already started.
    void start(Clock::TimePoint firstDeadline);

    /// Stops ticking for good. Safe to call more than once and from the handler itself.
    void cancel();

    bool isCancelled() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tessary::dispatch
