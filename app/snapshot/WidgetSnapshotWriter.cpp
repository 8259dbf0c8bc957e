/*
 * Condenses the current readings and the recent samples into one record for the widget and writes
 * it as a file. makeWidgetSnapshot fills in the present values, then averages when there are
 * samples; it touches no disk. WidgetSnapshotWriter settles its folder once at construction, and
 * write encodes a finished snapshot and replaces the file in that folder.
 */
#include "app/snapshot/WidgetSnapshotWriter.hpp"

#include <chrono>
#include <cstdio>

#include "app/model/HistoryMetric.hpp"
#include "app/model/Thresholds.hpp"
#include "platform/foundation/ApplicationSupport.hpp"
#include "platform/foundation/AtomicFile.hpp"

namespace tessary::app {

namespace {
constexpr double kBytesPerGB = 1e9;  // disk sizes in decimal gigabytes, as disk makers count them

// Averages only the values that were present: 40, nothing, 60 gives sum 100, count 2 and mean 50.
// With no value at all, both mean and peak are empty rather than 0.
struct Average {
    double sum = 0;
    int count = 0;
    std::optional<double> peak;
    void add(std::optional<double> v) {
        if (!v) return;
        sum += *v;
        ++count;
        if (!peak || *v > *peak) peak = v;
    }
    std::optional<double> mean() const { return count ? std::optional<double>(sum / count) : std::nullopt; }
};
}  // namespace

// Marks are tested from the highest down, so the first one reached decides. Throttling only raises
// the level: 72 °C and throttled goes from "Fair" to "Warning", while 96 °C stays "Critical".
std::string thermalStateLabel(std::optional<double> hottest, bool throttled) {
    int level = 0;
    if (hottest)
        level = *hottest >= kCriticalCelsius  ? 3
                : *hottest >= kWarningCelsius ? 2
                : *hottest >= kFairCelsius    ? 1
                                              : 0;
    if (throttled && level < 2) level = 2;
    static const char* const kLabels[] = {"Nominal", "Fair", "Warning", "Critical"};
    return kLabels[level];
}

widgets::WidgetSharedData makeWidgetSnapshot(const MachineReadings& now,
                                             const std::vector<RecentSample>& recent) {
    widgets::WidgetSharedData s;
    // A reading the machine lacks becomes 0 in the present values, so there the widget cannot tell
    // it from a real zero. The averages further down stay empty instead.
    auto value = [&](HistoryMetric m) { return historyMetricValue(m, now).value_or(0.0); };
    s.cpuUsage = value(HistoryMetric::Cpu);
    s.memoryUsage = value(HistoryMetric::Memory);
    s.diskUsage = value(HistoryMetric::DiskUsage);
    // Free space is that of the first volume in the list, not a total; the empty check guards
    // front(), which is undefined on an empty vector.
    s.diskFreeGB = now.disks.volumes.empty()
                       ? 0
                       : static_cast<double>(now.disks.volumes.front().freeBytes) / kBytesPerGB;
    s.networkIn = value(HistoryMetric::Download);
    s.networkOut = value(HistoryMetric::Upload);
    const auto hottest = hottestTemperature(now);
    s.maxTemp = hottest.value_or(0);
    // Takes the optional rather than maxTemp, which is already 0 when no sensor reports.
    s.thermalState = thermalStateLabel(hottest, now.cpu.throttled);
    s.hasBattery = now.battery.hasBattery;
    s.batteryPercent = now.battery.hasBattery ? now.battery.percent.value_or(0) : 0;
    s.isCharging = now.battery.hasBattery && now.battery.charging.value_or(false);
    s.batteryHealth = batteryHealthLabel(now.battery).value_or("Unknown");
    s.gpuUtilization = value(HistoryMetric::Gpu);
    s.lastUpdated = widgets::Date{std::chrono::seconds(now.takenAtUnixSeconds)};

    // Without samples, the averages, the peak and sampleCount keep the values the record starts
    // with.
    if (!recent.empty()) {
        Average cpu, memory, gpu, temp, in, out;
        for (const auto& r : recent) {
            cpu.add(r.valueOf(HistoryMetric::Cpu));
            memory.add(r.valueOf(HistoryMetric::Memory));
            gpu.add(r.valueOf(HistoryMetric::Gpu));
            temp.add(r.valueOf(HistoryMetric::HottestTemperature));
            in.add(r.valueOf(HistoryMetric::Download));
            out.add(r.valueOf(HistoryMetric::Upload));
        }
        s.avgCpuUsage = cpu.mean();
        s.avgMemoryUsage = memory.mean();
        s.avgGpuUtilization = gpu.mean();
        s.avgTemp = temp.mean();
        s.peakTemp = temp.peak;
        s.avgNetworkIn = in.mean();
        s.avgNetworkOut = out.mean();
        // Counts every sample, including those lacking some metric, so it can exceed the number of
        // values behind a given average.
        s.sampleCount = static_cast<std::int64_t>(recent.size());
    }
    return s;
}

// An empty `folder` falls back to the Application Support folder. That lookup may also find
// nothing, in which case file() is empty and write answers Unavailable.
WidgetSnapshotWriter::WidgetSnapshotWriter(std::optional<std::filesystem::path> folder)
    : folder_(folder ? std::move(folder) : foundation::applicationSupportDirectory()) {}

std::optional<std::filesystem::path> WidgetSnapshotWriter::file() const {
    if (!folder_) return std::nullopt;
    return *folder_ / widgets::WidgetSharedData::kFileName;
}

Status WidgetSnapshotWriter::write(const widgets::WidgetSharedData& snapshot) const {
    auto target = file();
    if (!target)
        return Error{ErrorKind::Unavailable, "there is no Application Support folder for the widget snapshot",
                     0};
    // Encoding comes before any disk work, so a snapshot that cannot be encoded leaves the folder
    // and the old file as they were.
    auto bytes = snapshot.encode();
    if (!bytes)
        return Error{ErrorKind::InvalidArgument, "the widget snapshot holds a value JSON cannot carry", 0};
    // The error code keeps create_directories from throwing; it is not examined, and the caller
    // gets the status of the file write that follows.
    std::error_code ec;
    std::filesystem::create_directories(*folder_, ec);
    // 0644: the extension may read it as another, sandboxed user.
    return foundation::writeFileAtomically(*target, *bytes, 0644);
}

}  // namespace tessary::app
