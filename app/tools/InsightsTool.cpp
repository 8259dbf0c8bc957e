/*
 * Turns the current readings, the recent samples and three history series into findings with a
 * severity and a suggestion. The handler in addInsightsTool gathers the inputs, computeInsights
 * applies the rules to them without touching the context, and insightsReply renders the sorted
 * list as text and JSON. A rule whose reading is missing stays silent and reports nothing about
 * the gap. Only missing current readings fail the call; a history series that cannot be fetched
 * just leaves out the rule that needs it.
 */
#include "app/tools/InsightsTool.hpp"

#include <algorithm>
#include <sstream>

#include "Services/Agents/AgentToolCatalog.hpp"
#include "app/model/HistoryMetric.hpp"
#include "app/model/Thresholds.hpp"
#include "app/tools/HistoryTool.hpp"
#include "app/tools/ReadingTools.hpp"

namespace tessary::app {

namespace {

// The first two are compared with the 15-minute average, the spike limit with the single highest
// value of the last hour.
constexpr double kCpuCritical = 90, kCpuWarning = 70, kCpuSpike = 95;
// Taken from the shared model limits, so a change there moves these rules too. A sensor event uses
// the same limit as a critical CPU temperature.
constexpr double kCpuHotCritical = kCriticalCelsius, kCpuHotWarning = kWarningCelsius,
                 kSensorEvent = kCriticalCelsius;
// These run the other way from the rest: lower is worse, so the rule compares with less-than and
// the critical limit is the smaller one.
constexpr double kBatteryCritical = kBatteryHealthFairPercent, kBatteryWarning = kBatteryHealthGoodPercent;
constexpr double kDiskCritical = 95, kDiskWarning = 90;
constexpr double kSwapWarningFraction = 0.5;
// Without a floor, a nearly idle day would make trifles look unusual: against an average of 10
// KiB/s, a mere 40 KiB/s is already four times as much.
constexpr double kNetworkFloorBytesPerSec = 1024.0 * 1024.0;
constexpr double kNetworkFactor = 4;
constexpr std::int64_t kBaselineSamples = 720;  // one hour of 5-second samples

// Both members are set or both are empty: a single value in the window is enough for each.
struct Window {
    std::optional<double> average, peak;
};

// Samples that lack the metric are skipped and not counted as zero: 40, nothing, 60 gives an
// average of 50 and a peak of 60.
Window windowOf(const std::vector<RecentSample>& recent, HistoryMetric metric) {
    double sum = 0;
    int count = 0;
    Window w;
    for (const auto& s : recent) {
        if (auto v = s.valueOf(metric)) {
            sum += *v;
            ++count;
            if (!w.peak || *v > *w.peak) w.peak = v;
        }
    }
    if (count > 0) w.average = sum / count;
    return w;
}

// The hottest sensor over the window and now: the sample in hand may be newer than the window's.
std::optional<double> hottestSensorLately(const std::vector<RecentSample>& recent,
                                          const MachineReadings& now) {
    std::optional<double> hottest = windowOf(recent, HistoryMetric::HottestTemperature).peak;
    // Either side may be missing; the result is empty only when neither the window nor the current
    // readings have a temperature.
    if (auto current = hottestTemperature(now); current && (!hottest || *current > *hottest))
        hottest = current;
    return hottest;
}

}  // namespace

const char* insightSeverityName(InsightSeverity severity) {
    // There is no default label, so compilers that check enum switches can point out a new
    // severity left unhandled. Info breaks out to the final return.
    switch (severity) {
        case InsightSeverity::Warning:
            return "warning";
        case InsightSeverity::Critical:
            return "critical";
        case InsightSeverity::Info:
            break;
    }
    return "info";
}

// The blocks below are independent and append in a fixed order, which the stable sort at the end
// keeps among findings of equal severity.
std::vector<Insight> computeInsights(const InsightInputs& in) {
    std::vector<Insight> out;
    // A null `now` is replaced by default readings, so the rules need no null checks. It is a
    // named local because `now` refers to it until the function returns.
    const MachineReadings empty;
    const MachineReadings& now = in.now ? *in.now : empty;

    const Window cpu = windowOf(in.recent, HistoryMetric::Cpu);
    // The spike is looked at only when the average is not high. An average of 72% with an hourly
    // peak of 99% gives one warning; an average of 40% with the same peak gives only the info.
    if (cpu.average && *cpu.average >= kCpuWarning) {
        const bool critical = *cpu.average >= kCpuCritical;
        out.push_back(
            {"cpu", critical ? InsightSeverity::Critical : InsightSeverity::Warning,
             critical ? "CPU saturated" : "Sustained high CPU",
             "The CPU averaged " + percentText(*cpu.average) + " over the last 15 minutes.",
             "Check get_top_processes for the app using it and quit or pause it if it is not needed."});
    } else if (in.cpuLastHour && in.cpuLastHour->max && *in.cpuLastHour->max >= kCpuSpike) {
        out.push_back(
            {"cpu", InsightSeverity::Info, "CPU spike",
             "The CPU reached " + percentText(*in.cpuLastHour->max) +
                 (in.cpuLastHour->maxAt ? " at " + isoText(*in.cpuLastHour->maxAt) : std::string()) +
                 " in the last hour.",
             "Short spikes are normal; if the machine felt slow then, look at get_history for cpu."});
    }

    // Unknown pressure is passed over, and whatever is neither nominal nor critical is worded as a
    // warning.
    if (now.memory.pressure && *now.memory.pressure != MemoryPressure::Nominal) {
        const bool critical = *now.memory.pressure == MemoryPressure::Critical;
        out.push_back(
            {"memory", critical ? InsightSeverity::Critical : InsightSeverity::Warning,
             critical ? "Memory pressure critical" : "Memory pressure high",
             std::string("Memory pressure is ") + (critical ? "critical" : "at warning") +
                 ": apps are waiting for RAM.",
             "Quit apps you are not using; get_top_processes with sort_by memory shows the largest."});
    }
    // The zero check keeps a machine without swap out of the rule. The comparison is strict, so 4
    // GiB used of 8 GiB stays silent. This finding can appear next to the pressure one, as the two
    // tests are separate.
    if (now.memory.swapUsedBytes && now.memory.swapTotalBytes && *now.memory.swapTotalBytes > 0 &&
        static_cast<double>(*now.memory.swapUsedBytes) >
            kSwapWarningFraction * static_cast<double>(*now.memory.swapTotalBytes)) {
        out.push_back({"memory", InsightSeverity::Warning, "Heavy swap use",
                       bytesText(static_cast<double>(*now.memory.swapUsedBytes)) + " of " +
                           bytesText(static_cast<double>(*now.memory.swapTotalBytes)) + " swap is in use.",
                       "The machine has been short of RAM; closing large apps frees it."});
    }

    const auto cpuTemp = now.thermal.cpuTemperatureCelsius;
    // The chain runs from worst to mildest and adds at most one thermal finding. cpuTemp is
    // dereferenced in the text only when the CPU is not throttled, and then the condition has
    // already shown that it is set.
    if (now.cpu.throttled || (cpuTemp && *cpuTemp >= kCpuHotCritical)) {
        out.push_back({"thermal", InsightSeverity::Critical,
                       now.cpu.throttled ? "CPU throttling" : "CPU overheating",
                       now.cpu.throttled ? std::string("The CPU is slowing itself down to stay cool.")
                                         : "The CPU is at " + celsiusText(*cpuTemp) + ".",
                       "Make sure the vents are free and the fans work; reduce the load."});
    } else if (cpuTemp && *cpuTemp >= kCpuHotWarning) {
        out.push_back({"thermal", InsightSeverity::Warning, "CPU running hot",
                       "The CPU is at " + celsiusText(*cpuTemp) + ".",
                       "Check the fans with get_thermals and what keeps the CPU busy."});
    } else if (auto hot = hottestSensorLately(in.recent, now); hot && *hot >= kSensorEvent) {
        out.push_back({"thermal", InsightSeverity::Warning, "Thermal event",
                       "A sensor reached " + celsiusText(*hot) + " in the last 15 minutes.",
                       "Check get_thermals; sustained heat shortens hardware life."});
    }

    // The limits themselves count as the better side: exactly 80% gives no finding and exactly 60%
    // is still a warning.
    if (now.battery.hasBattery && now.battery.maximumCapacityPercent &&
        *now.battery.maximumCapacityPercent < kBatteryWarning) {
        const bool critical = *now.battery.maximumCapacityPercent < kBatteryCritical;
        out.push_back(
            {"battery", critical ? InsightSeverity::Critical : InsightSeverity::Warning,
             critical ? "Battery needs service" : "Battery worn",
             "The battery holds " + percentText(*now.battery.maximumCapacityPercent) +
                 " of its design capacity" +
                 (now.battery.cycleCount ? " after " + std::to_string(*now.battery.cycleCount) + " cycles."
                                         : "."),
             critical ? "Consider replacing the battery." : "Expect shorter runtimes than when new."});
    }

    // Every volume over the limit gets its own finding, so one reply can hold several of kind
    // "disk".
    for (const auto& v : now.disks.volumes) {
        if (v.usedPercent < kDiskWarning) continue;
        const bool critical = v.usedPercent >= kDiskCritical;
        out.push_back({"disk", critical ? InsightSeverity::Critical : InsightSeverity::Warning,
                       v.mountPoint + (critical ? " almost full" : " filling up"),
                       v.mountPoint + " is " + percentText(v.usedPercent) + " full, " +
                           bytesText(static_cast<double>(v.freeBytes)) + " free.",
                       "Delete or move large files; a full disk slows the machine and can lose data."});
    }

    // Both limits must be met. With a daily average of 300 KiB/s the recent average has to reach
    // 1200 KiB/s; with 100 KiB/s, four times is only 400, so the 1024 KiB/s floor decides. A
    // baseline with fewer than 720 samples is not used at all, since a short one says little about
    // a usual day.
    auto network = [&](HistoryMetric metric, const std::optional<HistorySeries>& day, const char* what) {
        const Window recent = windowOf(in.recent, metric);
        if (!recent.average || !day || !day->avg || day->sampleCount < kBaselineSamples) return;
        if (*recent.average >= kNetworkFloorBytesPerSec && *recent.average >= kNetworkFactor * *day->avg) {
            out.push_back({"network", InsightSeverity::Info, std::string("Unusual ") + what + " activity",
                           std::string(what == std::string("upload") ? "Uploads" : "Downloads") +
                               " averaged " + rateText(*recent.average) +
                               " over the last 15 minutes, against " + rateText(*day->avg) + " over the day.",
                           "If you did not start a large transfer, check which app is using the network."});
        }
    };
    network(HistoryMetric::Download, in.downloadDay, "download");
    network(HistoryMetric::Upload, in.uploadDay, "upload");

    // Works because the enum is declared from Info up to Critical; reordering its members would
    // change the order of the findings.
    std::stable_sort(out.begin(), out.end(),
                     [](const Insight& a, const Insight& b) { return a.severity > b.severity; });
    return out;
}

// Prints the findings in the order given, so the caller passes them already sorted.
ToolAnswer insightsReply(const std::vector<Insight>& insights) {
    std::ostringstream text;
    nlohmann::json list = nlohmann::json::array();
    if (insights.empty())
        text << "No problems found: CPU, memory, temperatures, battery, disks and network look normal over "
                "the "
                "last 15 minutes.";
    else
        text << insights.size() << (insights.size() == 1 ? " finding" : " findings") << ".";
    for (const auto& i : insights) {
        text << " " << insightSeverityName(i.severity) << ": " << i.title << ". " << i.detail << " "
             << i.suggestion;
        list.push_back({{"kind", i.kind},
                        {"severity", insightSeverityName(i.severity)},
                        {"title", i.title},
                        {"detail", i.detail},
                        {"suggestion", i.suggestion}});
    }
    // The JSON is an object even with no findings, holding an empty array then. markedIfStale
    // needs an object to add its fields to.
    return ToolAnswer{text.str(), nlohmann::json{{"insights", std::move(list)}}};
}

void addInsightsTool(ToolTable& table, ToolContext& context) {
    table.add(kToolGetInsights, [&context](const nlohmann::json&) -> Result<ToolAnswer> {
        auto readings = context.currentReadings();
        if (!readings) return toolError(ErrorKind::Unavailable, kNoReadingsYet);
        InsightInputs inputs;
        // Points at the local readings, which stay alive until computeInsights has finished with
        // them.
        inputs.now = &*readings;
        inputs.recent = context.recentSamples();
        // Turns a failed fetch into an empty optional and drops the error, so the other rules
        // still run.
        auto keep = [&](HistoryMetric metric, HistoryRange range) -> std::optional<HistorySeries> {
            auto series = context.history(metric, range);
            return series ? std::optional<HistorySeries>(std::move(*series)) : std::nullopt;
        };
        inputs.cpuLastHour = keep(HistoryMetric::Cpu, HistoryRange::Hour);
        inputs.downloadDay = keep(HistoryMetric::Download, HistoryRange::Day);
        inputs.uploadDay = keep(HistoryMetric::Upload, HistoryRange::Day);
        // The age is judged on the same readings the findings came from, so old data is marked as
        // such even when nothing was found.
        return markedIfStale(insightsReply(computeInsights(inputs)), *readings, context.nowUnixSeconds());
    });
}

}  // namespace tessary::app
