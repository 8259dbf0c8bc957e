/*
 * Checks how meminfo and the pressure-stall figures become memory readings. Some tests sample
 * fixture trees, one drives the two pressure functions directly with boundary values, and the last
 * feeds missing and malformed text. Pressure comes from stall percentages when they exist and
 * otherwise from the available share of memory.
 */
#include <gtest/gtest.h>

#include "app/collectors/MemoryCollector.hpp"
#include "tests/unit/app/collectors/FixtureTree.hpp"

namespace tessary::app {
namespace {

using testing::FixtureTree;
// 64 bits wide so the products below do not overflow: 16000000 * 1024 is about 1.6e10, beyond 32
// bits.
constexpr std::uint64_t kKiB = 1024;

TEST(MemoryCollector, MeminfoMapsToTheReadings) {
    FixtureTree tree("procfs-laptop", "");
    auto m = MemoryCollector(tree.roots()).sample();
    EXPECT_EQ(m.totalBytes, 16000000 * kKiB);
    EXPECT_EQ(m.usedBytes, 8000000 * kKiB);  // total - available
    EXPECT_EQ(m.usedPercent, 50.0);
    EXPECT_EQ(m.appBytes, 6500000 * kKiB);        // anon 6000000 + shmem 500000
    EXPECT_EQ(m.wiredBytes, 400000 * kKiB);       // unreclaimable slab + stacks + page tables
    EXPECT_EQ(m.compressedBytes, 100000 * kKiB);  // zswap pool
    EXPECT_EQ(m.cachedBytes, 6000000 * kKiB);     // buffers + cached + reclaimable slab - shmem
    EXPECT_EQ(m.freeBytes, 2000000 * kKiB);
    EXPECT_EQ(m.swapTotalBytes, 4000000 * kKiB);
    EXPECT_EQ(m.swapUsedBytes, 1000000 * kKiB);
    EXPECT_EQ(m.pressure, MemoryPressure::Warning);  // some avg10 12.5%
}

TEST(MemoryCollector, WithoutPsiPressureComesFromAvailableMemory) {
    FixtureTree tree("procfs-bare", "");
    auto m = MemoryCollector(tree.roots()).sample();
    EXPECT_EQ(m.pressure, MemoryPressure::Critical);  // 40000 of 1000000 kB available: 4%
    EXPECT_FALSE(m.compressedBytes) << "no zswap line: unknown, not 0";
    EXPECT_FALSE(m.appBytes);
    EXPECT_EQ(m.swapUsedBytes, 0u);
}

TEST(MemoryCollector, PressureThresholds) {
    // A value on a limit takes the worse level: some reaches Warning at 10 and Critical at 40,
    // full at 2 and 10. The worse of the two decides, so 12 and 10 give Critical through full
    // although some alone would be Warning.
    struct Case {
        double some, full;
        MemoryPressure expected;
    } psi[] = {
        {0, 0, MemoryPressure::Nominal},      {9.99, 1.99, MemoryPressure::Nominal},
        {10, 0, MemoryPressure::Warning},     {0, 2, MemoryPressure::Warning},
        {39.9, 9.9, MemoryPressure::Warning}, {40, 0, MemoryPressure::Critical},
        {12, 10, MemoryPressure::Critical},
    };
    for (const auto& c : psi)
        EXPECT_EQ(pressureFromStallPercents(c.some, c.full), c.expected) << c.some << " " << c.full;
    // Here less is worse, and a value on a limit keeps the milder level: 15 is still Nominal and
    // 14.9 Warning, 5 is still Warning and 4.9 Critical.
    struct Available {
        double percent;
        MemoryPressure expected;
    } available[] = {{50, MemoryPressure::Nominal},
                     {15, MemoryPressure::Nominal},
                     {14.9, MemoryPressure::Warning},
                     {5, MemoryPressure::Warning},
                     {4.9, MemoryPressure::Critical}};
    for (const auto& c : available) EXPECT_EQ(pressureFromAvailable(c.percent), c.expected) << c.percent;
}

TEST(MemoryCollector, UnreadableMeminfoGivesNullsNotZeros) {
    FixtureTree tree("", "");
    auto m = MemoryCollector(tree.roots()).sample();
    EXPECT_FALSE(m.totalBytes);
    EXPECT_FALSE(m.usedPercent);
    EXPECT_FALSE(m.pressure);
    // One line has no colon and the other no number after it; neither may turn into a total of 0.
    tree.writeProc("meminfo", "garbage\nMemTotal: lots\n");
    EXPECT_FALSE(MemoryCollector(tree.roots()).sample().totalBytes);
}

}  // namespace
}  // namespace tessary::app
