// Fans on any PC through hwmon PWM channels: the chips and sensors found, the calibration that
// makes a channel controllable, and the SMC records the transport answers over them, on copies
// of tests/fixtures/smc-sysfs/pc-two-chips with simulated fans stepped by the test's sleeper.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Services/Collectors/SMCConnection.hpp"
#include "platform/log/Logger.hpp"
#include "platform/smc/HwmonCalibration.hpp"
#include "platform/smc/HwmonChips.hpp"
#include "platform/smc/HwmonPwmTransport.hpp"
#include "platform/smc/SMCRecordLayout.hpp"
#include "platform/smc/SMCValueCodec.hpp"
#include "tests/support/SysfsFixture.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/unit/smc/HwmonFakes.hpp"
#include "tests/unit/smc/RecordHelpers.hpp"

namespace tessary::smc {
namespace {

namespace fs = std::filesystem;
using tessary::testing::SysfsFixture;
using tessary::testing::TempDir;
using testing::FanStepSleeper;
using testing::makeRequest;
using testing::SimulatedPwmFan;
using testing::valueBytes;

constexpr const char* kNct = "class/hwmon/hwmon2/";
constexpr const char* kIte = "class/hwmon/hwmon4/";
constexpr const char* kNctDevice = "devices/platform/nct6775.656";
constexpr const char* kIteDevice = "devices/platform/it87.2624";
constexpr auto kSettle = std::chrono::seconds(3);

std::vector<std::uint8_t> fpe2(std::int64_t rpm) { return encodeRPMValue(rpm, fourCharCode("fpe2"), 2); }

// A PC, its simulated fans, and the files the helper keeps.
class PC {
public:
    PC()
        : sleeper({{&tree, kIte, 1, 2400, 40, 60, true},
                   {&tree, kNct, 1, 1800, 50, 80, true},
                   {&tree, kNct, 2, 950, 0, 0, false}}) {}

    HwmonCalibrationOptions options(std::vector<int> fans = {}) {
        HwmonCalibrationOptions options;
        options.sysfsRoot = tree.root();
        options.tablePath = table();
        options.savedModesFile = [this] { return savedModesReady(); };
        options.sleeper = &sleeper;
        options.settle = kSettle;
        options.fans = std::move(fans);
        return options;
    }
    std::unique_ptr<HwmonPwmTransport> transport(
        std::shared_ptr<const SysfsAttributes> attributes = nullptr) {
        HwmonPwmSettings settings;
        settings.sysfsRoot = tree.root();
        settings.attributes = std::move(attributes);
        settings.calibrationPath = table();
        settings.savedModesFile = [this] { return savedModesReady(); };
        return std::make_unique<HwmonPwmTransport>(std::move(settings));
    }
    fs::path table() const { return state.path() / "fan-calibration.json"; }
    fs::path savedModes() const { return state.path() / "helper" / "hwmon-saved-modes.json"; }
    // As openHelperStateFolder() does: the folder made ready on every access.
    Result<fs::path> savedModesReady() const {
        fs::create_directories(savedModes().parent_path());
        return savedModes();
    }
    std::string attribute(const std::string& chip, const std::string& name) const {
        return tree.value(chip + name);
    }
    nlohmann::json saved() const {
        std::ifstream in(savedModes());
        if (!in) return nullptr;
        return nlohmann::json::parse(in);
    }

