// A PC's fans as the application sees them through the helper's own transport (hwmon PWM) on a
// copy of tests/fixtures/smc-sysfs/pc-two-chips: named after chip and channel, numbered as the
// helper numbers them, and a fan not yet calibrated never sent to the helper.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "app/fans/FanSource.hpp"
#include "app/fans/FanTools.hpp"
#include "platform/smc/HwmonPwmTransport.hpp"
#include "tests/support/SysfsFixture.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary::app {
namespace {

using nlohmann::json;
using tessary::testing::SysfsFixture;
using tessary::testing::TempDir;

// Answers every operation with success and keeps what it was asked.
class RecordingHelper final : public FanHelper {
public:
    // One entry per call: fan id, rpm, minimum, maximum. The range shows which calibration values
    // were passed along.
    std::vector<std::array<std::int64_t, 4>> speeds;
    // Counts the curves received; their bytes are not kept.
    int curves = 0;
    Result<std::string> version() override { return std::string("1.0.3"); }
    Status setFanSpeed(std::int64_t fanId, std::int64_t rpm, std::int64_t minRPM,
                       std::int64_t maxRPM) override {
        speeds.push_back({fanId, rpm, minRPM, maxRPM});
        return {};
    }
    Status resetFan(std::int64_t) override { return {}; }
    Status resetAllFans() override { return {}; }
    Status applyCurve(std::vector<std::uint8_t>) override {
        ++curves;
        return {};
    }
    Status stopCurve() override { return {}; }
};

// The it8686's pwm1 and the nct6798's pwm1 measured; the nct6798's pwm2 (whose tachometer does
// not follow it) not.
constexpr const char* kTable = R"({"version":1,"fans":[
  {"device":"devices/platform/it87.2624","chip":"it8686","channel":1,"minDuty":60,
   "points":[{"duty":60,"rpm":564},{"duty":255,"rpm":2400}]},
  {"device":"devices/platform/nct6775.656","chip":"nct6798","channel":1,"minDuty":72,
   "points":[{"duty":72,"rpm":508},{"duty":255,"rpm":1800}]}]})";

// The tool `name` as the agent socket reaches it: through the table the fan tools add to.
std::optional<Result<ToolAnswer>> callTool(FanTools& tools, std::string_view name, const json& arguments) {
    // A new table for each call. The answer is returned by value, so it outlives the table.
    ToolTable table;
    tools.addTo(table);
    const ToolHandler* handler = table.find(name);
    if (handler == nullptr) return std::nullopt;
    return (*handler)(arguments);
}

class PCFansTest : public ::testing::Test {
protected:
    // Builds the tools over the copied sysfs tree, with or without a calibration file. It also
    // sets the fixture's source, so a test must call it before reading fans through that member.
    std::shared_ptr<FanTools> tools(bool calibrated) {
        // The stream is a temporary, closed at the end of this statement, so the table is
        // completely on disk before the transport is created.
        if (calibrated) std::ofstream(files.path() / "fan-calibration.json") << kTable;
        smc::HwmonPwmSettings settings;
        settings.sysfsRoot = tree.root();
        settings.calibrationPath = files.path() / "fan-calibration.json";
        // Keeps the saved modes in the temporary directory as well. The lambda holds the fixture's
        // address, so it must not be used after the fixture is gone.
        settings.savedModesFile = [this]() -> Result<std::filesystem::path> {
            return files.path() / "hwmon-saved-modes.json";
        };
        source =
            std::make_shared<MachineFanSource>(std::make_shared<smc::HwmonPwmTransport>(settings), nullptr);
        return std::make_shared<FanTools>(helper, source, builtInCurves());
    }

    // Declared before the source, and therefore destroyed after it: the copied tree and the
    // temporary directory still exist while the fixture lets go of its transport.
    SysfsFixture tree{"pc-two-chips"};
    TempDir files;
    std::shared_ptr<RecordingHelper> helper = std::make_shared<RecordingHelper>();
    std::shared_ptr<MachineFanSource> source;
};

