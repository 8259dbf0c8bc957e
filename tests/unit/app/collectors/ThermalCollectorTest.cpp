/*
 * Checks the temperatures, fans and power readings that ThermalCollector takes from fixture sysfs
 * trees. The first tests take a single sample of a laptop, a desktop and a machine without hwmon.
 * Energy counters need two samples with the clock moved between them, since power is a difference
 * over time. The last test keeps one collector over many samples while chips vanish and appear,
 * because the files it has found are kept until the next rescan.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "app/collectors/ThermalCollector.hpp"
#include "platform/log/Logger.hpp"
#include "tests/support/FakeTime.hpp"
#include "tests/unit/app/collectors/FixtureTree.hpp"

namespace tessary::app {
namespace {

using testing::FixtureTree;
using testing::ManualClock;

// Returns a pointer into the readings passed in, or null when no label matches. The readings must
// outlive it, so the tests that look at the value store the sample in a variable first.
const PowerReading* findPower(const ThermalReadings& r, const std::string& label) {
    for (const auto& p : r.power)
        if (p.label == label) return &p;
    return nullptr;
}

TEST(ThermalCollector, CoretempGivesTheCpuTemperatureAndItsCriticalMark) {
    FixtureTree tree("", "sysfs-laptop");
    ManualClock clock;
    auto r = ThermalCollector(tree.roots(), clock).sample();
    EXPECT_EQ(r.cpuTemperatureCelsius, 65.0);
    EXPECT_EQ(r.cpuCriticalCelsius, 100.0);
    EXPECT_FALSE(r.gpuTemperatureCelsius);
    ASSERT_EQ(r.sensors.size(), 3u) << "hwmon has temperatures, so zones are not added";
    EXPECT_EQ(r.sensors[0].chip, "coretemp");
    EXPECT_EQ(r.sensors[0].label, "Package id 0");
    EXPECT_EQ(r.sensors[2].chip, "thinkpad");
    EXPECT_EQ(r.sensors[2].label, "temp1");
    EXPECT_EQ(r.sensors[2].celsius, 48.0);
    ASSERT_EQ(r.fans.size(), 1u);
    // This name joins chip and channel, unlike "CPU fan" in the next test, which stands alone.
    EXPECT_EQ(r.fans[0].name, "thinkpad fan1");
    EXPECT_EQ(r.fans[0].rpm, 2400.0);
    // A limit that is not known stays empty. In the next test a minimum of 0.0 is a real value, so
    // the two must not be mixed up.
    EXPECT_FALSE(r.fans[0].minRpm);
    EXPECT_FALSE(r.fans[0].maxRpm);
    EXPECT_EQ(r.hottestCelsius(), 65.0);
}

TEST(ThermalCollector, K10tempAndAmdgpuGiveCpuAndGpuTemperaturesFansAndPower) {
    FixtureTree tree("", "sysfs-amd-desktop");
    ManualClock clock;
    auto r = ThermalCollector(tree.roots(), clock).sample();
    EXPECT_EQ(r.cpuTemperatureCelsius, 71.5);
    EXPECT_FALSE(r.cpuCriticalCelsius);
    EXPECT_EQ(r.gpuTemperatureCelsius, 54.0);
    ASSERT_EQ(r.fans.size(), 2u);
    // Fan ids run on across chips: the amdgpu fan gets 0 and the one from the next chip 1.
    EXPECT_EQ(r.fans[0].id, 0);
    EXPECT_EQ(r.fans[0].name, "amdgpu fan1");
    EXPECT_EQ(r.fans[0].minRpm, 0.0);
    EXPECT_EQ(r.fans[0].maxRpm, 3300.0);
    EXPECT_EQ(r.fans[1].id, 1);
    EXPECT_EQ(r.fans[1].name, "CPU fan");
    EXPECT_EQ(r.fans[1].rpm, 950.0);
    EXPECT_EQ(r.fans[1].minRpm, 300.0);

    auto* watts = findPower(r, "amdgpu power1");
    ASSERT_NE(watts, nullptr);
    EXPECT_EQ(watts->unit, PowerReading::Unit::Watts);
    EXPECT_DOUBLE_EQ(watts->value, 85.0);
    auto* volts = findPower(r, "amdgpu vddgfx");
    ASSERT_NE(volts, nullptr);
    EXPECT_EQ(volts->unit, PowerReading::Unit::Volts);
    EXPECT_DOUBLE_EQ(volts->value, 1.1);
    auto* amps = findPower(r, "nct6798 curr1");
    ASSERT_NE(amps, nullptr);
    EXPECT_EQ(amps->unit, PowerReading::Unit::Amps);
    EXPECT_DOUBLE_EQ(amps->value, 1.5);
    EXPECT_EQ(r.hottestCelsius(), 71.5);
}

TEST(ThermalCollector, WithoutHwmonTheThermalZonesStandIn) {
    FixtureTree tree("", "sysfs-bare");
    ManualClock clock;
    auto r = ThermalCollector(tree.roots(), clock).sample();
    ASSERT_EQ(r.sensors.size(), 2u);
    EXPECT_EQ(r.sensors[0].chip, "thermal_zone");
    EXPECT_EQ(r.sensors[0].label, "acpitz");
    // With no hwmon chip to name the CPU, its temperature has to come from a zone.
    EXPECT_EQ(r.cpuTemperatureCelsius, 45.0);
    EXPECT_EQ(r.cpuCriticalCelsius, 105.0) << "the critical trip point, not the passive one";
    EXPECT_TRUE(r.fans.empty());
    EXPECT_TRUE(r.power.empty());
}

// The counter is in microjoules: 21000000 - 1000000 is 20 J, and over 2 s that is 10 W. In the
// wrapped case the second reading is below the first, so a plain subtraction would go wrong; the 4
// J up to the top and the 6 J after it make 10 J, or 5 W. The comparison is exact enough to notice
// one extra microjoule counted at the wrap.
TEST(ThermalCollector, RaplEnergyBecomesWattsIncludingAcrossTheCounterWrap) {
    struct Case {
        const char* name;
        std::uint64_t before, after;
        double watts;
    } cases[] = {
        {"rising", 1000000, 21000000, 10.0},                // 20 J in 2 s
        {"wrapped", 262143328850 - 4000000, 6000000, 5.0},  // 4 J to the top, 6 J after it
    };
    for (const auto& c : cases) {
        // A new tree and collector for each case, so the last energy reading of one case cannot
        // become the baseline of the next.
        FixtureTree tree("", "sysfs-laptop");
        ManualClock clock;
        ThermalCollector thermal(tree.roots(), clock);
        tree.writeSys("class/powercap/intel-rapl:0/energy_uj", std::to_string(c.before) + "\n");
        // The first sample just sets the baseline. The temporary readings are gone after this
        // line, which is fine because the pointer is only compared with null.
        EXPECT_EQ(findPower(thermal.sample(), "RAPL package-0"), nullptr) << "one reading is not a rate";
        clock.advance(std::chrono::seconds(2));
        tree.writeSys("class/powercap/intel-rapl:0/energy_uj", std::to_string(c.after) + "\n");
        auto r = thermal.sample();
        auto* package = findPower(r, "RAPL package-0");
        ASSERT_NE(package, nullptr) << c.name;
        EXPECT_DOUBLE_EQ(package->value, c.watts) << c.name;
    }
}

TEST(ThermalCollector, NothingToReadIsEmptyNotZero) {
    FixtureTree tree("", "");
    ManualClock clock;
    auto r = ThermalCollector(tree.roots(), clock).sample();
    // An empty result keeps "no sensor" apart from a true reading of 0 degrees.
    EXPECT_TRUE(r.sensors.empty());
    EXPECT_FALSE(r.cpuTemperatureCelsius);
    EXPECT_FALSE(r.hottestCelsius());
}

}  // namespace
}  // namespace tessary::app

namespace tessary::app {
namespace {

// A chip that goes away is read from its kept descriptors until the next rescan lists its
// folder no more; then it is dropped, with nothing logged, and a chip that comes is found.
TEST(ThermalCollector, ChipsThatComeAndGoAreFoundAtTheNextRescanWithoutALogLine) {
    FixtureTree tree("", "sysfs-laptop");
    ManualClock clock;
    ThermalCollector thermal(tree.roots(), clock);
    // This first sample makes the collector find the chips and keep their files, so the removal
    // below hits files already in use.
    auto before = thermal.sample();
    ASSERT_EQ(before.fans.size(), 1u);

    // Installed after the first sample, so messages about sources this fixture lacks from the
    // start are not counted.
    auto sink = std::make_shared<log::CaptureSink>();
    log::ScopedSink scoped(sink);
    tree.removeSys("class/hwmon/hwmon1");
    tree.writeSys("class/hwmon/hwmon2/name", "nvme\n");
    // Hwmon gives thousandths of a degree, so 38850 is the 38.85 expected below.
    tree.writeSys("class/hwmon/hwmon2/temp1_input", "38850\n");
    tree.writeSys("class/hwmon/hwmon2/temp1_label", "Composite\n");
    // Samples once a second, so most passes run while the removed chip is still among the kept
    // sources. The last pass brings the clock to kRescanEvery after the first sample.
    for (int second = 0; second < KeptSources::kRescanEvery.count(); ++second) {
        clock.advance(std::chrono::seconds(1));
        (void)thermal.sample();
    }
    auto after = thermal.sample();
    EXPECT_TRUE(after.fans.empty()) << "the fan went with its chip";
    auto nvme = std::find_if(after.sensors.begin(), after.sensors.end(),
                             [](const TemperatureSensor& s) { return s.chip == "nvme"; });
    ASSERT_NE(nvme, after.sensors.end());
    EXPECT_EQ(nvme->label, "Composite");
    EXPECT_EQ(nvme->celsius, 38.85);
    // Holds for the whole loop: neither the failed reads before the rescan nor the rescan itself
    // may log anything.
    EXPECT_TRUE(sink->entries().empty());
}

}  // namespace
}  // namespace tessary::app
