#include "platform/dispatch/RepeatingTimer.hpp"

#include <mutex>

namespace tessary::dispatch {

struct RepeatingTimer::State : std::enable_shared_from_this<State> {
    TimerScheduler& scheduler;
    SerialQueue& queue;
    Clock::Duration interval;
    Handler handler;  // never changes after construction

    mutable std::mutex mutex;  // guards the fields below
    bool started = false;
    bool cancelled = false;
    bool tickWaiting = false;  // a tick is on the queue and has not started
    TimerScheduler::Token token = 0;

    State(TimerScheduler& s, SerialQueue& q, Clock::Duration i, Handler h)
        : scheduler(s), queue(q), interval(i), handler(std::move(h)) {}

    // Holds the scheduler's mutex inside ours; the scheduler never calls back into a timer
    // while holding its own, so the order is fixed.
    void armLocked(Clock::TimePoint deadline) {
        token = scheduler.schedule(deadline, [weak = weak_from_this(), deadline] {
            if (auto self = weak.lock()) self->fire(deadline);
        });
    }

    void fire(Clock::TimePoint deadline) {
        std::lock_guard<std::mutex> guard(mutex);
        if (cancelled) return;
        if (!tickWaiting) {
            tickWaiting = true;
            queue.async([self = shared_from_this()] { self->tick(); });
        }
        // The next deadline follows the schedule, not the time the tick actually ran; deadlines
        // already past are skipped so a stalled clock does not cause a burst.
        Clock::TimePoint next = deadline + interval;
        const Clock::TimePoint current = scheduler.now();
        if (interval > Clock::Duration::zero() && next <= current) {
            next += ((current - next) / interval + 1) * interval;
        }
        armLocked(next);
    }

    void tick() {
        {
            std::lock_guard<std::mutex> guard(mutex);
            tickWaiting = false;
            if (cancelled) return;
        }
        handler();
    }
};

RepeatingTimer::RepeatingTimer(TimerScheduler& scheduler, SerialQueue& queue, Clock::Duration interval,
                               Handler handler)
    : state_(std::make_shared<State>(scheduler, queue, interval, std::move(handler))) {}

RepeatingTimer::~RepeatingTimer() { cancel(); }

void RepeatingTimer::start(Clock::TimePoint firstDeadline) {
    std::lock_guard<std::mutex> guard(state_->mutex);
    if (state_->started || state_->cancelled) return;
    state_->started = true;
    state_->armLocked(firstDeadline);
}

void RepeatingTimer::cancel() {
    std::lock_guard<std::mutex> guard(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    if (state_->started) state_->scheduler.cancel(state_->token);
}

bool RepeatingTimer::isCancelled() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->cancelled;
}

}  // namespace tessary::dispatch
