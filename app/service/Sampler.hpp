#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/history/HistoryStore.hpp"
#include "app/model/RecentSample.hpp"
#include "app/service/ReadingsSource.hpp"
#include "platform/base/Time.hpp"
#include "platform/dispatch/RepeatingTimer.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/dispatch/TimerScheduler.hpp"

namespace tessary::app {

/// The sampling: reads the machine every second (rates need deltas) and every 5 seconds records a
/// history sample, keeps it in the last 15 minutes in memory and tells the listener (the widget
/// snapshot). `tick` is the work of one second, so tests drive it by hand; `start` runs it on a
/// repeating timer of the injected scheduler, its ticks on a serial queue of the sampler's own.
class Sampler {
public:
    static constexpr std::int64_t kHistoryEverySeconds = 5;
    static constexpr std::int64_t kRecentWindowSeconds = 15 * 60;

    /// Called on the sampling queue (or the caller of `tick`) after every history sample.
    using Listener = std::function<void(const MachineReadings& now, const std::vector<RecentSample>& recent)>;

    /// `history` may be null (no history kept). `scheduler` is the clock ticks are timed by.
    Sampler(ReadingsSource& source, HistoryStore* history, const foundation::WallClock& wallClock,
            dispatch::TimerScheduler& scheduler, Listener listener = {});
    ~Sampler();
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;

    /// One second's work: sample the machine; record a history sample when 5 seconds have passed
    /// since the last one (or the wall clock went back).
    void tick();

    /// Runs `tick` once a second until `stop`; the first tick at once, or a second after a tick
    /// already taken. Ticks that fall due while one runs are merged: no burst of catch-up ticks
    /// after a slow tick or a suspended machine.
    void start();
    /// Stops the ticks and waits for one that is running; safe to call twice.
    void stop();
    /// Returns once every tick handed to the sampling queue so far has run (or was cancelled).
    void flush();

    /// The latest readings, nothing before the first tick.
    std::optional<MachineReadings> latest() const;
    /// The history samples of the last 15 minutes, oldest first.
    std::vector<RecentSample> recent() const;

private:
    ReadingsSource& source_;
    HistoryStore* history_;
    const foundation::WallClock& wallClock_;
    dispatch::TimerScheduler& scheduler_;
    Listener listener_;

    mutable std::mutex dataMutex_;  // guards latest_, lastTickAt_, recent_ and lastHistoryAt_
    std::optional<MachineReadings> latest_;
    std::optional<Clock::TimePoint> lastTickAt_;  // when the latest tick began
    std::deque<RecentSample> recent_;
    std::optional<std::int64_t> lastHistoryAt_;

    // Declared before the timer, so the timer (destroyed first) never outlives its queue.
    dispatch::SerialQueue queue_{"Sampler"};
    std::mutex timerMutex_;  // guards timer_ (start and stop may come from different threads)
    std::unique_ptr<dispatch::RepeatingTimer> timer_;
};

}  // namespace tessary::app
