#pragma once

#include <chrono>

namespace tessary {

/// Monotonic time source. Injected wherever code waits or schedules, so tests can
/// drive time by hand instead of sleeping.
class Clock {
public:
    using Duration = std::chrono::nanoseconds;
    using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
};

/// Blocks the calling thread for a while. Injected for the same reason as Clock.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual void sleepFor(std::chrono::microseconds duration) = 0;
};

/// The real steady clock.
class SteadyClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    static SteadyClock& instance();
};

/// Really sleeps (the platform's usleep).
class ThreadSleeper final : public Sleeper {
public:
    void sleepFor(std::chrono::microseconds duration) override;
    static ThreadSleeper& instance();
};

}  // namespace tessary
