#pragma once

// One measurement serves every caller that arrives while it runs. A caller joins the
// measurement in progress when it asks for the same kind (its key), or waits for that one to
// end and starts the next, which later callers join in turn: callers never queue one
// measurement after another. No lock is held while measuring.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace tessary::app {

template <typename T, typename Key>
class SharedMeasurement {
public:
    /// The result of the measurement in progress with `key`, or of a new one made by `measure`
    /// (a callable returning T) on this thread. An exception from `measure` reaches its own
    /// caller; those that joined it start the next measurement.
    template <typename Measure>
    std::shared_ptr<const T> get(const Key& key, Measure&& measure) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (!running_) break;
            if (runningKey_ == key) {
                const std::uint64_t joined = started_;
                ++sharing_;
                done_.wait(lock, [&] { return finished_ >= joined; });
                --sharing_;
                if (latest_) return latest_;
                continue;
            }
            // Until that one ends; then join the next if another caller of this kind started it.
            const std::uint64_t current = started_;
            ++queued_;
            done_.wait(lock, [&] { return finished_ >= current; });
            --queued_;
        }
        running_ = true;
        runningKey_ = key;
        const std::uint64_t mine = ++started_;
        lock.unlock();
        std::shared_ptr<const T> result;
        try {
            result = std::make_shared<const T>(std::forward<Measure>(measure)());
        } catch (...) {
            finish(mine, nullptr);
            throw;
        }
        finish(mine, result);
        return result;
    }

    /// Callers waiting to share the measurement in progress, and callers waiting for one of
    /// another kind to end (for tests that line callers up).
    int sharing() {
        std::lock_guard<std::mutex> guard(mutex_);
        return sharing_;
    }
    int queued() {
        std::lock_guard<std::mutex> guard(mutex_);
        return queued_;
    }

private:
    void finish(std::uint64_t id, std::shared_ptr<const T> result) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            latest_ = std::move(result);
            finished_ = id;
            running_ = false;
        }
        done_.notify_all();
    }

    std::mutex mutex_;  // guards running_, runningKey_, started_, finished_, latest_, sharing_ and queued_
    std::condition_variable done_;
    bool running_ = false;
    Key runningKey_{};
    std::uint64_t started_ = 0;   // measurements begun
    std::uint64_t finished_ = 0;  // the last one ended
    std::shared_ptr<const T> latest_;
    int sharing_ = 0;
    int queued_ = 0;
};

}  // namespace tessary::app
