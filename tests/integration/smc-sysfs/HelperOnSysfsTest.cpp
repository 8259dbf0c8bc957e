// The helper driving the fans of fixture sysfs trees through the applesmc and macsmc-hwmon
// transports, with tessary-fanctl as its client: what each operation and each end of the helper
// leaves in the attribute files, and writes the driver refuses reported as failures.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/integration/helper/HelperProcesses.hpp"
#include "tests/integration/smc-sysfs/SysfsHelper.hpp"
#include "tests/support/SysfsFixture.hpp"

namespace tessary::testing {
namespace {

constexpr const char* kApple = "devices/platform/applesmc.768/";
constexpr const char* kChip = "class/hwmon/hwmon1/";
// The same percentage at every temperature, so the expected speeds do not hang on a sensor.
constexpr const char* kHalfCurve =
    R"({"name":"half","points":[{"temperatureC":0,"rpmPercent":50},{"temperatureC":120,"rpmPercent":50}]})";

/// One kernel driver's fixture tree and how its attributes show a fan's mode and speed.
struct DriverTree {
    const char* transport;  // as the helper names it in its record
    const char* fixture;    // tests/fixtures/smc-sysfs/<fixture>
    const char* device;     // the attribute folder under the root
    const char* speed;      // the attribute a manual speed is written to: fanN_<speed>
    /// fanN_<mode> reads 1 while the fan is manual, 0 while automatic. Without one (macsmc)
    /// the speed attribute reads 0 once the fan is handed back.
    const char* mode;
    bool fanControl;                      // the driver takes fan writes at all
    std::int64_t minimum[2], maximum[2];  // the two fans' ranges
    const char* cpuSensor;                // the first CPU key's temperature attribute
    const char* speedAtStart[2];          // what the speed attributes read before any write
};

// The drivers' trees; one row each. With fan control off every write is refused.
const DriverTree kDriverTrees[] = {
    {"applesmc",
     "intel-two-fans",
     kApple,
     "output",
     "manual",
     true,
     {2000, 2000},
     {6156, 5700},
     "temp3_input",
     {"2000", "2000"}},
    {"macsmc",
     "apple-silicon-fan-control-on",
     kChip,
     "target",
     nullptr,
     true,
     {1200, 1300},
     {6000, 6400},
     "temp1_input",
     {"1200", "1300"}},
    {"macsmc",
     "apple-silicon-fan-control-off",
     kChip,
     "target",
     nullptr,
     false,
     {1200, 1300},
     {6000, 6400},
     "temp1_input",
     {"1200", "1300"}},
};

std::string fanAttribute(const DriverTree& driver, int fan, const std::string& suffix) {
    return std::string(driver.device) + "fan" + std::to_string(fan + 1) + "_" + suffix;
}

/// Whether the driver shows `fan` under manual control at `rpm`.
bool manualAt(const SysfsFixture& tree, const DriverTree& driver, int fan, std::int64_t rpm) {
    if (driver.mode != nullptr && tree.value(fanAttribute(driver, fan, driver.mode)) != "1") return false;
    return tree.value(fanAttribute(driver, fan, driver.speed)) == std::to_string(rpm);
}

/// Whether the driver shows `fan` back under automatic control.
bool automatic(const SysfsFixture& tree, const DriverTree& driver, int fan) {
    if (driver.mode != nullptr) return tree.value(fanAttribute(driver, fan, driver.mode)) == "0";
    return tree.value(fanAttribute(driver, fan, driver.speed)) == "0";
}

/// Another program takes `fan` as the driver lets it: the mode switch, or (macsmc) a target
/// inside the range.
void takenByAnotherProgram(const SysfsFixture& tree, const DriverTree& driver, int fan) {
    if (driver.mode != nullptr)
        tree.set(fanAttribute(driver, fan, driver.mode), "1");
    else
        tree.set(fanAttribute(driver, fan, driver.speed), "2500");
}
bool stillAnotherProgramsFan(const SysfsFixture& tree, const DriverTree& driver, int fan) {
    if (driver.mode != nullptr) return tree.value(fanAttribute(driver, fan, driver.mode)) == "1";
    return tree.value(fanAttribute(driver, fan, driver.speed)) == "2500";
}

/// Every attribute of the driver's folder with its text, to show that nothing changed.
std::map<std::string, std::string> attributesOf(const SysfsFixture& tree, const DriverTree& driver) {
    std::map<std::string, std::string> values;
    for (const auto& entry : std::filesystem::directory_iterator(tree.path(driver.device)))
        if (entry.is_regular_file()) values[entry.path().filename().string()] = slurp(entry.path());
    return values;
}

class HelperOnSysfsTest : public ::testing::Test {
protected:
    void SetUp() override {
        TESSARY_REQUIRE_ROOT();
        makeRootOnly(kFanctl);
    }
};

TEST_F(HelperOnSysfsTest, IntelMacFansFollowSetCurveWatchdogAndResetAll) {
    SysfsFixture tree("intel-two-fans");
    SysfsHelper helper(tree);
    ASSERT_TRUE(helper.up()) << helper.log();
    EXPECT_NE(helper.log().find("SMC transport: applesmc (" + tree.path(kApple).parent_path().string() + ")"),
              std::string::npos)
        << helper.log();
    auto attribute = [&](const std::string& name) { return tree.value(kApple + name); };

    RunResult set = helper.fanctl({"set", "0", "3000", "--min", "2000", "--max", "6156"});
    EXPECT_EQ(set.exitCode, 0) << set.err;
    EXPECT_EQ(attribute("fan1_manual"), "1");
    EXPECT_EQ(attribute("fan1_output"), "3000");
    EXPECT_EQ(helper.fanctl({"set", "1", "9000", "--min", "2000", "--max", "5700"}).exitCode, 0);
    EXPECT_EQ(attribute("fan2_output"), "5700");
    EXPECT_EQ(helper.fanctl({"reset", "0"}).exitCode, 0);
    EXPECT_EQ(attribute("fan1_manual"), "0");
    EXPECT_EQ(attribute("fan2_manual"), "1");

    // Half of each fan's range: 2000 + 4156 / 2 and 2000 + 3700 / 2.
    EXPECT_EQ(helper.applyCurve(kHalfCurve).exitCode, 0);
    EXPECT_TRUE(eventually([&] {
        return attribute("fan1_output") == "4078" && attribute("fan2_output") == "3850";
    })) << attribute("fan1_output")
        << " " << attribute("fan2_output");
    EXPECT_EQ(attribute("fan1_manual"), "1");

    RunResult resetAll = helper.fanctl({"reset-all"});
    EXPECT_EQ(resetAll.exitCode, 0) << resetAll.err;
    EXPECT_EQ(attribute("fan1_manual"), "0");
    EXPECT_EQ(attribute("fan2_manual"), "0");

    // TC0P is the first CPU sensor this machine has; past 95 °C the first tick sends every fan
    // to its maximum.
    tree.set(std::string(kApple) + "temp3_input", "97000");
    EXPECT_EQ(helper.applyCurve(kHalfCurve).exitCode, 0);
    EXPECT_TRUE(eventually([&] {
        return attribute("fan1_output") == "6156" && attribute("fan2_output") == "5700";
    })) << attribute("fan1_output")
        << " " << attribute("fan2_output");
    EXPECT_EQ(helper.fanctl({"reset-all"}).exitCode, 0);
    EXPECT_EQ(attribute("fan1_manual"), "0");
    EXPECT_EQ(attribute("fan2_manual"), "0");
}

TEST_F(HelperOnSysfsTest, SigtermDuringACurveHandsTheIntelMacFansBack) {
    SysfsFixture tree("intel-two-fans");
    SysfsHelper helper(tree);
    ASSERT_TRUE(helper.up()) << helper.log();
    auto attribute = [&](const std::string& name) { return tree.value(kApple + name); };
    ASSERT_EQ(helper.applyCurve(kHalfCurve).exitCode, 0);
    // The curve has ticked: both fans are manual at half of their ranges.
    ASSERT_TRUE(eventually([&] {
        return attribute("fan1_manual") == "1" && attribute("fan2_manual") == "1" &&
               attribute("fan1_output") == "4078" && attribute("fan2_output") == "3850";
    })) << attribute("fan1_manual")
        << " " << attribute("fan2_manual");

    EXPECT_EQ(helper.terminate(), 0);
    EXPECT_EQ(attribute("fan1_manual"), "0");
    EXPECT_EQ(attribute("fan2_manual"), "0");
    EXPECT_NE(helper.log().find("Exiting: fans 0, 1 handed back to automatic control"), std::string::npos)
        << helper.log();
}

TEST_F(HelperOnSysfsTest, AManualSwitchTheKernelRefusesIsReportedAndTheOtherFanStillWorks) {
    SysfsFixture tree("intel-two-fans");
    const auto manual = tree.path(std::string(kApple) + "fan1_manual");
    std::filesystem::remove(manual);
    std::filesystem::create_symlink("/dev/full", manual);  // reads give no number, writes ENOSPC
    SysfsHelper helper(tree);
    ASSERT_TRUE(helper.up()) << helper.log();

    RunResult refused = helper.fanctl({"set", "0", "3000", "--min", "2000", "--max", "6156"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err, "tessary-fanctl: Cannot put fan 0 into manual mode (mode key write rejected)\n");
    EXPECT_EQ(tree.value(std::string(kApple) + "fan1_output"), "2000");

    EXPECT_EQ(helper.fanctl({"set", "1", "4000", "--min", "2000", "--max", "5700"}).exitCode, 0);
    EXPECT_EQ(tree.value(std::string(kApple) + "fan2_manual"), "1");
    EXPECT_EQ(tree.value(std::string(kApple) + "fan2_output"), "4000");
}

TEST_F(HelperOnSysfsTest, AppleSiliconWithFanControlOffRefusesEveryFanWrite) {
    SysfsFixture tree("apple-silicon-fan-control-off");
    SysfsHelper helper(tree);
    ASSERT_TRUE(helper.up()) << helper.log();
    EXPECT_NE(helper.log().find("SMC transport: macsmc ("), std::string::npos) << helper.log();

    RunResult set = helper.fanctl({"set", "0", "3000", "--min", "1200", "--max", "6000"});
    EXPECT_EQ(set.exitCode, 1);
    EXPECT_EQ(set.err, "tessary-fanctl: Cannot put fan 0 into manual mode (mode key write rejected)\n");
    // The curve is accepted, but its tick can move no fan; reset-all waits for that tick.
    EXPECT_EQ(helper.applyCurve(kHalfCurve).exitCode, 0);
    EXPECT_EQ(helper.fanctl({"reset-all"}).exitCode, 0);
    const std::pair<const char*, const char*> untouched[] = {
        {"fan1_target", "1200"},
        {"fan1_min", "1200"},
        {"fan2_target", "1300"},
        {"fan2_min", "1300"},
    };
    for (const auto& [file, value] : untouched)
        EXPECT_EQ(tree.value(std::string(kChip) + file), value) << file;
}

TEST_F(HelperOnSysfsTest, AppleSiliconWithFanControlOnIsDrivenAndHandedBack) {
    SysfsFixture tree("apple-silicon-fan-control-on");
    SysfsHelper helper(tree);
    ASSERT_TRUE(helper.up()) << helper.log();
    auto attribute = [&](const std::string& name) { return tree.value(kChip + name); };

    // The driver has no mode attribute: the target write is what takes the fan, and 0 in the
    // target is what hands it back.
    EXPECT_EQ(helper.fanctl({"set", "1", "4000", "--min", "1300", "--max", "6400"}).exitCode, 0);
    EXPECT_EQ(attribute("fan2_target"), "4000");
    EXPECT_EQ(attribute("fan1_target"), "1200");
    EXPECT_EQ(helper.fanctl({"reset", "1"}).exitCode, 0);
    EXPECT_EQ(attribute("fan2_target"), "0");
    // Half of 1200-6000 and of 1300-6400.
    EXPECT_EQ(helper.applyCurve(kHalfCurve).exitCode, 0);
    EXPECT_TRUE(eventually([&] {
        return attribute("fan1_target") == "3600" && attribute("fan2_target") == "3850";
    })) << attribute("fan1_target")
        << " " << attribute("fan2_target");
    EXPECT_EQ(helper.fanctl({"reset-all"}).exitCode, 0);
    EXPECT_EQ(attribute("fan1_target"), "0");
    EXPECT_EQ(attribute("fan2_target"), "0");
}

TEST_F(HelperOnSysfsTest, AMachineWithoutAnSMCDriverHasNoSMCConnection) {
    SysfsFixture tree("neither");
    for (const std::string mode : {"auto", "applesmc", "macsmc", "bogus"}) {
        SCOPED_TRACE(mode);
        SysfsHelper helper(tree, mode);
        ASSERT_TRUE(helper.up()) << helper.log();
        RunResult set = helper.fanctl({"set", "0", "3000", "--min", "1200", "--max", "6000"});
        EXPECT_EQ(set.exitCode, 1);
        EXPECT_EQ(set.err, "tessary-fanctl: Cannot open SMC connection\n");
        EXPECT_EQ(helper.fanctl({"version"}).out, "1.0.3\n");
    }
}

// Set, reset, a curve, the watchdog and reset-all on every driver's tree, checked in the
// attribute files. With fan control off, every write is refused: the replies that take a fan
// fail and no attribute changes, while those that hand fans back succeed, since every fan
// still reads automatic.
TEST_F(HelperOnSysfsTest, EveryOperationOnEveryDriverTree) {
    for (const auto& driver : kDriverTrees) {
        SCOPED_TRACE(driver.fixture);
        SysfsFixture tree(driver.fixture);
        SysfsHelper helper(tree);
        ASSERT_TRUE(helper.up()) << helper.log();
        EXPECT_NE(helper.log().find(std::string("SMC transport: ") + driver.transport + " ("),
                  std::string::npos)
            << helper.log();
        const auto before = attributesOf(tree, driver);
        auto speeds = [&] {
            return tree.value(fanAttribute(driver, 0, driver.speed)) + " " +
                   tree.value(fanAttribute(driver, 1, driver.speed));
        };
        auto setFan = [&](int fan, std::int64_t rpm) {
            return helper.fanctl({"set", std::to_string(fan), std::to_string(rpm), "--min",
                                  std::to_string(driver.minimum[fan]), "--max",
                                  std::to_string(driver.maximum[fan])});
        };
        // Half of each fan's range.
        const std::int64_t half[2] = {driver.minimum[0] + (driver.maximum[0] - driver.minimum[0]) / 2,
                                      driver.minimum[1] + (driver.maximum[1] - driver.minimum[1]) / 2};

        RunResult set = setFan(0, driver.minimum[0] + 1000);
        RunResult beyond = setFan(1, 9000);  // held at the fan's maximum
        if (!driver.fanControl) {
            EXPECT_EQ(set.exitCode, 1);
            EXPECT_EQ(set.err,
                      "tessary-fanctl: Cannot put fan 0 into manual mode (mode key write rejected)\n");
            EXPECT_EQ(beyond.exitCode, 1);
            EXPECT_EQ(helper.fanctl({"reset", "0"}).exitCode, 0);
            EXPECT_EQ(helper.applyCurve(kHalfCurve).exitCode, 0);
            tree.set(std::string(driver.device) + driver.cpuSensor, "97000");
            EXPECT_EQ(helper.applyCurve(kHalfCurve).exitCode, 0);
            // reset-all waits for the curve's tick, which could move no fan.
            EXPECT_EQ(helper.fanctl({"reset-all"}).exitCode, 0);
            auto after = attributesOf(tree, driver);
            after.erase(driver.cpuSensor);
            auto expected = before;
            expected.erase(driver.cpuSensor);
            EXPECT_EQ(after, expected);
            EXPECT_FALSE(std::filesystem::exists(helper.stateFolder() / "manual-fans.json"));
            continue;
        }
        EXPECT_EQ(set.exitCode, 0) << set.err;
        EXPECT_TRUE(manualAt(tree, driver, 0, driver.minimum[0] + 1000)) << speeds();
        EXPECT_EQ(beyond.exitCode, 0) << beyond.err;
        EXPECT_TRUE(manualAt(tree, driver, 1, driver.maximum[1])) << speeds();
        EXPECT_EQ(helper.fanctl({"reset", "0"}).exitCode, 0);
        EXPECT_TRUE(automatic(tree, driver, 0)) << speeds();
        EXPECT_TRUE(manualAt(tree, driver, 1, driver.maximum[1])) << speeds();

        EXPECT_EQ(helper.applyCurve(kHalfCurve).exitCode, 0);
        EXPECT_TRUE(eventually([&] {
            return manualAt(tree, driver, 0, half[0]) && manualAt(tree, driver, 1, half[1]);
        })) << speeds();
        RunResult resetAll = helper.fanctl({"reset-all"});
        EXPECT_EQ(resetAll.exitCode, 0) << resetAll.err;
        EXPECT_TRUE(automatic(tree, driver, 0) && automatic(tree, driver, 1)) << speeds();

        // Past 95 °C on the first CPU sensor, the first tick sends every fan to its maximum.
        tree.set(std::string(driver.device) + driver.cpuSensor, "97000");
        EXPECT_EQ(helper.applyCurve(kHalfCurve).exitCode, 0);
        EXPECT_TRUE(eventually([&] {
            return manualAt(tree, driver, 0, driver.maximum[0]) &&
                   manualAt(tree, driver, 1, driver.maximum[1]);
        })) << speeds();
        EXPECT_EQ(helper.fanctl({"reset-all"}).exitCode, 0);
        EXPECT_TRUE(automatic(tree, driver, 0) && automatic(tree, driver, 1)) << speeds();
        EXPECT_FALSE(std::filesystem::exists(helper.stateFolder() / "manual-fans.json"));
    }
}

// Fan 0 is the helper's, fan 1 another program's. However the helper ends, fan 0 goes back to
// automatic control as the driver would show it, and fan 1 is never touched. With fan control
// off the helper takes nothing: every end leaves every attribute as it was and clears the record.
TEST_F(HelperOnSysfsTest, EveryEndHandsBackTheHelpersFanAndLeavesAnotherProgramsFan) {
    enum class End { Sigterm, SigkillThenHandBack, SigkillThenRestart };
    const std::pair<End, const char*> ends[] = {{End::Sigterm, "SIGTERM"},
                                                {End::SigkillThenHandBack, "SIGKILL, then --hand-back"},
                                                {End::SigkillThenRestart, "SIGKILL, then a new helper"}};
    for (const auto& driver : kDriverTrees) {
        for (const auto& [end, what] : ends) {
            SCOPED_TRACE(std::string(driver.fixture) + ": " + what);
            SysfsFixture tree(driver.fixture);
            if (driver.fanControl) takenByAnotherProgram(tree, driver, 1);
            const auto before = attributesOf(tree, driver);
            SysfsHelper helper(tree);
            ASSERT_TRUE(helper.up()) << helper.log();
            const std::int64_t speed = driver.minimum[0] + 1000;
            RunResult set =
                helper.fanctl({"set", "0", std::to_string(speed), "--min", std::to_string(driver.minimum[0]),
                               "--max", std::to_string(driver.maximum[0])});
            const auto record = helper.stateFolder() / "manual-fans.json";
            if (driver.fanControl) {
                ASSERT_EQ(set.exitCode, 0) << set.err;
                ASSERT_TRUE(manualAt(tree, driver, 0, speed));
            } else {
                ASSERT_EQ(set.exitCode, 1);
            }
            // Recorded before the first manual write, so also when the driver refused it.
            EXPECT_EQ(slurp(record),
                      std::string("{\"fans\":[{\"fan\":0,\"transport\":\"") + driver.transport + "\"}]}\n");

            switch (end) {
                case End::Sigterm:
                    EXPECT_EQ(helper.terminate(), 0);
                    break;
                case End::SigkillThenHandBack: {
                    helper.terminate(SIGKILL);
                    if (driver.fanControl) {
                        EXPECT_TRUE(manualAt(tree, driver, 0, speed));
                    }
                    RunResult handedBack = helper.handBack();
                    EXPECT_EQ(handedBack.exitCode, 0) << handedBack.err;
                    EXPECT_EQ(handedBack.out, "fan 0: automatic\n");
                    break;
                }
                case End::SigkillThenRestart: {
                    helper.terminate(SIGKILL);
                    if (driver.fanControl) {
                        EXPECT_TRUE(manualAt(tree, driver, 0, speed));
                    }
                    SysfsHelper next(tree, "auto", helper.stateFolder());
                    ASSERT_TRUE(next.up()) << next.log();
                    // Handed back before it listened.
                    if (driver.fanControl) {
                        EXPECT_TRUE(automatic(tree, driver, 0));
                    }
                    EXPECT_EQ(next.terminate(), 0);
                    break;
                }
            }
            if (driver.fanControl) {
                EXPECT_TRUE(automatic(tree, driver, 0));
                EXPECT_TRUE(stillAnotherProgramsFan(tree, driver, 1));
            } else {
                EXPECT_EQ(attributesOf(tree, driver), before);
            }
            EXPECT_FALSE(std::filesystem::exists(record));
        }
    }
}

TEST_F(HelperOnSysfsTest, WithoutAnSMCDriverHandBackSaysWhatItCouldNotDo) {
    SysfsFixture tree("neither");
    SysfsHelper helper(tree);
    ASSERT_TRUE(helper.up()) << helper.log();
    RunResult nothing = helper.handBack();
    EXPECT_EQ(nothing.exitCode, 0) << nothing.err;
    EXPECT_EQ(nothing.out, "no fan to hand back\n");

    // A record left by a helper that drove this machine's fans through a driver now gone.
    std::ofstream(helper.stateFolder() / "manual-fans.json") << R"({"fans":[{"fan":0,"transport":"none"}]})";
    RunResult unreachable = helper.handBack();
    EXPECT_EQ(unreachable.exitCode, 1);
    EXPECT_EQ(unreachable.err,
              "com.orvane.Tessary.SMCHelper: Cannot open SMC connection; the recorded fans stay recorded\n");
    EXPECT_TRUE(std::filesystem::exists(helper.stateFolder() / "manual-fans.json"));
}

}  // namespace
}  // namespace tessary::testing
