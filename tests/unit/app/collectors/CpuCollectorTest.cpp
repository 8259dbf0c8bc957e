#include <gtest/gtest.h>

#include "app/collectors/CpuCollector.hpp"
#include "tests/unit/app/collectors/FixtureTree.hpp"

namespace tessary::app {
namespace {

using testing::FixtureTree;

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
    CpuCollector cpu(tree.roots());
    auto first = cpu.sample({});
    EXPECT_FALSE(first.totalPercent);
    EXPECT_TRUE(first.cores.empty());
    EXPECT_EQ(first.logicalCpuCount, 4);
    EXPECT_EQ(first.modelName, "Example Hybrid CPU 1200H");

    tree.writeProc("stat", kLaptopStatLater);
    auto second = cpu.sample({});
    ASSERT_TRUE(second.totalPercent);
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

TEST(CpuCollector, HybridPartsAverageTheirPerformanceAndEfficiencyCores) {
    FixtureTree tree("procfs-laptop", "sysfs-laptop");
    CpuCollector cpu(tree.roots());
    cpu.sample({});
    tree.writeProc("stat", kLaptopStatLater);
    auto readings = cpu.sample({});
    EXPECT_EQ(readings.performanceCoresPercent, 65.0);  // (80 + 50) / 2
    EXPECT_EQ(readings.efficiencyCoresPercent, 15.0);   // (20 + 10) / 2
    EXPECT_EQ(readings.frequencyMHz, 2000.0);           // cpufreq 3.0, 2.0, 1.5, 1.5 GHz
}

TEST(CpuCollector, WithoutHybridListsOrCpufreqTheMachineHasNoSplitAndCpuinfoGivesTheClock) {
    FixtureTree tree("procfs-amd-desktop", "sysfs-amd-desktop");
    CpuCollector cpu(tree.roots());
    cpu.sample({});
    tree.writeProc(
        "stat",
        "cpu  150 0 150 900 0 0 0 0 0 0\ncpu0 100 0 50 450 0 0 0 0 0 0\ncpu1 50 0 100 450 0 0 0 0 0 0\n");
    auto readings = cpu.sample({});
    EXPECT_FALSE(readings.performanceCoresPercent);
    EXPECT_FALSE(readings.efficiencyCoresPercent);
    EXPECT_EQ(readings.frequencyMHz, 4000.0);  // cpuinfo 3600 and 4400 MHz
    EXPECT_EQ(readings.totalPercent, 50.0);
}

TEST(CpuCollector, ThrottledWhenACounterRoseOrTheTemperatureReachedItsMark) {
    FixtureTree tree("procfs-laptop", "sysfs-laptop");
    CpuCollector cpu(tree.roots());
    ThermalReadings cool;
    cool.cpuTemperatureCelsius = 65;
    cool.cpuCriticalCelsius = 100;
    EXPECT_FALSE(cpu.sample(cool).throttled);
    EXPECT_FALSE(cpu.sample(cool).throttled) << "counters that did not move";

    tree.writeSys("devices/system/cpu/cpu2/thermal_throttle/core_throttle_count", "6\n");
    EXPECT_TRUE(cpu.sample(cool).throttled);
    EXPECT_FALSE(cpu.sample(cool).throttled) << "the rise was counted once";

    ThermalReadings hot = cool;
    hot.cpuTemperatureCelsius = 100;
    EXPECT_TRUE(cpu.sample(hot).throttled);
}

TEST(CpuCollector, AMissingProcStatGivesNoLoadAndNoCrash) {
    FixtureTree tree("", "");
    CpuCollector cpu(tree.roots());
    cpu.sample({});
    auto readings = cpu.sample({});
    EXPECT_FALSE(readings.totalPercent);
    EXPECT_FALSE(readings.frequencyMHz);
    EXPECT_EQ(readings.logicalCpuCount, 0);
    EXPECT_EQ(readings.modelName, "");
}

}  // namespace
}  // namespace tessary::app