    SysfsFixture tree{"pc-two-chips"};
    TempDir state;
    FanStepSleeper sleeper;
};

struct Answer {
    ReturnCode code = kReturnSuccess;
    Record record{};
    std::uint32_t size() const { return loadField32(record, kDataSizeOffset); }
    std::vector<std::uint8_t> bytes() const { return valueBytes(record, size()); }
    std::int64_t rpm() const { return parseRPMValue(bytes(), size(), fourCharCode("fpe2")); }
};

Answer ask(SMCTransport& transport, ConnectionHandle handle, std::string_view key, std::uint8_t command,
           const std::vector<std::uint8_t>& bytes = {}) {
    Answer answer;
    answer.code = transport.call(
        handle, kSMCSelector, makeRequest(key, command, static_cast<std::uint32_t>(bytes.size()), {}, bytes),
        answer.record);
    return answer;
}

TEST(HwmonChipsTest, FansAreTachometeredPWMChannelsInDevicePathOrder) {
    SysfsFixture tree("pc-two-chips");
    SysfsAttributes attributes;
    const auto chips = scanHwmonChips(tree.root(), attributes);
    ASSERT_EQ(chips.size(), 3u);
    EXPECT_EQ(chips[0].name, "k10temp");
    EXPECT_EQ(chips[0].device, "devices/pci0000:00/0000:00:18.3");
    // hwmon4 before hwmon2: the device path decides, not the number the kernel handed out.
    EXPECT_EQ(chips[1].device, kIteDevice);
    EXPECT_EQ(chips[2].device, kNctDevice);
    const auto fans = hwmonFanChannels(chips, attributes);
    ASSERT_EQ(fans.size(), 3u);  // nct6798 pwm3 has no tachometer
    const std::pair<std::string, int> expected[] = {{kIteDevice, 1}, {kNctDevice, 1}, {kNctDevice, 2}};
    for (std::size_t i = 0; i < fans.size(); ++i) {
        EXPECT_EQ(fans[i].chip.device, expected[i].first) << i;
        EXPECT_EQ(fans[i].channel, expected[i].second) << i;
    }
}

TEST(HwmonChipsTest, TheCPUSensorIsTheCPUsOwnWhereverTheMachineHasOne) {
    SysfsAttributes attributes;
    SysfsFixture pc("pc-two-chips");
    auto amd = findCPUSensor(pc.root(), scanHwmonChips(pc.root(), attributes), attributes);
    ASSERT_TRUE(amd);
    EXPECT_EQ(amd->label, "Tctl");
    SysfsFixture intel("neither");  // a coretemp chip and nothing else
    auto package = findCPUSensor(intel.root(), scanHwmonChips(intel.root(), attributes), attributes);
    ASSERT_TRUE(package);
    EXPECT_EQ(package->label, "Package id 0");

    // No CPU chip: the thermal zone of the CPU package, not the first zone.
    TempDir board;
    const auto zones = board.path() / "class/thermal";
    const std::pair<const char*, const char*> zone[] = {{"thermal_zone0", "acpitz"},
                                                        {"thermal_zone1", "x86_pkg_temp"}};
    for (const auto& [name, type] : zone) {
        fs::create_directories(zones / name);
        std::ofstream(zones / name / "type") << type << "\n";
        std::ofstream(zones / name / "temp") << "51000\n";
    }
    auto thermal = findCPUSensor(board.path(), {}, attributes);
    ASSERT_TRUE(thermal);
    EXPECT_EQ(thermal->input, zones / "thermal_zone1" / "temp");
    fs::remove_all(zones / "thermal_zone1");
    EXPECT_FALSE(findCPUSensor(board.path(), {}, attributes));
}

TEST(FanCalibrationTest, SpeedsAndDutiesMapMonotonicallyWithinTheCalibratedRange) {
    FanCalibration fan;
    fan.minDuty = 60;
    fan.points = {{60, 564}, {88, 828}, {112, 1054}, {255, 2400}};
    struct Case {
        std::int64_t rpm;
        int duty;
    };
    // Rounded up, so the fan gets at least what was asked; never below the minimum duty.
    for (const Case c : {Case{0, 60}, Case{300, 60}, Case{564, 60}, Case{828, 88}, Case{1000, 107},
                         Case{1054, 112}, Case{2400, 255}, Case{9000, 255}}) {
        EXPECT_EQ(fan.dutyFor(c.rpm), c.duty) << c.rpm;
    }
    EXPECT_EQ(fan.rpmAt(10), 564);
    EXPECT_EQ(fan.rpmAt(100), 941);
    EXPECT_EQ(fan.rpmAt(255), 2400);
    for (std::int64_t rpm = 0, last = 0; rpm <= 2500; rpm += 50) {
        EXPECT_GE(fan.dutyFor(rpm), last);
        last = fan.dutyFor(rpm);
    }
}

TEST(HwmonCalibrationTest, ChannelsAreMeasuredTabledAndHandedBackToTheChipsOwnMode) {
    PC pc;
    auto report = calibrateHwmonFans(pc.options());
    ASSERT_TRUE(report) << report.error().message;
    ASSERT_EQ(report->channels.size(), 3u);
    EXPECT_FALSE(report->interrupted);
    EXPECT_TRUE(report->restoreFailures.empty());

    // it8686: turns down to 44, stops at 32; 44 + margin = 60, where it restarts on its own.
    const auto& ite = report->channels[0];
    ASSERT_TRUE(ite.calibrated) << ite.message;
    EXPECT_EQ(ite.calibration->minDuty, 60);
    EXPECT_EQ(ite.calibration->minRPM(), 2400 * 60 / 255);
    EXPECT_EQ(ite.calibration->maxRPM(), 2400);
    // nct6798 pwm1 stalls below 50: turning at 56, so 72.
    const auto& nct = report->channels[1];
    ASSERT_TRUE(nct.calibrated) << nct.message;
    EXPECT_EQ(nct.calibration->minDuty, 72);
    EXPECT_EQ(nct.calibration->minRPM(), 1800 * 72 / 255);
    // nct6798 pwm2: the tachometer reads a fan the PWM does not drive.
    const auto& blind = report->channels[2];
    EXPECT_FALSE(blind.calibrated);
    EXPECT_NE(blind.message.find("does not follow pwm2"), std::string::npos) << blind.message;
    EXPECT_NE(report->text().find("fan 2: nct6798 pwm2 (devices/platform/nct6775.656): not calibrated"),
              std::string::npos)
        << report->text();

    // Every channel is back in its own mode at its own duty, and nothing is left saved.
    const std::tuple<const char*, const char*, const char*> restored[] = {
        {kIte, "pwm1", "100"},      {kIte, "pwm1_enable", "2"}, {kNct, "pwm1", "153"},
        {kNct, "pwm1_enable", "5"}, {kNct, "pwm2", "128"},      {kNct, "pwm2_enable", "5"}};
    for (const auto& [chip, file, value] : restored)
        EXPECT_EQ(pc.attribute(chip, file), value) << chip << file;
    EXPECT_FALSE(fs::exists(pc.savedModes()));
    for (auto pause : pc.sleeper.sleeps()) EXPECT_EQ(pause, kSettle);

    auto table = loadFanCalibration(pc.table());
    ASSERT_TRUE(table);
    ASSERT_EQ(table->fans.size(), 2u);
    ASSERT_NE(table->find(kNctDevice, 1), nullptr);
    EXPECT_EQ(table->find(kNctDevice, 1)->points.back().duty, 255);
    EXPECT_EQ(table->find(kNctDevice, 2), nullptr);
}

TEST(HwmonCalibrationTest, AFailureOrAnInterruptionMidSweepStillRestoresTheChannel) {
    {
        // The tachometer stops answering on the third pause of fan 1's sweep.
        PC pc;
        pc.sleeper.onSleep([&](int pause) {
            if (pause == 3) pc.tree.set(std::string(kNct) + "fan1_input", "garbage");
        });
        auto report = calibrateHwmonFans(pc.options({1}));
        ASSERT_TRUE(report);
        ASSERT_EQ(report->channels.size(), 1u);
        EXPECT_FALSE(report->channels[0].calibrated);
        EXPECT_EQ(pc.attribute(kNct, "pwm1_enable"), "5");
        EXPECT_EQ(pc.attribute(kNct, "pwm1"), "153");
        EXPECT_FALSE(fs::exists(pc.savedModes()));
    }
    {
        // SIGTERM while fan 0 is at a low duty: the signal thread restores, the run stops
        // before its next write and writes no table.
        PC pc;
        HwmonCalibrator calibrator(pc.options());
        std::string enableDuringSweep;
        pc.sleeper.onSleep([&](int pause) {
            if (pause != 6) return;
            enableDuringSweep = pc.attribute(kIte, "pwm1_enable");
            calibrator.restoreAll();
        });
        auto report = calibrator.run();
        ASSERT_TRUE(report);
        EXPECT_EQ(enableDuringSweep, "1");
        EXPECT_TRUE(report->interrupted);
        EXPECT_EQ(pc.sleeper.sleeps().size(), 6u);
        EXPECT_EQ(pc.attribute(kIte, "pwm1_enable"), "2");
        EXPECT_EQ(pc.attribute(kIte, "pwm1"), "100");
        EXPECT_EQ(pc.attribute(kNct, "pwm1_enable"), "5");
        EXPECT_FALSE(fs::exists(pc.table()));
        EXPECT_FALSE(fs::exists(pc.savedModes()));
    }
}

TEST(HwmonCalibrationTest, AnEntryForAChipThatIsGoneIsIgnoredAndDropped) {
    PC pc;
    FanCalibrationTable old;
    old.fans.push_back({"devices/platform/nct6775.2608", "nct6798", 1, 80, {{80, 600}, {255, 1900}}});
    old.fans.push_back({kIteDevice, "it8686", 7, 80, {{80, 600}, {255, 1900}}});
    ASSERT_TRUE(saveFanCalibration(pc.table(), old));

    auto capture = std::make_shared<log::CaptureSink>();
    log::ScopedSink scope(capture);
    auto transport = pc.transport();
    auto handle = transport->open();
    ASSERT_TRUE(handle);
    const auto lines = capture->messages();
    EXPECT_NE(
        std::find(
            lines.begin(), lines.end(),
            "Fan calibration for devices/platform/nct6775.2608 pwm1 ignored: that chip or channel is gone"),
        lines.end());
    // Nothing of it reached a fan: all three stay read-only.
    for (const char* key : {"F0md", "F1md", "F2md"})
        EXPECT_EQ(ask(*transport, *handle, key, kCommandWriteBytes, {1}).code, kReturnNotPrivileged) << key;

    auto report = calibrateHwmonFans(pc.options({0}));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->ignoredEntries.size(), 2u);
    auto table = loadFanCalibration(pc.table());
    ASSERT_TRUE(table);
    ASSERT_EQ(table->fans.size(), 1u);
    EXPECT_EQ(table->fans[0].device, kIteDevice);
    EXPECT_EQ(table->fans[0].channel, 1);
}

class HwmonTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto report = calibrateHwmonFans(pc.options());
        ASSERT_TRUE(report);
        transport = pc.transport();
        auto opened = transport->open();
        ASSERT_TRUE(opened);
        handle = *opened;
    }
    Answer read(std::string_view key) { return ask(*transport, handle, key, kCommandReadBytes); }
    ReturnCode write(std::string_view key, const std::vector<std::uint8_t>& bytes) {
        return ask(*transport, handle, key, kCommandWriteBytes, bytes).code;
    }

    PC pc;
    std::unique_ptr<HwmonPwmTransport> transport;
    ConnectionHandle handle = 0;
};

