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

/// Records every requested sleep instead of sleeping; given a manual clock, also moves it by
/// each pause, as a real sleep would.
class RecordingSleeper final : public Sleeper {
public:
    RecordingSleeper() = default;
    explicit RecordingSleeper(ManualClock& clock) : clock_(&clock) {}

    void sleepFor(std::chrono::microseconds duration) override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            sleeps_.push_back(duration);
        }
        if (clock_ != nullptr) clock_->advance(duration);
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
    ManualClock* clock_ = nullptr;
    mutable std::mutex mutex_;  // guards sleeps_
    std::vector<std::chrono::microseconds> sleeps_;
};

}  // namespace tessary::testing
