// The helper driving a PC's fans through the hwmon PWM transport on copies of the pc-two-chips
// tree (fan 0: an it8686 channel, automatic mode 2; fan 1: an nct6798 channel, mode 5; fan 2:
// an nct6798 channel whose tachometer does not follow it; pwm3 without a tachometer), with
// tessary-fanctl as its client, and `--calibrate` as a process of its own.
//
// Fans only move when something steps them, so the sweep that needs moving fans runs in this
// process (over simulated fans the sleeper steps) and the helper is started on its table;
// `--calibrate` itself is run over fans that stand still, and to be interrupted.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/smc/HwmonCalibration.hpp"
#include "tests/integration/helper/HelperProcesses.hpp"
#include "tests/integration/smc-sysfs/SysfsHelper.hpp"
#include "tests/support/SysfsFixture.hpp"
#include "tests/unit/smc/HwmonFakes.hpp"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCpuChip = "class/hwmon/hwmon0/";
constexpr const char* kNct = "class/hwmon/hwmon2/";
constexpr const char* kIte = "class/hwmon/hwmon4/";
constexpr const char* kHalfSpeedCurve =
    R"({"name":"half","points":[{"temperatureC":0,"rpmPercent":50},{"temperatureC":120,"rpmPercent":50}]})";

/// One fan's channel and what the chip shows when it drives the fan itself.
struct PCFan {
    const char* chip;
    const char* channel;     // "pwm1"
    const char* chipsOwn;    // pwmN_enable of the chip's automatic mode
    const char* dutyBefore;  // pwmN as the fixture has it
    int minDuty;             // what the calibration below finds
};
const PCFan kFans[] = {{kIte, "pwm1", "2", "100", 60}, {kNct, "pwm1", "5", "153", 72}};

/// A PC tree, calibrated in this process over simulated fans, and the files the helper keeps.
class CalibratedPC {
public:
    CalibratedPC() {
        smc::testing::FanStepSleeper sleeper({{&tree, kIte, 1, 2400, 40, 60, true},
                                              {&tree, kNct, 1, 1800, 50, 80, true},
                                              {&tree, kNct, 2, 950, 0, 0, false}});
        smc::HwmonCalibrationOptions options;
        options.sysfsRoot = tree.root();
        options.tablePath = table();
        options.savedModesFile = [this]() -> Result<fs::path> {
            fs::create_directories(files.path() / "calibration");
            return files.path() / "calibration" / "hwmon-saved-modes.json";
        };
        options.sleeper = &sleeper;
        auto report = smc::calibrateHwmonFans(options);
        calibrated = report && report->channels.size() == 3 && report->channels[0].calibrated &&
                     report->channels[1].calibrated && !report->channels[2].calibrated;
        if (auto loaded = smc::loadFanCalibration(table()); loaded) measured = *loaded;
    }

    fs::path table() const { return files.path() / "fan-calibration.json"; }
    std::vector<std::string> environment() const { return {"TESSARY_FAN_CALIBRATION=" + table().string()}; }
    std::string value(const PCFan& fan, const std::string& suffix = "") const {
        return tree.value(std::string(fan.chip) + fan.channel + suffix);
    }
    /// Whether the channel is manual at the duty the table gives `rpm`.
    bool drivenAt(int fan, std::int64_t rpm) const {
        return value(kFans[fan], "_enable") == "1" &&
               value(kFans[fan]) == std::to_string(measured.fans[static_cast<std::size_t>(fan)].dutyFor(rpm));
    }
    bool chipsOwn(int fan) const { return value(kFans[fan], "_enable") == kFans[fan].chipsOwn; }
    std::string channels() const {
        std::string text;
        for (const auto& fan : kFans) text += value(fan, "_enable") + "/" + value(fan) + " ";
        return text;
    }

    SysfsFixture tree{"pc-two-chips"};
    TempDir files;
    bool calibrated = false;
    smc::FanCalibrationTable measured;
};

class HelperOnHwmonTest : public ::testing::Test {
protected:
    void SetUp() override {
        TESSARY_REQUIRE_ROOT();
        makeRootOnly(kFanctl);
    }
};

