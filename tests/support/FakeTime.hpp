#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "platform/base/Time.hpp"

namespace tessary::testing {

/// A clock that moves only when a test says so.
class ManualClock final : public Clock {
public:
    TimePoint now() const override {
        std::lock_guard<std::mutex> guard(mutex_);
        return now_;
    }
    void advance(Duration by) {
        std::lock_guard<std::mutex> guard(mutex_);
        now_ += by;
    }

private:
    mutable std::mutex mutex_;  // guards now_
    TimePoint now_{};
};

/// Records every requested sleep instead of sleeping.
class RecordingSleeper final : public Sleeper {
public:
    void sleepFor(std::chrono::microseconds duration) override {
        std::lock_guard<std::mutex> guard(mutex_);
        sleeps_.push_back(duration);
    }
    std::vector<std::chrono::microseconds> sleeps() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return sleeps_;
    }
    std::chrono::microseconds total() const {
        std::lock_guard<std::mutex> guard(mutex_);
        std::chrono::microseconds sum{0};
        for (auto s : sleeps_) sum += s;
        return sum;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        sleeps_.clear();
    }

private:
    mutable std::mutex mutex_;  // guards sleeps_
    std::vector<std::chrono::microseconds> sleeps_;
};

}  // namespace tessary::testing
