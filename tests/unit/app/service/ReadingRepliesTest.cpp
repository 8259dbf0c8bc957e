/*
 * Checks what becomes of a machine reading once it is turned into reply text and JSON, insights,
 * history and a widget snapshot. Most cases take the shared laptop or bare readings, spoil or
 * clear a few fields, and call the cleaning or reply functions directly. One case drives a Sampler
 * by hand over a fake source, so a single tick has to carry bad values past all of those
 * consumers. Times are fixed numbers, so no case waits on a real clock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/model/HistoryMetric.hpp"
#include "app/service/Sampler.hpp"
#include "app/snapshot/WidgetSnapshotWriter.hpp"
#include "app/tools/HistoryTool.hpp"
#include "app/tools/InsightsTool.hpp"
#include "app/tools/ReadingTools.hpp"
#include "platform/dispatch/ManualTimerScheduler.hpp"
#include "tests/support/FakeTime.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/unit/app/service/AppTestSupport.hpp"

namespace tessary::app {
namespace {

// Equal to the time stamped on the shared readings, so they have an age of zero here.
constexpr std::int64_t kRepliesNow = 1'800'000'000;
// NaN compares false with every number, so a check written as "below the low bound or above the
// high bound" would let it through; it needs cases of its own beside the merely out-of-range
// values.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(PlausibleReadings, ValuesNoSensorOfTheirKindCanReadAreMissing) {
    // The lambdas capture nothing, which is what lets them convert to plain function pointers; the
    // constants they use live at namespace scope. A missing function returns true once the bad
    // value is gone.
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
             // A power or sensor entry with a bad value is removed whole, while a fan keeps its
             // entry and its range and loses only the speed.
             r.thermal.power = {{"RAPL package", {}, kNaN}};
         },
         [](const MachineReadings& r) { return r.thermal.power.empty(); }},
    };
    for (const auto& c : cases) {
        // Start from fresh readings on each pass, or one case's damage would still be there for
        // the next.
        MachineReadings r = app::testing::laptopReadings();
        c.spoil(r);
        dropImplausibleReadings(r);
        EXPECT_TRUE(c.missing(r)) << c.what;
        EXPECT_EQ(r.memory.usedPercent, 50.0) << c.what << ": the other readings stay";
    }

    // The bounds must not be too tight either: a temperature may be below zero and a battery's
    // capacity above 100%, although a negative fan speed or a CPU load of 250% is dropped.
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
    // The NaN comes first on purpose of the check: a maximum that starts from the first entry and
    // compares with > would stay NaN, because 99 > NaN is false.
    source.next.thermal.sensors = {{"SMC", "TC0P", kNaN}, {"nvme", "Composite", 99}};
    source.next.thermal.cpuTemperatureCelsius = kNaN;
    source.next.thermal.fans[0].rpm = kNaN;
    app::testing::ManualWallClock wall{kRepliesNow};
    dispatch::ManualTimerScheduler scheduler;
    // The store, the result and the writer are declared before the sampler and so outlive it: the
    // sampler is given a raw pointer to the store, and its callback holds the other two by
    // reference.
    auto history = HistoryStore::open(dir.path() / "history.sqlite3", kRepliesNow);
    // Stays empty until the callback runs, which tells a snapshot that was never attempted from
    // one whose write failed.
    std::optional<Status> written;
    WidgetSnapshotWriter writer(dir.path() / "share");
    Sampler sampler(source, history.get(), wall, scheduler,
                    [&](const MachineReadings& now, const std::vector<RecentSample>& recent) {
                        written = writer.write(makeWidgetSnapshot(now, recent));
                    });
    // The timer is never started; this one tick must fill the latest reading, the recent window,
    // the history and the snapshot.
    sampler.tick();

    ASSERT_TRUE(written);
    EXPECT_TRUE(written->ok()) << written->error().message;
    const auto latest = sampler.latest();
    ASSERT_TRUE(latest);

    const auto thermals = thermalsReply(*latest, "");
    EXPECT_FALSE(contains(thermals.text, "nan")) << thermals.text;
    // This is the lowest 64-bit signed integer, which a NaN converted to an integer commonly turns
    // into on x86-64.
    EXPECT_FALSE(contains(thermals.text, "-9223372036854775808")) << thermals.text;
    EXPECT_TRUE(contains(thermals.text, "hottest sensor 99")) << thermals.text;
    EXPECT_EQ(thermals.json["hottestCelsius"], 99.0);
    EXPECT_TRUE(thermals.json["cpuTemperatureCelsius"].is_null());

    InsightInputs inputs;
    // The inputs hold a pointer into latest, so latest has to stay alive until the insights are
    // computed.
    inputs.now = &*latest;
    inputs.recent = sampler.recent();
    const auto insights = insightsReply(computeInsights(inputs));
    EXPECT_FALSE(contains(insights.text, "No problems found")) << insights.text;
    EXPECT_TRUE(contains(insights.text, "99")) << insights.text;

    auto series = history->query(HistoryMetric::HottestTemperature, HistoryRange::Hour, kRepliesNow);
    ASSERT_TRUE(series);
    // One tick gives one history sample, and its value is the 99 of the remaining sensor.
    EXPECT_EQ(series->sampleCount, 1);
    EXPECT_EQ(series->max, 99.0);
}

// The insights see a hot sensor in the reading in hand even before the window holds it.
TEST(PlausibleReadings, TheCurrentHottestSensorCountsAsAThermalEvent) {
    // The CPU temperature stays at 61.5, so the insight has to come from the sensor list. The
    // recent window is left empty, and the laptop's other values raise nothing, hence exactly one
    // insight.
    MachineReadings now = app::testing::laptopReadings();
    now.thermal.sensors.push_back({"nvme", "Composite", 99});
    InsightInputs inputs;
    inputs.now = &now;
    const auto insights = computeInsights(inputs);
    ASSERT_EQ(insights.size(), 1u);
    EXPECT_EQ(insights[0].title, "Thermal event");
}

// Missing values read as sentences, counts of one are singular, and nothing out of range shows.
TEST(ReplyWording, MissingValuesAndCountsReadAsSentences) {
    // The fields below give each reply either a count of exactly one or a value that is absent,
    // such as a fan with a range but no speed and a process with no memory figure.
    MachineReadings r = app::testing::bareReadings();
    r.memory.usedPercent.reset();
    r.cpu.cores = {{0, 5}};
    r.battery.hasBattery = true;
    r.battery.percent = 50;
    r.thermal.sensors = {{"k10temp", "Tctl", 50}};
    r.thermal.power = {{"amdgpu power1", PowerReading::Unit::Watts, 20}};
    r.thermal.fans = {{0, "Fan 1", std::nullopt, 1000.0, 4000.0, std::nullopt}};
    const std::vector<ProcessReading> processes = {{7, "huge", 1.0, std::nullopt, 1}};
    HistorySeries series;
    series.metric = HistoryMetric::Cpu;
    series.range = HistoryRange::Hour;
    series.sampleCount = 1;
    series.min = series.avg = series.max = series.latest = 5;
    // One second before the time passed to historyReply, which gives the "Only 1 second of data"
    // checked below.
    series.firstAt = kRepliesNow - 1;

    // The order matters: the checks below pick these by index, from 0 for the summary to 6 for the
    // history.
    const std::string texts[] = {systemSummaryReply(r).text,
                                 cpuReply(r).text,
                                 memoryReply(r).text,
                                 batteryReply(r).text,
                                 thermalsReply(r, "").text,
                                 topProcessesReply(ProcessSort::Memory, processes, true).text,
                                 historyReply(series, kRepliesNow).text};
    for (const auto& text : texts) {
        // These are the phrases that come from pasting the missing-value text into a sentence
        // built for a number, from a plural after one, or from printing an absent value as zero.
        // The space before "1 seconds" keeps it from matching a count such as 41 seconds.
        for (const char* wrong :
             {"not available on this machine used", "not available on this machine of design",
              "not available on this machine full", " 1 seconds", "1 logical CPUs", "1 temperature sensors",
              "1 power readings", "1 processes", "-9223372036854775808", "0 bytes"})
            EXPECT_FALSE(contains(text, wrong)) << wrong << " in: " << text;
    }
    EXPECT_TRUE(contains(texts[0], "memory use not available on this machine")) << texts[0];
    // The semicolon is part of the check: with "CPUs" the text would not match.
    EXPECT_TRUE(contains(texts[1], "across 1 logical CPU;")) << texts[1];
    EXPECT_TRUE(contains(texts[3], "(maximum capacity unknown)")) << texts[3];
    EXPECT_TRUE(contains(texts[4], "Fan 1 speed unknown (range 1000-4000)")) << texts[4];
    EXPECT_TRUE(contains(texts[4], "1 temperature sensor, 1 power reading.")) << texts[4];
    EXPECT_TRUE(contains(texts[5], "huge memory unknown, 1.0% CPU (1 process)")) << texts[5];
    EXPECT_TRUE(contains(texts[6], "Only 1 second of data")) << texts[6];
    // In JSON an unknown memory size is null, so a client cannot take it for a process using zero
    // bytes.
    EXPECT_TRUE(topProcessesReply(ProcessSort::Memory, processes, false)
                    .json["processes"][0]["memoryBytes"]
                    .is_null());
}

// The reading the service takes as it starts has no rates yet: replies say they are coming
// rather than missing, and raise no alarm.
TEST(ReplyWording, TheFirstReadingSaysItsRatesAreStillBeingMeasured) {
    // Clears the CPU loads and the network and disk rates but leaves the rest of the laptop in
    // place. The only flag set is the one in the CPU readings, yet the network and disk replies
    // are expected to say "still being measured" as well.
    MachineReadings r = app::testing::laptopReadings();
    r.cpu.totalPercent.reset();
    r.cpu.userPercent.reset();
    r.cpu.systemPercent.reset();
    r.cpu.cores.clear();
    r.cpu.settling = true;
    r.network.downloadBytesPerSec.reset();
    r.network.uploadBytesPerSec.reset();
    r.disks.readBytesPerSec.reset();
    r.disks.writeBytesPerSec.reset();
    const auto summary = systemSummaryReply(r);
    EXPECT_TRUE(contains(summary.text, "Tessary has just started")) << summary.text;
    EXPECT_TRUE(contains(summary.text, "CPU load still being measured")) << summary.text;
    EXPECT_TRUE(contains(summary.text, "network rates still being measured")) << summary.text;
    EXPECT_TRUE(summary.json["cpuPercent"].is_null());
    EXPECT_TRUE(contains(cpuReply(r).text, "CPU load is still being measured")) << cpuReply(r).text;
    EXPECT_TRUE(contains(disksReply(r).text, "Reading still being measured")) << disksReply(r).text;
    EXPECT_TRUE(contains(networkReply(r).text, "down still being measured")) << networkReply(r).text;
}

TEST(StaleReadings, RepliesFromReadingsOlderThanTwoTicksSaySoAndKeepTheirMembers) {
    const MachineReadings r = app::testing::laptopReadings();
    const ToolAnswer fresh = systemSummaryReply(r);
    // An age of 2 seconds still counts as fresh: text and JSON must come back unchanged, with no
    // stale member added.
    for (std::int64_t age : {0, 1, 2}) {
        const auto reply = markedIfStale(fresh, r, r.takenAtUnixSeconds + age);
        EXPECT_EQ(reply.text, fresh.text) << age;
        EXPECT_EQ(reply.json, fresh.json) << age;
    }
    const auto stale = markedIfStale(fresh, r, r.takenAtUnixSeconds + 40);
    EXPECT_EQ(stale.json["stale"], true);
    EXPECT_EQ(stale.json["readingAgeSeconds"], 40);
    // Marking only adds members; a client that reads the usual ones finds them with the same
    // values.
    for (const auto& [key, value] : fresh.json.items()) EXPECT_EQ(stale.json[key], value) << key;
    // With a start position of 0, rfind can match only at the very beginning, so this checks that
    // the warning comes before the readings.
    EXPECT_EQ(stale.text.rfind("These readings are stale: taken 40 seconds ago", 0), 0u) << stale.text;
    EXPECT_TRUE(contains(stale.text, fresh.text));
}

}  // namespace
}  // namespace tessary::app
