/*
 * Checks how a reading and the recent samples become a widget snapshot, and how that snapshot
 * reaches its file. Current values come from the reading, averages and peaks from the samples, and
 * the written bytes go back through the widgets' own decoder. Tables pin the limits of the thermal
 * and battery labels, and a folder that cannot be used must come back as an error.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/snapshot/WidgetSnapshotWriter.hpp"
#include "app/tools/ReadingTools.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/unit/app/service/AppTestSupport.hpp"

namespace tessary::app {
namespace {

constexpr std::int64_t kSnapshotNow = 1'800'000'000;

// Metrics not set here, the GPU's among them, stay without a value, and the snapshot then leaves
// their average out.
RecentSample sampleOf(std::int64_t t, double cpu, double hottest) {
    RecentSample s{t, {}};
    s.values[static_cast<std::size_t>(HistoryMetric::Cpu)] = cpu;
    s.values[static_cast<std::size_t>(HistoryMetric::Memory)] = 50;
    s.values[static_cast<std::size_t>(HistoryMetric::HottestTemperature)] = hottest;
    s.values[static_cast<std::size_t>(HistoryMetric::Download)] = 1000;
    s.values[static_cast<std::size_t>(HistoryMetric::Upload)] = 100;
    return s;
}

TEST(WidgetSnapshot, WrittenFileIsReadBackByTheExtensionsDecoder) {
    tessary::testing::TempDir dir;
    MachineReadings now = app::testing::laptopReadings();
    now.takenAtUnixSeconds = kSnapshotNow;
    // CPU averages (20 + 40 + 60) / 3 = 40 and temperature (60 + 70 + 65) / 3 = 65. The peak of 70
    // sits in the middle, so taking the first or last sample would not pass.
    std::vector<RecentSample> recent = {sampleOf(kSnapshotNow - 10, 20, 60),
                                        sampleOf(kSnapshotNow - 5, 40, 70), sampleOf(kSnapshotNow, 60, 65)};
    const widgets::WidgetSharedData made = makeWidgetSnapshot(now, recent);

    // The share folder does not exist yet; the writer has to create it.
    WidgetSnapshotWriter writer(dir.path() / "share");
    ASSERT_TRUE(writer.write(made).ok());
    std::ifstream in(*writer.file());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto decoded = widgets::WidgetSharedData::decode(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, made);

    // The 42 is the reading's own load, not the 60 of the newest sample.
    EXPECT_DOUBLE_EQ(decoded->cpuUsage, 42);
    EXPECT_DOUBLE_EQ(decoded->diskUsage, 80);
    // Decimal gigabytes: 100,000,000,000 free bytes give 100, where binary units would give about
    // 93.
    EXPECT_DOUBLE_EQ(decoded->diskFreeGB, 100);
    EXPECT_DOUBLE_EQ(decoded->maxTemp, 61.5);
    EXPECT_EQ(decoded->thermalState, "Nominal");
    EXPECT_EQ(decoded->batteryHealth, "Good");
    EXPECT_DOUBLE_EQ(decoded->gpuUtilization, 25);
    EXPECT_DOUBLE_EQ(*decoded->avgCpuUsage, 40);
    EXPECT_DOUBLE_EQ(*decoded->avgTemp, 65);
    EXPECT_DOUBLE_EQ(*decoded->peakTemp, 70);
    EXPECT_DOUBLE_EQ(*decoded->avgNetworkIn, 1000);
    EXPECT_FALSE(decoded->avgGpuUtilization);  // no GPU values in the samples
    EXPECT_EQ(*decoded->sampleCount, 3);
    EXPECT_NE(bytes.find("\"lastUpdated\": \"2027-01-15T08:00:00Z\""), std::string::npos) << bytes;

    // Readable by the extension, which may run as another user.
    EXPECT_EQ(std::filesystem::status(*writer.file()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read | std::filesystem::perms::others_read);

    // Only the snapshot is left in the folder: no temporary files.
    int files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path() / "share"))
        ++files;
    EXPECT_EQ(files, 1);
}

TEST(WidgetSnapshot, AMachineWithoutBatteryOrSamplesStillWritesAUsableFile) {
    tessary::testing::TempDir dir;
    MachineReadings now = app::testing::bareReadings();
    now.takenAtUnixSeconds = kSnapshotNow;
    // With no samples there is nothing to average, and the count is absent rather than zero.
    const auto made = makeWidgetSnapshot(now, {});
    EXPECT_FALSE(made.hasBattery);
    EXPECT_EQ(made.batteryHealth, "Unknown");
    EXPECT_FALSE(made.sampleCount);
    WidgetSnapshotWriter writer(dir.path());
    ASSERT_TRUE(writer.write(made).ok());
    std::ifstream in(*writer.file());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(widgets::WidgetSharedData::decode(bytes));
}

// Each limit belongs to the higher label: 70 is Fair, 85 Warning, 95 Critical. Throttling raises
// the label to at least Warning, even with no temperature, but does not lower a Critical one.
TEST(WidgetSnapshot, ThermalStateThresholds) {
    struct Case {
        std::optional<double> hottest;
        bool throttled;
        const char* label;
    } cases[] = {{std::nullopt, false, "Nominal"},
                 {69.9, false, "Nominal"},
                 {70, false, "Fair"},
                 {84.9, false, "Fair"},
                 {85, false, "Warning"},
                 {95, false, "Critical"},
                 {50, true, "Warning"},
                 {std::nullopt, true, "Warning"},
                 {96, true, "Critical"}};
    for (const auto& c : cases) EXPECT_EQ(thermalStateLabel(c.hottest, c.throttled), c.label);
}

// The lower limits are inclusive: 80 is still Good and 60 still Fair. An unknown capacity gives no
// label at all.
TEST(WidgetSnapshot, BatteryHealthThresholds) {
    struct Case {
        std::optional<double> capacity;
        std::optional<std::string> label;
    } cases[] = {{100, "Good"},
                 {80, "Good"},
                 {79.9, "Fair"},
                 {60, "Fair"},
                 {59.9, "Service Recommended"},
                 {std::nullopt, std::nullopt}};
    for (const auto& c : cases) {
        BatteryReadings battery;
        battery.hasBattery = true;
        battery.maximumCapacityPercent = c.capacity;
        EXPECT_EQ(batteryHealthLabel(battery), c.label);
    }
}

TEST(WidgetSnapshot, AFolderThatCannotBeWrittenIsAnErrorNotACrash) {
    tessary::testing::TempDir dir;
    // A plain file stands where the folder should be, so the write fails whatever the user's
    // permissions, even for root.
    std::ofstream(dir.path() / "file") << "x";
    WidgetSnapshotWriter writer(dir.path() / "file");
    EXPECT_FALSE(writer.write(makeWidgetSnapshot(app::testing::bareReadings(), {})).ok());
}

}  // namespace
}  // namespace tessary::app
