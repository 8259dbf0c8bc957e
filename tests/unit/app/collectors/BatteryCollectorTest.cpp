/*
 * Checks what BatteryCollector makes of a sysfs power_supply tree: charge, time left, wear, mains
 * state and the batteries of attached devices. Each test takes a FixtureTree, adds or overwrites
 * single files where its case differs, and compares one reading with figures worked out by hand. A
 * new collector is built for each sample, so no result rests on an earlier one. The last test
 * needs no tree and calls the name matching directly.
 */
#include <gtest/gtest.h>

#include "app/collectors/BatteryCollector.hpp"
#include "tests/unit/app/collectors/FixtureTree.hpp"

namespace tessary::app {
namespace {

using testing::FixtureTree;

TEST(BatteryCollector, ALaptopOnBatteryWithABluetoothMouse) {
    FixtureTree tree("", "sysfs-laptop");
    auto b = BatteryCollector(tree.roots()).sample();
    EXPECT_TRUE(b.hasBattery);
    EXPECT_EQ(b.percent, 75.0);
    EXPECT_EQ(b.charging, false);
    EXPECT_EQ(b.pluggedIn, false);
    EXPECT_EQ(b.timeRemainingMinutes, 180.0);   // 45 Wh at 15 W
    EXPECT_EQ(b.maximumCapacityPercent, 75.0);  // 60 of 80 Wh design
    EXPECT_EQ(b.cycleCount, 123);
    EXPECT_FALSE(b.temperatureCelsius);
    // This is an ASSERT because the lines below index devices[0] and must not run on an empty
    // list.
    ASSERT_EQ(b.devices.size(), 1u) << "the mouse is not the system battery";
    EXPECT_EQ(b.devices[0].name, "Travel Mouse T2");
    EXPECT_EQ(b.devices[0].kind, "mouse");
    EXPECT_EQ(b.devices[0].percent, 40.0);
}

// While charging, the time is the missing energy over the power: 60 - 45 = 15 Wh at 15 W is one
// hour. The same files on battery give 45 / 15 = 3 hours.
TEST(BatteryCollector, ChargingFromMainsCountsTimeToFull) {
    FixtureTree tree("", "sysfs-laptop");
    tree.writeSys("class/power_supply/AC/online", "1\n");
    tree.writeSys("class/power_supply/BAT0/status", "Charging\n");
    // The kernel gives temp in tenths of a degree Celsius, so 312 is 31.2.
    tree.writeSys("class/power_supply/BAT0/temp", "312\n");
    auto b = BatteryCollector(tree.roots()).sample();
    EXPECT_EQ(b.charging, true);
    EXPECT_EQ(b.pluggedIn, true);
    EXPECT_EQ(b.timeRemainingMinutes, 60.0);  // 15 Wh missing at 15 W
    EXPECT_EQ(b.temperatureCelsius, 31.2);
}

TEST(BatteryCollector, TwoBatteriesReadAsOne) {
    FixtureTree tree("", "sysfs-laptop");
    std::string bat = "class/power_supply/BAT1/";
    tree.writeSys(bat + "type", "Battery\n");
    tree.writeSys(bat + "status", "Not charging\n");
    tree.writeSys(bat + "capacity", "75\n");
    // Energy files are in microwatt-hours: this pack adds 15 of 20 Wh to BAT0's 45 of 60.
    tree.writeSys(bat + "energy_now", "15000000\n");
    tree.writeSys(bat + "energy_full", "20000000\n");
    tree.writeSys(bat + "energy_full_design", "20000000\n");
    tree.writeSys(bat + "power_now", "0\n");
    tree.writeSys(bat + "cycle_count", "400\n");
    auto b = BatteryCollector(tree.roots()).sample();
    EXPECT_EQ(b.percent, 75.0);                 // 60 of 80 Wh
    // The energies are summed before dividing. Averaging the packs' own 75% and 100% would give
    // 87.5.
    EXPECT_EQ(b.maximumCapacityPercent, 80.0);  // 80 of 100 Wh design
    EXPECT_EQ(b.timeRemainingMinutes, 240.0);   // 60 Wh at 15 W
    EXPECT_EQ(b.charging, false);
    EXPECT_EQ(b.pluggedIn, false);
    EXPECT_EQ(b.cycleCount, 400) << "the more worn one";
    EXPECT_EQ(b.devices.size(), 1u);

    // BAT0 keeps its status from before, so one charging pack is enough for the whole to count as
    // charging.
    tree.writeSys(bat + "status", "Charging\n");
    tree.writeSys("class/power_supply/AC/online", "1\n");
    b = BatteryCollector(tree.roots()).sample();
    EXPECT_EQ(b.charging, true);
    EXPECT_EQ(b.pluggedIn, true);
}

// With no energy or capacity files, the figures come from microamp-hours and microamps: 2 of 4 Ah
// is 50%, 2 Ah at 1 A is 120 minutes, and 4 of 5 Ah design is 80%. The sign of current_now must
// not reach the time.
TEST(BatteryCollector, ChargeCountersStandInForEnergyOnes) {
    FixtureTree tree("", "");
    std::string bat = "class/power_supply/BAT1/";
    tree.writeSys(bat + "type", "Battery\n");
    tree.writeSys(bat + "status", "Discharging\n");
    tree.writeSys(bat + "charge_now", "2000000\n");
    tree.writeSys(bat + "charge_full", "4000000\n");
    tree.writeSys(bat + "charge_full_design", "5000000\n");
    tree.writeSys(bat + "current_now", "-1000000\n");  // negative while discharging on some firmware
    auto b = BatteryCollector(tree.roots()).sample();
    EXPECT_EQ(b.percent, 50.0);
    EXPECT_EQ(b.timeRemainingMinutes, 120.0);
    EXPECT_EQ(b.maximumCapacityPercent, 80.0);
    EXPECT_FALSE(b.cycleCount);
}

TEST(BatteryCollector, AMachineWithoutBatteryHasNone) {
    for (const char* sysfs : {"sysfs-amd-desktop", "sysfs-bare"}) {
        FixtureTree tree("", sysfs);
        auto b = BatteryCollector(tree.roots()).sample();
        EXPECT_FALSE(b.hasBattery) << sysfs;
        EXPECT_FALSE(b.percent) << sysfs;
        EXPECT_FALSE(b.timeRemainingMinutes) << sysfs;
        EXPECT_TRUE(b.devices.empty()) << sysfs;
    }
}

TEST(BatteryCollector, DeviceKindsFromTheirNames) {
    // "Openrun" contains the letters "pen" and still has to come out as "device", so a bare
    // substring search would fail here. "Slim KEYBOARD" needs the case ignored.
    struct Case {
        const char* name;
        const char* kind;
    } cases[] = {{"Travel Mouse T2", "mouse"},     {"Slim KEYBOARD", "keyboard"},
                 {"Studio Headphones", "headset"}, {"Wireless Controller", "game controller"},
                 {"Surface Pen", "pen"},           {"Openrun Pro", "device"},
                 {"hid-11:22-battery", "device"}};
    for (const auto& c : cases) EXPECT_EQ(guessDeviceKind(c.name), c.kind) << c.name;
}

}  // namespace
}  // namespace tessary::app
