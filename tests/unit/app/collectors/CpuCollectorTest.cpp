/*
 * Tests the CPU collector by feeding it fixture proc and sysfs trees and a clock that moves only
 * on request. Load tests take a first sample as the baseline, rewrite the tree's stat file,
 * advance the clock and sample again, so each expected percentage follows from known tick
 * differences. The collector keeps state between samples, so the order of writes, clock steps and
 * samples within a test matters. Other tests cover hybrid core averages, clock speed, throttling,
 * missing files and malformed run queue data.
 */
#include <gtest/gtest.h>

#include "app/collectors/CpuCollector.hpp"
#include "tests/support/FakeTime.hpp"
#include "tests/unit/app/collectors/FixtureTree.hpp"

namespace tessary::app {
namespace {

using testing::FixtureTree;
using testing::ManualClock;

// One second later on the laptop: each CPU ran 100 ticks. cpu0 80% busy (60 user, 20 system),
// cpu1 50% (40, 10), cpu2 20% (10, 10), cpu3 10% (10 irq, counted as system; 10 iowait idle).
constexpr const char* kLaptopStatLater =
    "cpu  510 0 240 3630 10 10 0 0 0 0\n"
    "cpu0 160 0 70 870 0 0 0 0 0 0\n"
    "cpu1 140 0 60 900 0 0 0 0 0 0\n"
    "cpu2 110 0 60 930 0 0 0 0 0 0\n"
    "cpu3 100 0 50 930 10 10 0 0 0 0\n";

TEST(CpuCollector, LoadIsTheChangeSinceThePreviousSample) {
    FixtureTree tree("procfs-laptop", "sysfs-laptop");
    ManualClock clock;
    CpuCollector cpu(tree.roots(), clock);
    // With no earlier tick counts to subtract, this sample can only store a baseline. Load stays
    // empty, while the CPU count and model name need no history and are there at once.
    auto first = cpu.sample({});
    EXPECT_FALSE(first.totalPercent);
    EXPECT_TRUE(first.cores.empty());
    EXPECT_EQ(first.logicalCpuCount, 4);
    EXPECT_EQ(first.modelName, "Example Hybrid CPU 1200H");

    EXPECT_TRUE(first.settling);
    tree.writeProc("stat", kLaptopStatLater);
    clock.advance(std::chrono::seconds(1));
    auto second = cpu.sample({});
    // ASSERT ends the test here if the value is empty, so the dereferences below never touch an
    // empty optional.
    ASSERT_TRUE(second.totalPercent);
    // The four CPUs ran 400 ticks together: user 60 + 40 + 10 + 0 = 110, or 27.5%, and system with
    // irq 20 + 10 + 10 + 10 = 50, or 12.5%. Their sum is 40%; iowait is left out of it.
    EXPECT_DOUBLE_EQ(*second.totalPercent, 40.0);
    EXPECT_DOUBLE_EQ(*second.userPercent, 27.5);
    EXPECT_DOUBLE_EQ(*second.systemPercent, 12.5);
    ASSERT_EQ(second.cores.size(), 4u);
    double expected[] = {80, 50, 20, 10};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(second.cores[i].id, i);
        EXPECT_DOUBLE_EQ(second.cores[i].percent, expected[i]) << "cpu" << i;
    }
}

// A second sample a few milliseconds after the first (the service's first tick, then its
// sampling thread's) must not measure: one tick of a core in that time reads as 100%.
TEST(CpuCollector, NoLoadIsMeasuredOverLessThanAFullInterval) {
    FixtureTree tree("procfs-laptop", "sysfs-laptop");
    ManualClock clock;
    CpuCollector cpu(tree.roots(), clock);
    cpu.sample({});
    clock.advance(std::chrono::milliseconds(5));
    tree.writeProc("stat",
                   "cpu  401 0 200 3600 0 0 0 0 0 0\ncpu0 101 0 50 900 0 0 0 0 0 0\n"
                   "cpu1 100 0 50 900 0 0 0 0 0 0\ncpu2 100 0 50 900 0 0 0 0 0 0\n"
                   "cpu3 100 0 50 900 0 0 0 0 0 0\n");
    // Only 5 ms have passed since the baseline, so the collector must report itself as still
    // settling and must not take these counts as its new baseline.
    auto early = cpu.sample({});
    EXPECT_FALSE(early.totalPercent) << "one tick in 5 ms is no measure";
    EXPECT_TRUE(early.cores.empty());
    EXPECT_TRUE(early.settling);

    // The measurement went on from the first sample: a full second later it covers the second.
    clock.advance(std::chrono::milliseconds(995));
    // 5 ms + 995 ms is exactly one second since the first sample, so an interval of just that
    // length has to count as full.
    tree.writeProc("stat", kLaptopStatLater);
    auto full = cpu.sample({});
    ASSERT_TRUE(full.totalPercent);
    EXPECT_DOUBLE_EQ(*full.totalPercent, 40.0);
    EXPECT_FALSE(full.settling);

    // Too soon again: the last full measure stands rather than a sub-second one.
    clock.advance(std::chrono::milliseconds(10));
    tree.writeProc("stat",
                   "cpu  910 0 240 3630 10 10 0 0 0 0\ncpu0 560 0 70 870 0 0 0 0 0 0\n"
                   "cpu1 140 0 60 900 0 0 0 0 0 0\ncpu2 110 0 60 930 0 0 0 0 0 0\n"
                   "cpu3 100 0 50 930 10 10 0 0 0 0\n");
    // Since the full measure cpu0 gained 400 user ticks and nothing else, which would read as
    // 100%. Its 80% below shows that the earlier result was kept.
    auto soon = cpu.sample({});
    EXPECT_EQ(soon.totalPercent, full.totalPercent);
    ASSERT_EQ(soon.cores.size(), 4u);
    EXPECT_DOUBLE_EQ(soon.cores[0].percent, 80.0);
}

TEST(CpuCollector, HybridPartsAverageTheirPerformanceAndEfficiencyCores) {
    FixtureTree tree("procfs-laptop", "sysfs-laptop");
    ManualClock clock;
    CpuCollector cpu(tree.roots(), clock);
    cpu.sample({});
    tree.writeProc("stat", kLaptopStatLater);
    clock.advance(std::chrono::seconds(1));
    auto readings = cpu.sample({});
    // Comparing an optional with a plain number also fails when the optional is empty, so no
    // separate check for a value is needed.
    EXPECT_EQ(readings.performanceCoresPercent, 65.0);  // (80 + 50) / 2
    EXPECT_EQ(readings.efficiencyCoresPercent, 15.0);   // (20 + 10) / 2
    // The clock is the mean over all four CPUs: (3.0 + 2.0 + 1.5 + 1.5) / 4 = 2.0 GHz.
    EXPECT_EQ(readings.frequencyMHz, 2000.0);           // cpufreq 3.0, 2.0, 1.5, 1.5 GHz
}

TEST(CpuCollector, WithoutHybridListsOrCpufreqTheMachineHasNoSplitAndCpuinfoGivesTheClock) {
    FixtureTree tree("procfs-amd-desktop", "sysfs-amd-desktop");
    ManualClock clock;
    CpuCollector cpu(tree.roots(), clock);
    cpu.sample({});
    tree.writeProc(
        "stat",
        "cpu  150 0 150 900 0 0 0 0 0 0\ncpu0 100 0 50 450 0 0 0 0 0 0\ncpu1 50 0 100 450 0 0 0 0 0 0\n");
    clock.advance(std::chrono::seconds(1));
    auto readings = cpu.sample({});
    EXPECT_FALSE(readings.performanceCoresPercent);
    EXPECT_FALSE(readings.efficiencyCoresPercent);
    // Again a mean: (3600 + 4400) / 2 = 4000 MHz.
    EXPECT_EQ(readings.frequencyMHz, 4000.0);  // cpuinfo 3600 and 4400 MHz
    EXPECT_EQ(readings.totalPercent, 50.0);
}

TEST(CpuCollector, ThrottledWhenACounterRoseOrTheTemperatureReachedItsMark) {
    FixtureTree tree("procfs-laptop", "sysfs-laptop");
    ManualClock clock;
    CpuCollector cpu(tree.roots(), clock);
    // 65 degrees is well under the mark of 100, so in the samples with these readings only a
    // throttle counter can set the flag.
    ThermalReadings cool;
    cool.cpuTemperatureCelsius = 65;
    cool.cpuCriticalCelsius = 100;
    EXPECT_FALSE(cpu.sample(cool).throttled);
    EXPECT_FALSE(cpu.sample(cool).throttled) << "counters that did not move";

    tree.writeSys("devices/system/cpu/cpu2/thermal_throttle/core_throttle_count", "6\n");
    // The clock never moves in this test: a risen counter is reported at once, without waiting for
    // the full interval that load needs.
    EXPECT_TRUE(cpu.sample(cool).throttled);
    EXPECT_FALSE(cpu.sample(cool).throttled) << "the rise was counted once";

    ThermalReadings hot = cool;
    hot.cpuTemperatureCelsius = 100;
    // The temperature equals the mark, so reaching it is enough; the counter has not moved since
    // the last sample and cannot be the cause.
    EXPECT_TRUE(cpu.sample(hot).throttled);
}

TEST(CpuCollector, AMissingProcStatGivesNoLoadAndNoCrash) {
    FixtureTree tree("", "");
    ManualClock clock;
    CpuCollector cpu(tree.roots(), clock);
    cpu.sample({});
    auto readings = cpu.sample({});
    EXPECT_FALSE(readings.totalPercent);
    EXPECT_FALSE(readings.frequencyMHz);
    // The count and the model name are plain values and fall back to 0 and an empty string, unlike
    // the optional readings around them.
    EXPECT_EQ(readings.logicalCpuCount, 0);
    EXPECT_EQ(readings.modelName, "");
    EXPECT_FALSE(readings.loadAverages);
    EXPECT_FALSE(readings.totalTasks);
    EXPECT_FALSE(readings.uptimeSeconds);
}

// The run queue as /proc/loadavg and /proc/uptime give it; a malformed file gives nothing.
TEST(CpuCollector, LoadAveragesTasksAndUptime) {
    FixtureTree tree("procfs-laptop", "sysfs-laptop");
    ManualClock clock;
    CpuCollector cpu(tree.roots(), clock);
    auto readings = cpu.sample({});
    ASSERT_TRUE(readings.loadAverages);
    EXPECT_DOUBLE_EQ((*readings.loadAverages)[0], 0.52);
    EXPECT_DOUBLE_EQ((*readings.loadAverages)[2], 0.59);
    EXPECT_EQ(readings.runnableTasks, 2);
    EXPECT_EQ(readings.totalTasks, 345);
    EXPECT_EQ(readings.uptimeSeconds, 350735.47);

    // The averages need three valid numbers: the first row has two and the second has a word among
    // them. In the last row they are good, but 9 runnable of 2 tasks is impossible, so just the
    // task counts are dropped. The uptimes fail as not a number, negative and blank.
    struct Case {
        const char* loadavg;
        const char* uptime;
        bool averages;  // the averages stand although the task counts do not
    } broken[] = {{"0.5 0.5\n", "nan 1\n", false},
                  {"0.5 x 0.5 1/ 3\n", "-4 1\n", false},
                  {"0.5 0.5 0.5 9/2 3\n", "\n", true}};
    for (const auto& c : broken) {
        tree.writeProc("loadavg", c.loadavg);
        tree.writeProc("uptime", c.uptime);
        clock.advance(std::chrono::seconds(1));
        // The same collector read good files before, so this also shows that old values are not
        // carried over when a file turns bad.
        auto again = cpu.sample({});
        EXPECT_FALSE(again.uptimeSeconds) << c.uptime;
        EXPECT_FALSE(again.totalTasks) << c.loadavg;
        EXPECT_EQ(again.loadAverages.has_value(), c.averages) << c.loadavg;
    }
}

}  // namespace
}  // namespace tessary::app
