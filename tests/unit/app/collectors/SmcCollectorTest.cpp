/*
 * Checks what SmcCollector adds to a set of thermal readings, against a simulated SMC loaded from
 * a shipped machine profile. A test builds the simulation, changes its temperatures, keys or
 * availability, and calls addTo on readings that are empty or already hold values from elsewhere.
 * What was there before matters: fans are renumbered behind those of the SMC, and a CPU
 * temperature already present is kept.
 */
#include <gtest/gtest.h>

#include "app/collectors/SmcCollector.hpp"
#include "platform/smc/MachineProfile.hpp"
#include "platform/smc/SimulatedSMC.hpp"

namespace tessary::app {
namespace {

// The pointer is shared, so a test can go on changing the same simulation after handing it to a
// collector.
std::shared_ptr<smc::SimulatedSMC> machine(const char* profile) {
    auto loaded = smc::loadShippedProfile(profile);
    EXPECT_TRUE(loaded) << loaded.error;
    return std::make_shared<smc::SimulatedSMC>(*loaded.profile);
}

TEST(SmcCollector, FansComeFirstWithTheSmcIndexesAndTemperatureKeysBecomeSensors) {
    struct Case {
        const char* profile;
        double min0, max0, min1, max1;
        std::size_t temperatureKeys;
    } cases[] = {
        {"intel", 2000, 6156, 2000, 5700, 4},
        {"apple-silicon", 1200, 6000, 1300, 6400, 6},
    };
    for (const auto& c : cases) {
        auto smc = machine(c.profile);
        ASSERT_TRUE(smc->pinTemperature(81.5));
        SmcCollector collector(smc);
        ThermalReadings thermal;
        // Starts with id 0, which the first SMC fan also claims. After addTo the SMC fans hold 0
        // and 1, and this one has moved to the end with id 2.
        thermal.fans.push_back({0, "hwmon fan", 900.0, std::nullopt, std::nullopt, std::nullopt});
        collector.addTo(thermal);
        ASSERT_EQ(thermal.fans.size(), 3u) << c.profile;
        EXPECT_EQ(thermal.fans[0].id, 0);
        EXPECT_EQ(thermal.fans[0].minRpm, c.min0) << c.profile;
        EXPECT_EQ(thermal.fans[0].maxRpm, c.max0) << c.profile;
        EXPECT_EQ(thermal.fans[1].id, 1);
        // Named as the helper, tessary-fanctl and the fan tools number them.
        EXPECT_EQ(thermal.fans[1].name, "Fan 1");
        EXPECT_EQ(thermal.fans[1].minRpm, c.min1) << c.profile;
        EXPECT_EQ(thermal.fans[1].maxRpm, c.max1) << c.profile;
        ASSERT_TRUE(thermal.fans[0].rpm);
        EXPECT_GE(*thermal.fans[0].rpm, c.min0);
        EXPECT_EQ(thermal.fans[0].manual, false);
        EXPECT_EQ(thermal.fans[2].id, 2) << "the hwmon fan numbered after the SMC's";
        EXPECT_EQ(thermal.sensors.size(), c.temperatureKeys) << c.profile;
        ASSERT_TRUE(thermal.cpuTemperatureCelsius);
        // The margin leaves room for rounding when the temperature is stored in a key's own number
        // format.
        EXPECT_NEAR(*thermal.cpuTemperatureCelsius, 81.5, 0.01) << c.profile;
    }
}

TEST(SmcCollector, AManualFanSaysSoAndACpuChipKeepsItsTemperature) {
    auto smc = machine("intel");
    ASSERT_TRUE(smc->pinTemperature(70));
    SmcCollector collector(smc);
    ThermalReadings first;
    collector.addTo(first);
    ASSERT_EQ(first.fans.size(), 2u);

    // A second connection to the same simulation changes the mode after the collector has already
    // read it once. The next addTo has to show the change, so the mode cannot be remembered from
    // the first call.
    SMCConnection writer(smc);
    auto handle = writer.getConnection();
    ASSERT_TRUE(handle);
    const std::uint8_t manual[] = {1};
    ASSERT_TRUE(writer.writeSMCBytes(*handle, "F1Md", manual));

    ThermalReadings thermal;
    // Differs from the 70 held by the SMC, so the check below can tell which source won.
    thermal.cpuTemperatureCelsius = 55;  // from coretemp
    collector.addTo(thermal);
    EXPECT_EQ(thermal.fans[0].manual, false);
    EXPECT_EQ(thermal.fans[1].manual, true);
    EXPECT_EQ(thermal.cpuTemperatureCelsius, 55.0);
}

// A key holding NaN (or a placeholder far beyond any sensor) is no reading: it must neither
// become the CPU temperature nor hide the hot key beside it.
TEST(SmcCollector, ATemperatureKeyWithoutAReadingIsLeftOut) {
    auto smc = machine("intel");
    ASSERT_TRUE(smc->pinTemperature(99));
    // Read from the last byte to the first this is 0x7fc00000. NaN compares false with everything,
    // so a plain range or maximum test can let it slip through.
    const std::vector<std::uint8_t> nan = {0x00, 0x00, 0xc0, 0x7f};     // quiet NaN, little-endian
    const std::vector<std::uint8_t> absurd = {0x00, 0x7c, 0x92, 0x48};  // 300000.0
    // The key is removed before it is added, in case the profile already has it. The result is
    // ignored because a missing key is fine here.
    for (const auto& [name, bytes] : {std::pair{"TC0P", nan}, std::pair{"Tp0f", absurd}}) {
        (void)smc->removeKey(name);
        ASSERT_TRUE(smc->addKey({name, "flt ", smc::kAttributesReadWrite, bytes}));
    }
    SmcCollector collector(smc);
    ThermalReadings thermal;
    collector.addTo(thermal);
    ASSERT_TRUE(thermal.cpuTemperatureCelsius);
    EXPECT_NEAR(*thermal.cpuTemperatureCelsius, 99, 0.01);
    for (const auto& sensor : thermal.sensors) {
        EXPECT_NE(sensor.label, "TC0P");
        EXPECT_NE(sensor.label, "Tp0f");
    }
    // Had the 300000 been kept as a sensor, it would be the maximum here.
    ASSERT_TRUE(thermal.hottestCelsius());
    EXPECT_NEAR(*thermal.hottestCelsius(), 99, 0.01);
}

// The two cases differ: without fans just the fan list has to stay empty, while an absent service
// must leave fans, sensors and CPU temperature untouched. In neither case may addTo throw.
TEST(SmcCollector, AFanlessOrAbsentSmcAddsNothing) {
    auto fanless = machine("fanless");
    ThermalReadings thermal;
    SmcCollector(fanless).addTo(thermal);
    EXPECT_TRUE(thermal.fans.empty());

    auto absent = machine("intel");
    absent->setServiceAbsent(true);
    ThermalReadings none;
    SmcCollector(absent).addTo(none);
    EXPECT_TRUE(none.fans.empty());
    EXPECT_TRUE(none.sensors.empty());
    EXPECT_FALSE(none.cpuTemperatureCelsius);
}

}  // namespace
}  // namespace tessary::app
