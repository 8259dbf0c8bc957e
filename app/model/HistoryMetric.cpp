/*
 * Maps a history metric to its name and unit and picks its value out of one set of readings. Name
 * and unit share one table, indexed by the metric's number in one direction and searched by name
 * in the other. Values come from a switch that copies a single reading, averages over GPUs or
 * fans, or takes a maximum. Where nothing can be measured the answer is empty, so a missing
 * reading never turns into a zero in the history.
 */
#include "app/model/HistoryMetric.hpp"

#include <algorithm>

namespace tessary::app {

namespace {
struct MetricInfo {
    HistoryMetric metric;
    std::string_view name;
    std::string_view unit;
};

// infoOf finds a row by position, so row n must describe the metric numbered n: Battery is 7 and
// sits eighth. Two swapped rows would still compile and give both metrics the wrong name and unit.
constexpr std::array<MetricInfo, 13> kMetricInfo = {{
    {HistoryMetric::Cpu, "cpu", "percent"},
    {HistoryMetric::Memory, "memory", "percent"},
    {HistoryMetric::Gpu, "gpu", "percent"},
    {HistoryMetric::CpuTemperature, "cpuTemperature", "celsius"},
    {HistoryMetric::GpuTemperature, "gpuTemperature", "celsius"},
    {HistoryMetric::HottestTemperature, "hottestTemperature", "celsius"},
    {HistoryMetric::FanSpeed, "fanSpeed", "percent"},
    {HistoryMetric::Battery, "battery", "percent"},
    {HistoryMetric::Download, "download", "bytesPerSec"},
    {HistoryMetric::Upload, "upload", "bytesPerSec"},
    {HistoryMetric::DiskRead, "diskRead", "bytesPerSec"},
    {HistoryMetric::DiskWrite, "diskWrite", "bytesPerSec"},
    {HistoryMetric::DiskUsage, "diskUsage", "percent"},
}};

// The index is not checked, so `metric` must be one of the enumerators.
const MetricInfo& infoOf(HistoryMetric metric) { return kMetricInfo[static_cast<std::size_t>(metric)]; }

// With nothing counted, 0.0 / 0 would be NaN; the caller gets an empty value instead.
std::optional<double> meanOf(double sum, int count) {
    if (count == 0) return std::nullopt;
    return sum / count;
}
}  // namespace

std::string_view historyMetricName(HistoryMetric metric) { return infoOf(metric).name; }
std::string_view historyMetricUnit(HistoryMetric metric) { return infoOf(metric).unit; }

// The match is exact, case included.
std::optional<HistoryMetric> historyMetricNamed(std::string_view name) {
    for (const auto& info : kMetricInfo)
        if (info.name == name) return info.metric;
    return std::nullopt;
}

std::optional<double> hottestTemperature(const MachineReadings& readings) {
    std::optional<double> hottest = readings.thermal.hottestCelsius();
    // `!hottest` lets the first card's reading in when the thermal readings had none.
    for (const auto& gpu : readings.gpu.gpus)
        if (gpu.temperatureCelsius && (!hottest || *gpu.temperatureCelsius > *hottest))
            hottest = gpu.temperatureCelsius;
    return hottest;
}

std::optional<double> historyMetricValue(HistoryMetric metric, const MachineReadings& r) {
    switch (metric) {
        case HistoryMetric::Cpu:
            return r.cpu.totalPercent;
        case HistoryMetric::Memory:
            return r.memory.usedPercent;
        case HistoryMetric::Gpu: {
            double sum = 0;
            int count = 0;
            // Sum and count grow together, so a GPU that reports nothing does not lower the mean:
            // 80 and no reading give 80, not 40.
            for (const auto& gpu : r.gpu.gpus)
                if (gpu.utilizationPercent) sum += *gpu.utilizationPercent, ++count;
            return meanOf(sum, count);
        }
        case HistoryMetric::CpuTemperature:
            return r.thermal.cpuTemperatureCelsius;
        case HistoryMetric::GpuTemperature: {
            // The thermal reading wins; after it comes the first card in list order that has a
            // temperature, which need not be the hottest.
            if (r.thermal.gpuTemperatureCelsius) return r.thermal.gpuTemperatureCelsius;
            for (const auto& gpu : r.gpu.gpus)
                if (gpu.temperatureCelsius) return gpu.temperatureCelsius;
            return std::nullopt;
        }
        case HistoryMetric::HottestTemperature:
            return hottestTemperature(r);
        case HistoryMetric::FanSpeed: {
            double sum = 0;
            int count = 0;
            // A maximum above 0 is required before dividing by it. With a maximum of 2000, fans at
            // 1000 and 2200 RPM give 50 and 110; the second is held to 100, so the mean is 75.
            for (const auto& fan : r.thermal.fans)
                if (fan.rpm && fan.maxRpm && *fan.maxRpm > 0)
                    sum += std::clamp(*fan.rpm / *fan.maxRpm * 100.0, 0.0, 100.0), ++count;
            return meanOf(sum, count);
        }
        case HistoryMetric::Battery:
            if (!r.battery.hasBattery) return std::nullopt;
            return r.battery.percent;
        case HistoryMetric::Download:
            return r.network.downloadBytesPerSec;
        case HistoryMetric::Upload:
            return r.network.uploadBytesPerSec;
        case HistoryMetric::DiskRead:
            return r.disks.readBytesPerSec;
        case HistoryMetric::DiskWrite:
            return r.disks.writeBytesPerSec;
        case HistoryMetric::DiskUsage:
            // front() on an empty vector is undefined, hence the check first.
            if (r.disks.volumes.empty()) return std::nullopt;
            return r.disks.volumes.front().usedPercent;
    }
    return std::nullopt;
}

}  // namespace tessary::app
