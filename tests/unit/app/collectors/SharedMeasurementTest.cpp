/*
 * Checks how concurrent callers share one running measurement, with real threads but no timed
 * sleeps. A HeldMeasurement blocks inside the call until the test releases it. Meanwhile the test
 * polls the counters of SharedMeasurement until the expected callers have joined or queued, and
 * only then lets the measurement end. The last test covers a measurement that throws.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "app/collectors/SharedMeasurement.hpp"

namespace tessary::app {
namespace {

/// A measurement that runs until the test lets it end, counting how many were made.
class HeldMeasurement {
public:
    // Counts before it blocks, so a test that sees made leave 0 knows the measurement is under way
    // and still held.
    int operator()() {
        ++made;
        gate_.wait();
        return made.load();
    }
    // May be called once per object, since a promise throws when its value is set a second time.
    void release() { release_.set_value(); }
    std::atomic<int> made{0};

private:
    // Must stay declared before gate_, whose initialiser takes its future from this promise.
    std::promise<void> release_;
    std::shared_future<void> gate_ = release_.get_future().share();
};

void waitUntilSharing(SharedMeasurement<int, int>& shared, int callers) {
    while (shared.sharing() < callers) std::this_thread::yield();
}

TEST(SharedMeasurement, CallersArrivingDuringAMeasurementShareIt) {
    SharedMeasurement<int, int> shared;
    HeldMeasurement measure;
    constexpr int kCallers = 8;
    std::vector<std::future<std::shared_ptr<const int>>> answers;
    // The measurement goes in by reference because its atomic and its promise cannot be copied,
    // and the test has to see the same counter.
    answers.push_back(std::async(std::launch::async, [&] { return shared.get(1, std::ref(measure)); }));
    while (measure.made.load() == 0) std::this_thread::yield();
    for (int i = 1; i < kCallers; ++i)
        answers.push_back(std::async(std::launch::async, [&] { return shared.get(1, std::ref(measure)); }));
    // The caller that started the measurement is not counted as sharing, hence 7 of 8. Releasing
    // earlier could let a late caller find nothing running and start a second measurement.
    waitUntilSharing(shared, kCallers - 1);
    measure.release();
    std::vector<std::shared_ptr<const int>> results;
    for (auto& answer : answers) results.push_back(answer.get());
    // Compares the pointers, so equal values from separate measurements would not pass.
    for (const auto& result : results) EXPECT_EQ(result, results[0]) << "the same measurement";
    EXPECT_EQ(measure.made.load(), 1);
}

// A caller asking for another kind waits for the measurement in progress to end, then starts
// the next; callers of its kind that arrive meanwhile share that next one.
TEST(SharedMeasurement, AnotherKindWaitsForTheCurrentOneAndSharesTheNext) {
    SharedMeasurement<int, int> shared;
    HeldMeasurement first;
    auto running = std::async(std::launch::async, [&] { return shared.get(1, std::ref(first)); });
    while (first.made.load() == 0) std::this_thread::yield();

    HeldMeasurement second;
    std::vector<std::future<std::shared_ptr<const int>>> others;
    for (int i = 0; i < 3; ++i)
        others.push_back(std::async(std::launch::async, [&] { return shared.get(2, std::ref(second)); }));
    while (shared.queued() < 3) std::this_thread::yield();
    EXPECT_EQ(second.made.load(), 0) << "nothing starts while the first runs";
    first.release();
    EXPECT_EQ(*running.get(), 1);
    while (second.made.load() == 0) std::this_thread::yield();
    // Of the three queued callers one starts the measurement and the other two share it.
    waitUntilSharing(shared, 2);
    second.release();
    std::vector<std::shared_ptr<const int>> results;
    for (auto& other : others) results.push_back(other.get());
    for (const auto& result : results) EXPECT_EQ(result, results[0]);
    EXPECT_EQ(second.made.load(), 1);
}

TEST(SharedMeasurement, AFailedMeasurementReachesItsCallerAndTheNextOneIsMade) {
    SharedMeasurement<int, int> shared;
    EXPECT_THROW(shared.get(1, []() -> int { throw std::runtime_error("unreadable"); }), std::runtime_error);
    // Asks for the same kind again, so a stored failure would show up here.
    EXPECT_EQ(*shared.get(1, [] { return 7; }), 7);
}

}  // namespace
}  // namespace tessary::app
