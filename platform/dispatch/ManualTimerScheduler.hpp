#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "platform/dispatch/TimerScheduler.hpp"

namespace tessary::dispatch {

/// A scheduler whose time moves only when told: advance() runs every action that falls due,
/// in deadline order, on the calling thread. For tests and anything that steps time by hand.
class ManualTimerScheduler final : public TimerScheduler {
public:
    TimePoint now() const override;
    Token schedule(TimePoint deadline, Action action) override;
    void cancel(Token token) override;

    /// Moves time forward by `by`, running each action whose deadline is reached, with the
    /// clock standing at that deadline while it runs.
    void advance(Duration by);

    /// Actions waiting for their deadline.
    std::size_t pendingCount() const;

private:
    mutable std::mutex mutex_;  // guards now_, pending_ and nextToken_
    TimePoint now_{};
    std::map<std::pair<TimePoint, Token>, Action> pending_;
    Token nextToken_ = 1;
};

}  // namespace tessary::dispatch