TEST_F(HelperOnHwmonTest, CalibratedFansAreSetResetAndCurvedAndEachChipGetsItsOwnModeBack) {
    CalibratedPC pc;
    ASSERT_TRUE(pc.calibrated);
    ASSERT_EQ(pc.measured.fans.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(pc.measured.fans[i].minDuty, kFans[i].minDuty) << i;
    // An entry of a chip this machine no longer has.
    auto table = nlohmann::json::parse(slurp(pc.table()));
    table["fans"].push_back({{"device", "devices/platform/nct6775.2608"},
                             {"chip", "nct6799"},
                             {"channel", 1},
                             {"minDuty", 40},
                             {"points", {{{"duty", 40}, {"rpm", 500}}, {{"duty", 255}, {"rpm", 2000}}}}});
    std::ofstream(pc.table()) << table.dump();

    SysfsHelper helper(pc.tree, "auto", {}, pc.environment());
    ASSERT_TRUE(helper.up()) << helper.log();
    EXPECT_NE(helper.log().find("SMC transport: hwmon ("), std::string::npos) << helper.log();
    const auto& ite = pc.measured.fans[0];
    const auto& nct = pc.measured.fans[1];

    RunResult set = helper.fanctl(
        {"set", "0", "1500", "--min", std::to_string(ite.minRPM()), "--max", std::to_string(ite.maxRPM())});
    EXPECT_EQ(set.exitCode, 0) << set.err;
    EXPECT_TRUE(pc.drivenAt(0, 1500)) << pc.channels();
    // The chip's own mode is on disk, in a file of its own beside the record.
    const auto saved = nlohmann::json::parse(slurp(helper.stateFolder() / "hwmon-saved-modes.json"));
    EXPECT_EQ(saved["channels"][0]["device"], "devices/platform/it87.2624");
    EXPECT_EQ(saved["channels"][0]["enable"], 2);
    EXPECT_NE(
        helper.log().find("Fan calibration for devices/platform/nct6775.2608 pwm1 ignored: that chip or "
                          "channel is gone"),
        std::string::npos)
        << helper.log();

    // Whatever a client asks, never a duty below the calibrated minimum.
    EXPECT_EQ(helper.fanctl({"set", "1", "0", "--min", "0", "--max", "99999"}).exitCode, 0);
    EXPECT_EQ(pc.value(kFans[1]), "72");
    EXPECT_EQ(helper.fanctl({"reset", "0"}).exitCode, 0);
    EXPECT_TRUE(pc.chipsOwn(0)) << pc.channels();
    EXPECT_EQ(helper.fanctl({"reset", "1"}).exitCode, 0);
    EXPECT_TRUE(pc.chipsOwn(1)) << pc.channels();
    EXPECT_FALSE(fs::exists(helper.stateFolder() / "hwmon-saved-modes.json"));

    // The channel whose tachometer does not follow was left uncalibrated: read-only, and the log
    // says how to change that.
    RunResult uncalibrated = helper.fanctl({"set", "2", "900", "--min", "0", "--max", "950"});
    EXPECT_EQ(uncalibrated.exitCode, 1);
    EXPECT_EQ(uncalibrated.err,
              "tessary-fanctl: Cannot put fan 2 into manual mode (mode key write rejected)\n");
    EXPECT_NE(helper.log().find("Fan 2 (nct6798 pwm2 (devices/platform/nct6775.656)) is not calibrated and "
                                "stays read-only: run the helper with --calibrate"),
              std::string::npos)
        << helper.log();
    EXPECT_EQ(pc.tree.value(std::string(kNct) + "pwm2_enable"), "5");
    EXPECT_EQ(pc.tree.value(std::string(kNct) + "pwm2"), "128");

    // Half of each calibrated range; the uncalibrated fan is left to its chip.
    EXPECT_EQ(helper.applyCurve(kHalfSpeedCurve).exitCode, 0);
    EXPECT_TRUE(eventually([&] {
        return pc.drivenAt(0, ite.minRPM() + (ite.maxRPM() - ite.minRPM()) / 2) &&
               pc.drivenAt(1, nct.minRPM() + (nct.maxRPM() - nct.minRPM()) / 2);
    })) << pc.channels();
    EXPECT_EQ(pc.tree.value(std::string(kNct) + "pwm2_enable"), "5");
    RunResult resetAll = helper.fanctl({"reset-all"});
    EXPECT_EQ(resetAll.exitCode, 0) << resetAll.err;
    EXPECT_TRUE(pc.chipsOwn(0) && pc.chipsOwn(1)) << pc.channels();
    EXPECT_FALSE(fs::exists(helper.stateFolder() / "hwmon-saved-modes.json"));
    EXPECT_FALSE(fs::exists(helper.stateFolder() / "manual-fans.json"));
}

// The CPU's own sensor is what the curve reads: above 95 °C every calibrated fan goes to full duty.
TEST_F(HelperOnHwmonTest, TheWatchdogReadsTheCPUsOwnSensor) {
    struct Cpu {
        const char* chip;
        const char* label;
    };
    for (const Cpu cpu : {Cpu{"k10temp", "Tctl"}, Cpu{"coretemp", "Package id 0"}}) {
        SCOPED_TRACE(cpu.chip);
        CalibratedPC pc;
        ASSERT_TRUE(pc.calibrated);
        pc.tree.set(std::string(kCpuChip) + "name", cpu.chip);
        pc.tree.set(std::string(kCpuChip) + "temp1_label", cpu.label);
        SysfsHelper helper(pc.tree, "auto", {}, pc.environment());
        ASSERT_TRUE(helper.up()) << helper.log();

        // At 95 °C exactly the curve applies; above it, the watchdog.
        pc.tree.set(std::string(kCpuChip) + "temp1_input", "95000");
        EXPECT_EQ(helper.applyCurve(kHalfSpeedCurve).exitCode, 0);
        EXPECT_TRUE(eventually([&] {
            return pc.value(kFans[0], "_enable") == "1" && pc.value(kFans[0]) != "255" &&
                   pc.value(kFans[1], "_enable") == "1" && pc.value(kFans[1]) != "255";
        })) << pc.channels();
        pc.tree.set(std::string(kCpuChip) + "temp1_input", "97000");
        EXPECT_EQ(helper.applyCurve(kHalfSpeedCurve).exitCode, 0);
        EXPECT_TRUE(eventually([&] { return pc.value(kFans[0]) == "255" && pc.value(kFans[1]) == "255"; }))
            << pc.channels();
        EXPECT_NE(helper.log().find("Thermal watchdog: CPU at 97.000000°C"), std::string::npos)
            << helper.log();
        EXPECT_EQ(helper.fanctl({"reset-all"}).exitCode, 0);
        EXPECT_TRUE(pc.chipsOwn(0) && pc.chipsOwn(1)) << pc.channels();
    }
}

// However the helper ends, each channel it took gets its chip's own mode back (from the saved
// modes, after a SIGKILL), and a channel another program drives is left as it is.
TEST_F(HelperOnHwmonTest, EveryEndGivesEachChipItsOwnModeBack) {
    enum class End { Sigterm, SigkillThenHandBack, SigkillThenRestart };
    const std::pair<End, const char*> ends[] = {{End::Sigterm, "SIGTERM"},
                                                {End::SigkillThenHandBack, "SIGKILL, then --hand-back"},
                                                {End::SigkillThenRestart, "SIGKILL, then a new helper"}};
    for (const auto& [end, what] : ends) {
        SCOPED_TRACE(what);
        CalibratedPC pc;
        ASSERT_TRUE(pc.calibrated);
        // Another program (fancontrol, say) drives the nct6798's pwm2.
        pc.tree.set(std::string(kNct) + "pwm2_enable", "1");
        pc.tree.set(std::string(kNct) + "pwm2", "90");
        SysfsHelper helper(pc.tree, "auto", {}, pc.environment());
        ASSERT_TRUE(helper.up()) << helper.log();
        ASSERT_EQ(helper.fanctl({"set", "0", "1500", "--min", "0", "--max", "99999"}).exitCode, 0);
        ASSERT_EQ(helper.fanctl({"set", "1", "1000", "--min", "0", "--max", "99999"}).exitCode, 0);
        ASSERT_TRUE(pc.drivenAt(0, 1500) && pc.drivenAt(1, 1000)) << pc.channels();
        const auto savedModes = helper.stateFolder() / "hwmon-saved-modes.json";

        switch (end) {
            case End::Sigterm:
                EXPECT_EQ(helper.terminate(), 0);
                break;
            case End::SigkillThenHandBack: {
                helper.terminate(SIGKILL);
                EXPECT_TRUE(pc.drivenAt(0, 1500) && pc.drivenAt(1, 1000)) << pc.channels();
                EXPECT_EQ(nlohmann::json::parse(slurp(savedModes))["channels"].size(), 2u);
                RunResult handedBack = helper.handBack();
                EXPECT_EQ(handedBack.exitCode, 0) << handedBack.err;
                EXPECT_EQ(handedBack.out, "fan 0: automatic\nfan 1: automatic\n");
                break;
            }
            case End::SigkillThenRestart: {
                helper.terminate(SIGKILL);
                SysfsHelper next(pc.tree, "auto", helper.stateFolder(), pc.environment());
                ASSERT_TRUE(next.up()) << next.log();
                EXPECT_TRUE(pc.chipsOwn(0) && pc.chipsOwn(1)) << pc.channels();
                EXPECT_EQ(next.terminate(), 0);
                break;
            }
        }
        EXPECT_TRUE(pc.chipsOwn(0) && pc.chipsOwn(1)) << pc.channels();
        EXPECT_EQ(pc.tree.value(std::string(kNct) + "pwm2_enable"), "1");
        EXPECT_EQ(pc.tree.value(std::string(kNct) + "pwm2"), "90");
        EXPECT_FALSE(fs::exists(savedModes));
        EXPECT_FALSE(fs::exists(helper.stateFolder() / "manual-fans.json"));
    }
}

// The helper's --calibrate as the person installing it runs it, over fans that stand still.
class CalibrateCommandProcess {
public:
    explicit CalibrateCommandProcess(const SysfsFixture& tree, fs::path state = {})
        : state_(state.empty() ? dir_.path() / "state" : std::move(state)) {
        env_ = {"TESSARY_SYSFS_ROOT=" + tree.root().string(), "TESSARY_HELPER_STATE_DIR=" + state_.string(),
                "TESSARY_FAN_CALIBRATION=" + table().string()};
    }
    RunResult run(const std::vector<std::string>& args) {
        std::vector<std::string> argv{kHelper.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return testing::run(argv, env_, dir_.path() / ("calibrate" + std::to_string(++runs_)));
    }
    ChildProcess start(const std::vector<std::string>& args) {
        std::vector<std::string> argv{kHelper.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return ChildProcess(argv, env_, dir_.path() / ("calibrate" + std::to_string(++runs_)));
    }
    fs::path table() const { return dir_.path() / "fan-calibration.json"; }
    const fs::path& state() const { return state_; }
    std::vector<std::string> helperEnvironment() const {
        return {"TESSARY_FAN_CALIBRATION=" + table().string()};
    }

private:
    TempDir dir_;
    fs::path state_;
    std::vector<std::string> env_;
    int runs_ = 0;
};

TEST_F(HelperOnHwmonTest, CalibrateReportsFansThatDoNotFollowAndRestoresEveryChannel) {
    SysfsFixture tree("pc-two-chips");
    CalibrateCommandProcess calibrate(tree);
    RunResult result = calibrate.run({"--calibrate", "--settle", "0"});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_EQ(
        result.out,
        "fan 0: it8686 pwm1 (devices/platform/it87.2624): not calibrated: its speed does not follow pwm1 "
        "(1400 RPM at duty 255, 1400 RPM at duty 16)\n"
        "fan 1: nct6798 pwm1 (devices/platform/nct6775.656): not calibrated: its speed does not follow "
        "pwm1 (1100 RPM at duty 255, 1100 RPM at duty 16)\n"
        "fan 2: nct6798 pwm2 (devices/platform/nct6775.656): not calibrated: its speed does not follow "
        "pwm2 (950 RPM at duty 255, 950 RPM at duty 16)\n"
        "table written to " +
            calibrate.table().string() + "\n");
    const std::pair<std::string, std::string> restored[] = {
        {std::string(kIte) + "pwm1_enable", "2"}, {std::string(kIte) + "pwm1", "100"},
        {std::string(kNct) + "pwm1_enable", "5"}, {std::string(kNct) + "pwm1", "153"},
        {std::string(kNct) + "pwm2_enable", "5"}, {std::string(kNct) + "pwm2", "128"},
    };
    for (const auto& [file, value] : restored) EXPECT_EQ(tree.value(file), value) << file;
    EXPECT_FALSE(fs::exists(calibrate.state() / "hwmon-saved-modes.json"));
    EXPECT_EQ(nlohmann::json::parse(slurp(calibrate.table()))["fans"], nlohmann::json::array());

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"--calibrate", "7"}, 1, "com.orvane.Tessary.SMCHelper: there is no fan 7 (fans 0 to 2)\n"},
        {{"--calibrate", "10"},
         2,
         "com.orvane.Tessary.SMCHelper: --calibrate: Value 10 not in range 0 to 9\n"},
        {{"--settle", "1"}, 2, "com.orvane.Tessary.SMCHelper: --settle requires --calibrate\n"},
        {{"--calibrate", "--settle", "61"}, 2, ""},
        {{"--calibrate", "--hand-back"}, 2, ""},
    };
    for (const auto& c : cases) {
        RunResult refused = calibrate.run(c.args);
        EXPECT_EQ(refused.exitCode, c.status) << ::testing::PrintToString(c.args) << refused.err;
        EXPECT_EQ(refused.err.rfind(c.err, 0), 0u) << ::testing::PrintToString(c.args) << refused.err;
        EXPECT_EQ(refused.out, "") << ::testing::PrintToString(c.args);
    }
    EXPECT_EQ(tree.value(std::string(kIte) + "pwm1_enable"), "2");
}