TEST_F(PCFansTest, FansAreNamedAfterChipAndChannelAndTheUncalibratedOneIsReadOnly) {
    auto fanTools = tools(true);
    FanSet set = source->readFans();
    ASSERT_TRUE(set.controllable);
    ASSERT_EQ(set.fans.size(), 3u);
    // Ids follow this order across both chips, so the second chip's channels get 1 and 2 rather
    // than starting again at 0.
    const char* names[] = {"it8686 pwm1", "nct6798 pwm1", "nct6798 pwm2"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(set.fans[static_cast<std::size_t>(i)].id, i);
        EXPECT_EQ(set.fans[static_cast<std::size_t>(i)].name, names[i]);
    }
    // The range comes from the calibration points: 564 is the rpm at the it8686's lowest duty, and
    // 1800 the rpm at the nct6798's highest.
    EXPECT_EQ(set.fans[0].minRpm, 564.0);
    EXPECT_EQ(set.fans[1].maxRpm, 1800.0);
    // An uncalibrated fan still reports its speed; it only lacks a range.
    EXPECT_EQ(set.fans[2].rpm, 950.0);
    EXPECT_FALSE(set.fans[2].minRpm || set.fans[2].maxRpm);
    // Holds fan ids, which is how the tools know which fan to leave out.
    EXPECT_EQ(set.uncalibrated, std::vector<int>{2});

    auto status = callTool(*fanTools, "get_fan_status", json::object());
    ASSERT_TRUE(status && status->ok());
    EXPECT_EQ(status->value().json["fans"][2]["calibrated"], false);
    // The key is left out for a calibrated fan instead of being set to true.
    EXPECT_FALSE(status->value().json["fans"][0].contains("calibrated"));
    EXPECT_NE(
        status->value().text.find("nct6798 pwm2 is not calibrated, so the fan helper keeps it read-only; to "
                                  "calibrate, stop the fan helper and run"),
        std::string::npos)
        << status->value().text;

    // Named, it is refused without asking the helper; unnamed, the calibrated fans are driven.
    auto refused = callTool(*fanTools, "set_fan_speed", json{{"rpm", 900}, {"fan_id", 2}});
    ASSERT_TRUE(refused && !refused->ok());
    EXPECT_NE(refused->error().message.find("--calibrate"), std::string::npos) << refused->error().message;
    // Checked before the next command, which does send speeds.
    EXPECT_TRUE(helper->speeds.empty());
    auto both = callTool(*fanTools, "set_fan_speed", json{{"rpm", 1000}});
    ASSERT_TRUE(both && both->ok());
    ASSERT_EQ(helper->speeds.size(), 2u);
    // 1000 lies inside both ranges, 564 to 2400 and 508 to 1800, so neither fan is clamped. Two
    // entries also mean that the uncalibrated fan 2 was skipped without failing the command.
    EXPECT_EQ(helper->speeds[0], (std::array<std::int64_t, 4>{0, 1000, 564, 2400}));
    EXPECT_EQ(helper->speeds[1], (std::array<std::int64_t, 4>{1, 1000, 508, 1800}));

    auto curve = callTool(*fanTools, "set_fan_curve", json{{"curve", "balanced"}});
    ASSERT_TRUE(curve && curve->ok());
    // The curve covers the calibrated fans only, and the text has to name the one left out as well
    // as those driven.
    EXPECT_EQ(curve->value().json["fans"], (json{0, 1}));
    EXPECT_NE(curve->value().text.find("drives it8686 pwm1 and nct6798 pwm1"), std::string::npos)
        << curve->value().text;
    EXPECT_NE(curve->value().text.find("nct6798 pwm2 is not calibrated"), std::string::npos)
        << curve->value().text;
}

TEST_F(PCFansTest, WithNothingCalibratedEveryCommandSaysHowToCalibrate) {
    // No calibration file is written, so all three fans lack a range and nothing is left to drive.
    auto fanTools = tools(false);
    // The pairs are typed in full because a bare braced list would not tell the compiler what to
    // build. Both argument sets are valid, so the refusal can only come from the fans.
    for (const auto& [tool, arguments] :
         {std::pair<const char*, json>{"set_fan_curve", {{"curve", "silent"}}},
          std::pair<const char*, json>{"set_fan_speed", {{"rpm", 1000}}}}) {
        auto refused = callTool(*fanTools, tool, arguments);
        ASSERT_TRUE(refused && !refused->ok()) << tool;
        // The whole message is compared, so the list of fans, the reason and the command to run
        // are all fixed by this test.
        EXPECT_EQ(
            refused->error().message,
            "This machine has no fan Tessary can drive: it8686 pwm1, nct6798 pwm1 and nct6798 pwm2 are not "
            "calibrated, so the fan helper keeps them read-only; to calibrate, stop the fan helper and run "
            "`sudo /opt/Tessary/Tessary.app/Contents/Library/LaunchServices/com.orvane.Tessary.SMCHelper "
            "--calibrate` (see /usr/share/doc/tessary/install.md).")
            << tool;
    }
    // Both commands were refused before reaching the helper, which would have answered with
    // success.
    EXPECT_TRUE(helper->speeds.empty());
    EXPECT_EQ(helper->curves, 0);
    auto status = callTool(*fanTools, "get_fan_status", json::object());
    ASSERT_TRUE(status && status->ok());
    // The refused "silent" curve must not be remembered as active.
    EXPECT_EQ(status->value().json["activeCurve"], nullptr);
}

}  // namespace
}  // namespace tessary::app
