#include <gtest/gtest.h>

#include "app/service/Sampler.hpp"
#include "tests/support/FakeTime.hpp"
#include "tests/unit/app/service/AppTestSupport.hpp"

namespace tessary::app {
namespace {

constexpr std::int64_t kThreadStart = 1'800'000'000;

// The service takes its first reading before it starts the thread; the thread's first tick comes
// a full second after that one, never milliseconds later (a rate over so short a time is noise:
// one tick of a core reads as 100%).
TEST(SamplerThread, AfterATickAlreadyTakenTheThreadWaitsAFullSecond) {
    app::testing::FakeReadingsSource source;
    app::testing::ManualWallClock wall{kThreadStart};
    tessary::testing::ManualClock clock;  // never moves: the second never passes
    Sampler sampler(source, nullptr, wall, clock);
    sampler.tick();
    sampler.start();
    sampler.stop();
    EXPECT_EQ(source.samples, 1);
}

}  // namespace
}  // namespace tessary::app