TEST_F(HelperOnHwmonTest, CalibrateRefusesWhileAHelperServesAndNeitherAHelperNorHandBackTouchesACalibration) {
    SysfsFixture tree("pc-two-chips");
    {
        SysfsHelper helper(tree);
        ASSERT_TRUE(helper.up()) << helper.log();
        CalibrateCommandProcess calibrate(tree, helper.stateFolder());
        RunResult refused = calibrate.run({"--calibrate", "--settle", "0"});
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_EQ(
            refused.err.rfind("com.orvane.Tessary.SMCHelper: not calibrating: the fan-control helper is "
                              "serving (pid ",
                              0),
            0u)
            << refused.err;
        EXPECT_NE(refused.err.find("; stop it first (systemctl stop com.orvane.Tessary.SMCHelper.socket "
                                   "com.orvane.Tessary.SMCHelper.service)\n"),
                  std::string::npos)
            << refused.err;
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(tree.value(std::string(kIte) + "pwm1_enable"), "2");
        EXPECT_EQ(tree.value(std::string(kIte) + "pwm1"), "100");
        EXPECT_FALSE(fs::exists(calibrate.table()));
    }

    // A calibration that settles for a minute at each duty; it has taken fan 0 at full duty.
    TempDir state;
    CalibrateCommandProcess calibrate(tree, state.path() / "helper");
    ChildProcess running = calibrate.start({"--calibrate", "0", "--settle", "60"});
    ASSERT_TRUE(eventually([&] {
        return tree.value(std::string(kIte) + "pwm1_enable") == "1" &&
               tree.value(std::string(kIte) + "pwm1") == "255";
    })) << running.err();

    SysfsHelper helper(tree, "auto", calibrate.state(), calibrate.helperEnvironment());
    EXPECT_FALSE(helper.up());
    EXPECT_EQ(helper.terminate(), 1);
    EXPECT_NE(helper.log().find("Not serving: a fan calibration is running"), std::string::npos)
        << helper.log();
    RunResult handBack = helper.handBack();
    EXPECT_EQ(handBack.exitCode, 1);
    EXPECT_EQ(
        handBack.err.rfind("com.orvane.Tessary.SMCHelper: not handing back: a fan calibration is running "
                           "(pid " +
                               std::to_string(running.pid()) + ")",
                           0),
        0u)
        << handBack.err;
    EXPECT_EQ(tree.value(std::string(kIte) + "pwm1_enable"), "1");

    // SIGTERM ends the minute's wait at once and gives the channel back.
    ASSERT_TRUE(running.running());
    ::kill(running.pid(), SIGTERM);
    EXPECT_EQ(running.wait(), 1);
    EXPECT_NE(running.out().find("interrupted: nothing written\n"), std::string::npos) << running.out();
    EXPECT_EQ(tree.value(std::string(kIte) + "pwm1_enable"), "2");
    EXPECT_EQ(tree.value(std::string(kIte) + "pwm1"), "100");
    EXPECT_FALSE(fs::exists(calibrate.table()));
    EXPECT_FALSE(fs::exists(calibrate.state() / "hwmon-saved-modes.json"));

    // The state folder is free again.
    SysfsHelper after(tree, "auto", calibrate.state(), calibrate.helperEnvironment());
    EXPECT_TRUE(after.up()) << after.log();
}

}  // namespace
}  // namespace tessary::testing
