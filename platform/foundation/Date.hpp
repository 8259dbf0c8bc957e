#pragma once

#include <chrono>
#include <mutex>

namespace tessary::foundation {

/// A moment in time, UTC-based, to the microsecond. Microseconds rather than the system
/// clock's nanoseconds so that the distant past (year 1) and far future fit in 64 bits.
using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

/// The platform's most distant past date: 0001-01-01T00:00:00Z.
Date distantPast();

/// Seconds from `to` to `from` (negative when `from` is earlier), as Foundation's
/// timeIntervalSinceDate.
double timeIntervalSince(Date from, Date to);

/// The wall-clock time source. Injected wherever code reads "now", so tests and the
/// widget host's --now can fix it.
class WallClock {
public:
    virtual ~WallClock() = default;
    virtual Date now() const = 0;
};

/// The real system clock.
class SystemWallClock final : public WallClock {
public:
    Date now() const override;
    static const SystemWallClock& instance();
};

/// A clock that shows one moment until told otherwise.
class FixedWallClock final : public WallClock {
public:
    explicit FixedWallClock(Date at) : now_(at) {}
    Date now() const override {
        std::lock_guard<std::mutex> guard(mutex_);
        return now_;
    }
    void set(Date at) {
        std::lock_guard<std::mutex> guard(mutex_);
        now_ = at;
    }
    void advance(std::chrono::microseconds by) {
        std::lock_guard<std::mutex> guard(mutex_);
        now_ += by;
    }

private:
    mutable std::mutex mutex_;  // guards now_
    Date now_;
};

}  // namespace tessary::foundation