TEST_F(HwmonTransportTest, TheSMCFanRecordsComeFromTheChannelsAndTheirCalibration) {
    EXPECT_EQ(read("FNum").bytes(), std::vector<std::uint8_t>{3});
    struct Case {
        const char* key;
        std::int64_t rpm;
    };
    pc.tree.set(std::string(kNct) + "fan1_input", "1234");
    for (const Case c : {Case{"F0Mn", 2400 * 60 / 255}, Case{"F0Mx", 2400}, Case{"F1Ac", 1234},
                         Case{"F1Mn", 1800 * 72 / 255}, Case{"F1Mx", 1800}, Case{"F2Ac", 950},
                         Case{"F2Mn", 0}, Case{"F2Mx", 0}}) {
        EXPECT_EQ(read(c.key).rpm(), c.rpm) << c.key;
    }
    EXPECT_EQ(read("F3Ac").code, kReturnNotFound);
    // The CPU keys the curve and the watchdog read are the CPU's own sensor, Tctl at 45.5 °C.
    EXPECT_EQ(read(HwmonPwmTransport::kCPUTemperatureKey).bytes(), (std::vector<std::uint8_t>{0x2D, 0x80}));
    EXPECT_EQ(read("Tctl").bytes(), (std::vector<std::uint8_t>{0x2D, 0x80}));
    pc.tree.set("class/hwmon/hwmon0/temp1_input", "96500");
    SMCConnection smc(std::shared_ptr<SMCTransport>(pc.transport()));
    auto connection = smc.getConnection();
    ASSERT_TRUE(connection);
    auto cpu = smc.readSMCBytes(*connection, "Tp01");
    ASSERT_TRUE(cpu);
    EXPECT_EQ(cpu->bytes, (std::vector<std::uint8_t>{0x60, 0x80}));  // 96.5 °C: the watchdog's side
}

