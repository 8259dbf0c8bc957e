/*
 * Checks the sampler's two rates: every tick reads the source, but the window, the history and the
 * callback gain a sample only every five seconds. Ticks are called directly and the wall clock is
 * set by hand, so the timer scheduler plays no part and nothing sleeps.
 */
#include <gtest/gtest.h>

#include "app/service/Sampler.hpp"
#include "platform/dispatch/ManualTimerScheduler.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/unit/app/service/AppTestSupport.hpp"

namespace tessary::app {
namespace {

constexpr std::int64_t kSamplerStart = 1'800'000'000;

// The sampler is declared last so that it is destroyed first; it is given the members above by
// reference or raw pointer.
struct SamplerFixture : ::testing::Test {
    tessary::testing::TempDir dir;
    app::testing::FakeReadingsSource source;
    app::testing::ManualWallClock wall{kSamplerStart};
    dispatch::ManualTimerScheduler scheduler;
    std::unique_ptr<HistoryStore> history = HistoryStore::open(dir.path() / "history.sqlite3", kSamplerStart);
    std::vector<std::size_t> windowSizes;
    Sampler sampler{source, history.get(), wall, scheduler,
                    [this](const MachineReadings&, const std::vector<RecentSample>& recent) {
                        windowSizes.push_back(recent.size());
                    }};
};

TEST_F(SamplerFixture, SamplesEverySecondAndRecordsHistoryEveryFiveSeconds) {
    EXPECT_FALSE(sampler.latest());
    for (int second = 0; second < 11; ++second) {
        sampler.tick();
        wall.advance(1);
    }
    EXPECT_EQ(source.samples, 11);
    EXPECT_EQ(windowSizes, (std::vector<std::size_t>{1, 2, 3}));  // at 0, 5 and 10 seconds
    auto recent = sampler.recent();
    ASSERT_EQ(recent.size(), 3u);
    EXPECT_EQ(recent[1].t, kSamplerStart + 5);
    EXPECT_EQ(recent[1].valueOf(HistoryMetric::Cpu), 42);
    EXPECT_EQ(recent[1].valueOf(HistoryMetric::FanSpeed), 50);  // 2000 of 4000 rpm
    // The fake stamps all its readings with the start time, so this later time must come from the
    // sampler and the wall clock.
    EXPECT_EQ(sampler.latest()->takenAtUnixSeconds, kSamplerStart + 10);
    EXPECT_EQ(history->query(HistoryMetric::Cpu, HistoryRange::Hour, kSamplerStart + 10)->sampleCount, 3);
}

TEST_F(SamplerFixture, KeepsFifteenMinutesInMemory) {
    for (int i = 0; i < 200; ++i) {
        sampler.tick();
        wall.advance(5);
    }
    auto recent = sampler.recent();
    ASSERT_EQ(recent.size(), 180u);  // 15 minutes of 5-second samples
    // 200 ticks cover 1000 seconds, so the oldest 20 samples go; the 180 left have 179 gaps of 5
    // seconds, or 895.
    EXPECT_EQ(recent.back().t - recent.front().t, 15 * 60 - 5);
}

TEST_F(SamplerFixture, AClockThatGoesBackRecordsAtOnceAndDropsTheFutureSamples) {
    sampler.tick();
    wall.advance(5);
    sampler.tick();
    // Both samples held now lie in the future. Waiting for five seconds past the last one would
    // record nothing for 70 seconds.
    wall.set(kSamplerStart - 60);
    sampler.tick();
    auto recent = sampler.recent();
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent.front().t, kSamplerStart - 60);
}

}  // namespace
}  // namespace tessary::app
