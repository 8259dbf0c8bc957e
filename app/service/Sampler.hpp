#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/history/HistoryStore.hpp"
#include "app/model/RecentSample.hpp"
#include "app/service/ReadingsSource.hpp"
#include "platform/base/Time.hpp"

namespace tessary::app {

/// The one sampling thread: reads the machine every second (rates need deltas) and every
/// 5 seconds records a history sample, keeps it in the last 15 minutes in memory and tells the
/// listener (the widget snapshot). `tick` is the work of one second, so tests drive it by hand.
class Sampler {
public:
    static constexpr std::int64_t kHistoryEverySeconds = 5;
    static constexpr std::int64_t kRecentWindowSeconds = 15 * 60;

    /// Called on the sampling thread after every history sample.
    using Listener = std::function<void(const MachineReadings& now, const std::vector<RecentSample>& recent)>;

    /// `history` may be null (no history kept).
    Sampler(ReadingsSource& source, HistoryStore* history, const foundation::WallClock& wallClock,
            const Clock& clock, Listener listener = {});
    ~Sampler();
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;

    /// One second's work: sample the machine; record a history sample when 5 seconds have passed
    /// since the last one (or the wall clock went back).
    void tick();

    /// Runs `tick` once a second on a thread of its own until `stop`; the first tick at once, or
    /// a second after a tick already taken.
    void start();
    /// Stops the thread after its current tick; safe to call twice.
    void stop();

    /// The latest readings, nothing before the first tick.
    std::optional<MachineReadings> latest() const;
    /// The history samples of the last 15 minutes, oldest first.
    std::vector<RecentSample> recent() const;

private:
    void run();

    ReadingsSource& source_;
    HistoryStore* history_;
    const foundation::WallClock& wallClock_;
    const Clock& clock_;
    Listener listener_;

    mutable std::mutex dataMutex_;  // guards latest_, lastTickAt_, recent_ and lastHistoryAt_
    std::optional<MachineReadings> latest_;
    std::optional<Clock::TimePoint> lastTickAt_;  // when the latest tick began
    std::deque<RecentSample> recent_;
    std::optional<std::int64_t> lastHistoryAt_;

    std::mutex runMutex_;  // guards stopping_
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tessary::app