TEST_F(HwmonTransportTest, SetAndResetTakeTheChannelAndGiveTheChipItsOwnModeBack) {
    // Mode 1: the chip's mode 5 is on disk before the channel leaves it.
    ASSERT_EQ(write("F1md", {1}), kReturnSuccess);
    EXPECT_EQ(pc.attribute(kNct, "pwm1_enable"), "1");
    EXPECT_EQ(pc.saved()["channels"][0]["enable"], 5);
    EXPECT_EQ(pc.saved()["channels"][0]["device"], kNctDevice);
    EXPECT_EQ(read("F1Md").bytes(), std::vector<std::uint8_t>{1});
    EXPECT_EQ(read("F0md").bytes(), std::vector<std::uint8_t>{0});

    struct Case {
        std::int64_t rpm;
        const char* duty;
    };
    // Never below the calibrated minimum duty (72), whatever speed is asked for.
    for (const Case c : {Case{1800, "255"}, Case{0, "72"}, Case{100, "72"}, Case{9000, "255"}}) {
        EXPECT_EQ(write("F1Tg", fpe2(c.rpm)), kReturnSuccess) << c.rpm;
        EXPECT_EQ(pc.attribute(kNct, "pwm1"), c.duty) << c.rpm;
    }
    ASSERT_EQ(write("F1Tg", fpe2(1000)), kReturnSuccess);
    const int duty = std::stoi(pc.attribute(kNct, "pwm1"));
    EXPECT_GT(duty, 112);
    EXPECT_LT(duty, 192);
    EXPECT_GE(read("F1Tg").rpm(), 1000);

    // A target on a channel the chip drives itself is refused, as the SMC ignores one.
    EXPECT_EQ(write("F0Tg", fpe2(1500)), kReturnNotPrivileged);
    EXPECT_EQ(pc.attribute(kIte, "pwm1"), "100");

    ASSERT_EQ(write("F1md", {0}), kReturnSuccess);
    EXPECT_EQ(pc.attribute(kNct, "pwm1_enable"), "5");
    EXPECT_FALSE(fs::exists(pc.savedModes()));
    // The it8686's automatic mode is 2, not 5: each channel gets its own back.
    ASSERT_EQ(write("F0Md", {1}), kReturnSuccess);
    ASSERT_EQ(write("F0Md", {0}), kReturnSuccess);
    EXPECT_EQ(pc.attribute(kIte, "pwm1_enable"), "2");
    // Mode 0 on a channel never taken leaves it alone.
    EXPECT_EQ(write("F2md", {0}), kReturnSuccess);
    EXPECT_EQ(pc.attribute(kNct, "pwm2_enable"), "5");
}

