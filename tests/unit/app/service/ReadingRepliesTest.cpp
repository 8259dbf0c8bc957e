#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/history/HistoryMetric.hpp"
#include "app/service/Sampler.hpp"
#include "app/snapshot/WidgetSnapshotWriter.hpp"
#include "app/tools/InsightsTool.hpp"
#include "app/tools/ReadingTools.hpp"
#include "tests/support/FakeTime.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/unit/app/service/AppTestSupport.hpp"

namespace tessary::app {
namespace {

constexpr std::int64_t kRepliesNow = 1'800'000'000;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(PlausibleReadings, ValuesNoSensorOfTheirKindCanReadAreMissing) {
    struct Case {
        const char* what;
        void (*spoil)(MachineReadings&);
        bool (*missing)(const MachineReadings&);
    } cases[] = {
        {"NaN CPU temperature", [](MachineReadings& r) { r.thermal.cpuTemperatureCelsius = kNaN; },
         [](const MachineReadings& r) { return !r.thermal.cpuTemperatureCelsius; }},
        {"1000 °C GPU", [](MachineReadings& r) { r.gpu.gpus[0].temperatureCelsius = 1000; },
         [](const MachineReadings& r) { return !r.gpu.gpus[0].temperatureCelsius; }},
        {"NaN fan", [](MachineReadings& r) { r.thermal.fans[0].rpm = kNaN; },
         [](const MachineReadings& r) { return !r.thermal.fans[0].rpm && r.thermal.fans[0].maxRpm; }},
        {"negative fan", [](MachineReadings& r) { r.thermal.fans[0].rpm = -5; },
         [](const MachineReadings& r) { return !r.thermal.fans[0].rpm; }},
        {"infinite battery", [](MachineReadings& r) { r.battery.percent = kInf; },
         [](const MachineReadings& r) { return !r.battery.percent; }},
        {"CPU above 100%", [](MachineReadings& r) { r.cpu.totalPercent = 250; },
         [](const MachineReadings& r) { return !r.cpu.totalPercent; }},
        {"NaN download", [](MachineReadings& r) { r.network.downloadBytesPerSec = kNaN; },
         [](const MachineReadings& r) { return !r.network.downloadBytesPerSec; }},
        {"NaN sensor", [](MachineReadings& r) { r.thermal.sensors[0].celsius = kNaN; },
         [](const MachineReadings& r) { return r.thermal.sensors.size() == 1; }},
        {"NaN watts",
         [](MachineReadings& r) {
             r.thermal.power = {{"RAPL package", {}, kNaN}};
         },
         [](const MachineReadings& r) { return r.thermal.power.empty(); }},
    };
    for (const auto& c : cases) {
        MachineReadings r = app::testing::laptopReadings();
        c.spoil(r);
        dropImplausibleReadings(r);
        EXPECT_TRUE(c.missing(r)) << c.what;
        EXPECT_EQ(r.memory.usedPercent, 50.0) << c.what << ": the other readings stay";
    }

    MachineReadings edges = app::testing::laptopReadings();
    edges.thermal.cpuTemperatureCelsius = -20;   // a machine in the cold
    edges.battery.maximumCapacityPercent = 104;  // a new cell above its design
    dropImplausibleReadings(edges);
    EXPECT_EQ(edges.thermal.cpuTemperatureCelsius, -20.0);
    EXPECT_EQ(edges.battery.maximumCapacityPercent, 104.0);
}

// One sensor reading NaN beside one at 99 °C: the replies, the insights, the history and the
// widget snapshot all carry on from the readings that remain.
TEST(PlausibleReadings, ANaNSensorDoesNotHideAHotOne) {
    tessary::testing::TempDir dir;
    app::testing::FakeReadingsSource source;
    source.next.thermal.sensors = {{"SMC", "TC0P", kNaN}, {"nvme", "Composite", 99}};
    source.next.thermal.cpuTemperatureCelsius = kNaN;
    source.next.thermal.fans[0].rpm = kNaN;
    app::testing::ManualWallClock wall{kRepliesNow};
    tessary::testing::ManualClock clock;
    auto history = HistoryStore::open(dir.path() / "history.sqlite3", kRepliesNow);
    std::optional<Status> written;
    WidgetSnapshotWriter writer(dir.path() / "share");
    Sampler sampler(source, history.get(), wall, clock,
                    [&](const MachineReadings& now, const std::vector<RecentSample>& recent) {
                        written = writer.write(makeWidgetSnapshot(now, recent));
                    });
    sampler.tick();

    ASSERT_TRUE(written);
    EXPECT_TRUE(written->ok()) << written->error().message;
    const auto latest = sampler.latest();
    ASSERT_TRUE(latest);

    const auto thermals = thermalsReply(*latest, "");
    EXPECT_FALSE(contains(thermals.text, "nan")) << thermals.text;
    EXPECT_FALSE(contains(thermals.text, "-9223372036854775808")) << thermals.text;
    EXPECT_TRUE(contains(thermals.text, "hottest sensor 99")) << thermals.text;
    EXPECT_EQ(thermals.json["hottestCelsius"], 99.0);
    EXPECT_TRUE(thermals.json["cpuTemperatureCelsius"].is_null());

    InsightInputs inputs;
    inputs.now = &*latest;
    inputs.recent = sampler.recent();
    const auto insights = insightsReply(computeInsights(inputs));
    EXPECT_FALSE(contains(insights.text, "No problems found")) << insights.text;
    EXPECT_TRUE(contains(insights.text, "99")) << insights.text;

    auto series = history->query(HistoryMetric::HottestTemperature, HistoryRange::Hour, kRepliesNow);
    ASSERT_TRUE(series);
    EXPECT_EQ(series->sampleCount, 1);
    EXPECT_EQ(series->max, 99.0);
}

// The insights see a hot sensor in the reading in hand even before the window holds it.
TEST(PlausibleReadings, TheCurrentHottestSensorCountsAsAThermalEvent) {
    MachineReadings now = app::testing::laptopReadings();
    now.thermal.sensors.push_back({"nvme", "Composite", 99});
    InsightInputs inputs;
    inputs.now = &now;
    const auto insights = computeInsights(inputs);
    ASSERT_EQ(insights.size(), 1u);
    EXPECT_EQ(insights[0].title, "Thermal event");
}

}  // namespace
}  // namespace tessary::app
