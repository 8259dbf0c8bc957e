#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "app/service/Sampler.hpp"
#include "platform/dispatch/ManualTimerScheduler.hpp"
#include "tests/unit/app/service/AppTestSupport.hpp"

namespace tessary::app {
namespace {

using std::chrono::milliseconds;
constexpr std::int64_t kThreadStart = 1'800'000'000;

struct SamplerThreadFixture : ::testing::Test {
    app::testing::FakeReadingsSource source;
    app::testing::ManualWallClock wall{kThreadStart};
    dispatch::ManualTimerScheduler scheduler;  // time moves only when the test says
};

TEST_F(SamplerThreadFixture, StartsAndStopsWithoutATickLeftRunning) {
    Sampler sampler(source, nullptr, wall, scheduler);
    sampler.start();
    scheduler.advance(milliseconds(0));
    sampler.flush();
    sampler.stop();
    sampler.stop();
    EXPECT_GE(source.samples, 1);  // the first tick runs at once
}

// The service takes its first reading before it starts the timer; the timer's first tick comes
// a full second after that one, never milliseconds later (a rate over so short a time is noise:
// one tick of a core reads as 100%).
TEST_F(SamplerThreadFixture, AfterATickAlreadyTakenTheTimerWaitsAFullSecond) {
    Sampler sampler(source, nullptr, wall, scheduler);
    sampler.tick();
    sampler.start();
    sampler.stop();
    EXPECT_EQ(source.samples, 1);
}

// The schedule: one tick a second on the scheduler's time, the first at once or a second after a
// tick already taken; none after stop.
TEST_F(SamplerThreadFixture, TicksOnceASecondFromTheRightStartAndNeverAfterStop) {
    struct Step {
        milliseconds advance;
        int samples;  // the source's samples once the ticks due have run
    };
    struct Case {
        const char* name;
        bool tickedBefore;
        std::vector<Step> steps;
    } cases[] = {
        {"first tick at once",
         false,
         {{milliseconds(0), 1},
          {milliseconds(999), 1},
          {milliseconds(1), 2},
          {milliseconds(1000), 3},
          {milliseconds(500), 3},
          {milliseconds(500), 4}}},
        {"a second after a tick taken",
         true,
         {{milliseconds(0), 1}, {milliseconds(999), 1}, {milliseconds(1), 2}, {milliseconds(1000), 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app::testing::FakeReadingsSource fresh;
        Sampler sampler(fresh, nullptr, wall, scheduler);
        if (c.tickedBefore) sampler.tick();
        sampler.start();
        for (const auto& step : c.steps) {
            scheduler.advance(step.advance);
            sampler.flush();
            EXPECT_EQ(fresh.samples, step.samples) << "after " << step.advance.count() << " ms more";
        }
        const int stoppedAt = fresh.samples;
        sampler.stop();
        EXPECT_EQ(scheduler.pendingCount(), 0u);
        scheduler.advance(milliseconds(5000));
        sampler.flush();
        EXPECT_EQ(fresh.samples, stoppedAt);
    }
}

}  // namespace
}  // namespace tessary::app