TEST_F(HwmonTransportTest, ANewInstanceRestoresWhatAKilledOneTook) {
    ASSERT_EQ(write("F0md", {1}), kReturnSuccess);
    ASSERT_EQ(write("F1md", {1}), kReturnSuccess);
    ASSERT_EQ(write("F1Tg", fpe2(1500)), kReturnSuccess);
    transport.reset();  // killed: nothing handed back

    auto restarted = pc.transport();
    auto again = restarted->open();
    ASSERT_TRUE(again);
    EXPECT_EQ(ask(*restarted, *again, "F1md", kCommandReadBytes).bytes(), std::vector<std::uint8_t>{1});
    EXPECT_EQ(ask(*restarted, *again, "F1md", kCommandWriteBytes, {0}).code, kReturnSuccess);
    EXPECT_EQ(pc.attribute(kNct, "pwm1_enable"), "5");
    EXPECT_TRUE(restarted->handBackAll().empty());
    EXPECT_EQ(pc.attribute(kIte, "pwm1_enable"), "2");
    EXPECT_FALSE(fs::exists(pc.savedModes()));
}

TEST_F(HwmonTransportTest, WithoutASavedModeOrWhenTheRestoreFailsTheFanGoesToFullSpeed) {
    // Left at manual by someone else: no mode is guessed; full speed, and a failure.
    pc.tree.set(std::string(kNct) + "pwm1_enable", "1");
    pc.tree.set(std::string(kNct) + "pwm1", "80");
    EXPECT_EQ(write("F1md", {1}), kReturnError);  // nothing to hand back to later
    EXPECT_EQ(write("F1md", {0}), kReturnError);
    EXPECT_EQ(pc.attribute(kNct, "pwm1"), "255");
    EXPECT_EQ(pc.attribute(kNct, "pwm1_enable"), "1");

    // Taken by us, then the chip refuses the restore.
    ASSERT_EQ(write("F0md", {1}), kReturnSuccess);
    const auto enable = pc.tree.path(std::string(kIte) + "pwm1_enable");
    fs::remove(enable);
    fs::create_symlink("/dev/full", enable);  // every write: ENOSPC
    EXPECT_EQ(write("F0md", {0}), kReturnError);
    EXPECT_EQ(pc.attribute(kIte, "pwm1"), "255");
    // Still saved, so a later attempt can restore the chip's own mode.
    EXPECT_EQ(pc.saved()["channels"][0]["enable"], 2);
}

TEST_F(HwmonTransportTest, AFanWithoutCalibrationIsReadOnlyAndSaysHowToCalibrate) {
    auto capture = std::make_shared<log::CaptureSink>();
    log::ScopedSink scope(capture);
    EXPECT_EQ(ask(*transport, handle, "F2md", kCommandReadKeyInfo).record[kAttributesOffset],
              kAttributesReadOnly);
    EXPECT_EQ(write("F2md", {1}), kReturnNotPrivileged);
    EXPECT_EQ(write("F2Md", {1}), kReturnNotPrivileged);
    EXPECT_EQ(write("F2Tg", fpe2(900)), kReturnNotPrivileged);
    EXPECT_EQ(pc.attribute(kNct, "pwm2_enable"), "5");
    EXPECT_EQ(pc.attribute(kNct, "pwm2"), "128");
    const auto lines = capture->messages();
    ASSERT_EQ(lines.size(), 1u);  // once per fan, not once per attempt
    EXPECT_EQ(
        lines[0],
        "Fan 2 (nct6798 pwm2 (devices/platform/nct6775.656)) is not calibrated and stays read-only: run the "
        "helper with --calibrate");
}

}  // namespace
}  // namespace tessary::smc
