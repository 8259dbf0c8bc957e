/*
 * Samples a GPU collector over copied sysfs trees and checks names, statistics and absence. The
 * fixture tests use a stub name lookup, so the expected names do not depend on the machine's PCI
 * database; the last test calls the real lookup and accepts that it may not answer.
 */
#include <gtest/gtest.h>

#include "app/collectors/GpuCollector.hpp"
#include "tests/unit/app/collectors/FixtureTree.hpp"

namespace tessary::app {
namespace {

using testing::FixtureTree;

// Knows a single vendor and device pair; any other gets nullopt, which drives the fallback to
// numeric ids.
PciNameLookup knownNames() {
    return [](std::uint16_t vendor, std::uint16_t device) -> std::optional<std::string> {
        if (vendor == 0x1002 && device == 0x73bf) return "Example Radeon 6800";
        return std::nullopt;
    };
}

TEST(GpuCollector, AnAmdCardReportsWhatItsDriverExposes) {
    FixtureTree tree("", "sysfs-amd-desktop");
    auto readings = GpuCollector(tree.roots(), knownNames()).sample();
    ASSERT_EQ(readings.gpus.size(), 1u) << "connectors such as card1-DP-1 are not cards";
    const auto& gpu = readings.gpus[0];
    EXPECT_EQ(gpu.name, "Example Radeon 6800");
    EXPECT_EQ(gpu.utilizationPercent, 37.0);
    EXPECT_EQ(gpu.memoryUsedBytes, 2147483648u);
    EXPECT_EQ(gpu.memoryTotalBytes, 17179869184u);
    EXPECT_EQ(gpu.temperatureCelsius, 54.0);
}

TEST(GpuCollector, ACardWithoutStatisticsHasNullsAndItsPciIdsForAName) {
    FixtureTree tree("", "sysfs-laptop");
    auto readings = GpuCollector(tree.roots(), knownNames()).sample();
    ASSERT_EQ(readings.gpus.size(), 1u);
    // The stub does not know this pair, so the name is vendor and device in hex, joined by a
    // colon.
    EXPECT_EQ(readings.gpus[0].name, "8086:46a6");
    EXPECT_FALSE(readings.gpus[0].utilizationPercent);
    EXPECT_FALSE(readings.gpus[0].memoryUsedBytes);
    EXPECT_FALSE(readings.gpus[0].memoryTotalBytes);
    EXPECT_FALSE(readings.gpus[0].temperatureCelsius);
}

TEST(GpuCollector, NoDrmMeansNoGpus) {
    FixtureTree tree("", "sysfs-bare");
    EXPECT_TRUE(GpuCollector(tree.roots(), knownNames()).sample().gpus.empty());
}

TEST(GpuCollector, TheNamesDatabaseNamesAKnownCard) {
    // pci.ids may be absent; when it answers, the answer names the vendor.
    auto name = libpciNames()(0x8086, 0x100e);
    if (name) {
        EXPECT_NE(name->find("Intel"), std::string::npos) << *name;
    }
    // An unlisted pair must give nullopt, not an empty or made-up name, with or without the
    // database.
    EXPECT_FALSE(libpciNames()(0xfffe, 0xfffe));
}

}  // namespace
}  // namespace tessary::app
