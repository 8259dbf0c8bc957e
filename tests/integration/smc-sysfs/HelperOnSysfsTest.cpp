// The helper driving the fans of fixture sysfs trees through the applesmc and macsmc-hwmon
// transports, with tessary-fanctl as its client: what each operation leaves in the attribute
// files, and writes the driver refuses reported as failures.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/integration/helper/HelperProcesses.hpp"
#include "tests/support/SysfsFixture.hpp"

namespace tessary::testing {
namespace {

constexpr const char* kApple = "devices/platform/applesmc.768/";
constexpr const char* kChip = "class/hwmon/hwmon1/";
// The same percentage at every temperature, so the expected speeds do not hang on a sensor.
constexpr const char* kHalfCurve =
    R"({"name":"half","points":[{"temperatureC":0,"rpmPercent":50},{"temperatureC":120,"rpmPercent":50}]})";

/// The helper on a fixture tree, with no simulator anywhere. Its state folder is `stateFolder`
/// (shared by the helpers of one test), else a folder of its own.
class SysfsHelper {
public:
    SysfsHelper(const SysfsFixture& tree, const std::string& mode = "auto",
                std::filesystem::path stateFolder = {})
        : state_(stateFolder.empty() ? dir_.path() / "state" : std::move(stateFolder)) {
        env_ = {"TESSARY_SMC_TRANSPORT=" + mode, "TESSARY_SYSFS_ROOT=" + tree.root().string(),
                "TESSARY_SMC_SIM_SOCKET=", "TESSARY_HELPER_STATE_DIR=" + state_.string()};
        std::vector<std::string> env = env_;
        env.push_back("TESSARY_HELPER_SOCKET=" + socket().string());
        env.push_back("TESSARY_HELPER_CLIENT=" + kFanctl.string());
        helper_ = ChildProcess({kHelper.string()}, env, dir_.path() / "helper");
        up_ = eventually([&] { return listening(socket()) || !helper_.running(); }) && helper_.running();
    }

    bool up() const { return up_; }
    std::string log() const { return helper_.err(); }
    /// Sends `signal` and waits for the end: the exit code, or 128 + signal.
    int terminate(int signal = SIGTERM) {
        ::kill(helper_.pid(), signal);
        return helper_.wait();
    }
    /// `--hand-back` with this helper's settings.
    RunResult handBack() {
        return run({kHelper.string(), "--hand-back"}, env_,
                   dir_.path() / ("hand-back" + std::to_string(++runs_)));
    }
    const std::filesystem::path& stateFolder() const { return state_; }
    std::filesystem::path socket() const { return dir_.path() / "helper.sock"; }

    RunResult fanctl(const std::vector<std::string>& args) {
        std::vector<std::string> argv{kFanctl.string(), "--socket", socket().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, {}, dir_.path() / ("fanctl" + std::to_string(++runs_)));
    }

    RunResult applyCurve(const std::string& json) {
        const auto file = dir_.path() / "curve.json";
        std::ofstream(file) << json;
        return fanctl({"curve", file.string()});
    }

private:
    TempDir dir_;
    std::filesystem::path state_;
    std::vector<std::string> env_;
    ChildProcess helper_;
    bool up_ = false;
    int runs_ = 0;
};

/// One kernel driver's fixture tree and how its attributes name a fan's mode and speed.
struct DriverTree {
    const char* transport;            // as the helper names it in its record
    const char* fixture;              // tests/fixtures/smc-sysfs/<fixture>
    const char* device;               // the attribute folder under the root
    const char* speed;                // the attribute a manual speed is written to: fanN_<speed>
    std::int64_t minimum0, maximum0;  // fan 0's range
};

// The drivers whose fans the helper can take; one row each.
const DriverTree kDriverTrees[] = {
    {"applesmc", "intel-two-fans", kApple, "output", 2000, 6156},
};

std::string fanAttribute(const DriverTree& driver, int fan, const std::string& suffix) {
    return std::string(driver.device) + "fan" + std::to_string(fan + 1) + "_" + suffix;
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

// Fan 0 is the helper's, fan 1 another program's. However the helper ends, fan 0 goes back to
// automatic control as the driver would show it, and fan 1 is never touched.
TEST_F(HelperOnSysfsTest, EveryEndHandsBackTheHelpersFanAndLeavesAnotherProgramsFan) {
    enum class End { Sigterm, SigkillThenHandBack, SigkillThenRestart };
    const std::pair<End, const char*> ends[] = {{End::Sigterm, "SIGTERM"},
                                                {End::SigkillThenHandBack, "SIGKILL, then --hand-back"},
                                                {End::SigkillThenRestart, "SIGKILL, then a new helper"}};
    for (const auto& driver : kDriverTrees) {
        for (const auto& [end, what] : ends) {
            SCOPED_TRACE(std::string(driver.transport) + ": " + what);
            SysfsFixture tree(driver.fixture);
            tree.set(fanAttribute(driver, 1, "manual"), "1");
            SysfsHelper helper(tree);
            ASSERT_TRUE(helper.up()) << helper.log();
            RunResult set =
                helper.fanctl({"set", "0", std::to_string(driver.minimum0 + 1000), "--min",
                               std::to_string(driver.minimum0), "--max", std::to_string(driver.maximum0)});
            ASSERT_EQ(set.exitCode, 0) << set.err;
            ASSERT_EQ(tree.value(fanAttribute(driver, 0, "manual")), "1");
            ASSERT_EQ(tree.value(fanAttribute(driver, 0, driver.speed)),
                      std::to_string(driver.minimum0 + 1000));
            const auto record = helper.stateFolder() / "manual-fans.json";
            EXPECT_EQ(slurp(record),
                      std::string("{\"fans\":[{\"fan\":0,\"transport\":\"") + driver.transport + "\"}]}\n");

            switch (end) {
                case End::Sigterm:
                    EXPECT_EQ(helper.terminate(), 0);
                    break;
                case End::SigkillThenHandBack: {
                    helper.terminate(SIGKILL);
                    EXPECT_EQ(tree.value(fanAttribute(driver, 0, "manual")), "1");
                    RunResult handedBack = helper.handBack();
                    EXPECT_EQ(handedBack.exitCode, 0) << handedBack.err;
                    EXPECT_EQ(handedBack.out, "fan 0: automatic\n");
                    break;
                }
                case End::SigkillThenRestart: {
                    helper.terminate(SIGKILL);
                    EXPECT_EQ(tree.value(fanAttribute(driver, 0, "manual")), "1");
                    SysfsHelper next(tree, "auto", helper.stateFolder());
                    ASSERT_TRUE(next.up()) << next.log();
                    // Handed back before it listened.
                    EXPECT_EQ(tree.value(fanAttribute(driver, 0, "manual")), "0");
                    EXPECT_EQ(next.terminate(), 0);
                    break;
                }
            }
            EXPECT_EQ(tree.value(fanAttribute(driver, 0, "manual")), "0");
            EXPECT_EQ(tree.value(fanAttribute(driver, 1, "manual")), "1");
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
