#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "app/model/Readings.hpp"

namespace tessary::app {

/// The 13 metrics that history keeps. The numbers are stored in the database: never renumber.
enum class HistoryMetric : std::uint8_t {
    Cpu = 0,
    Memory = 1,
    Gpu = 2,
    CpuTemperature = 3,
    GpuTemperature = 4,
    HottestTemperature = 5,
    FanSpeed = 6,
    Battery = 7,
    Download = 8,
    Upload = 9,
    DiskRead = 10,
    DiskWrite = 11,
    DiskUsage = 12,
};

inline constexpr std::array<HistoryMetric, 13> kAllHistoryMetrics = {HistoryMetric::Cpu,
                                                                     HistoryMetric::Memory,
                                                                     HistoryMetric::Gpu,
                                                                     HistoryMetric::CpuTemperature,
                                                                     HistoryMetric::GpuTemperature,
                                                                     HistoryMetric::HottestTemperature,
                                                                     HistoryMetric::FanSpeed,
                                                                     HistoryMetric::Battery,
                                                                     HistoryMetric::Download,
                                                                     HistoryMetric::Upload,
                                                                     HistoryMetric::DiskRead,
                                                                     HistoryMetric::DiskWrite,
                                                                     HistoryMetric::DiskUsage};

/// One value per metric, in the order of kAllHistoryMetrics; empty where the machine lacks it.
using HistoryValues = std::array<std::optional<double>, kAllHistoryMetrics.size()>;

/// The name agents use ("cpu", "cpuTemperature", ...).
std::string_view historyMetricName(HistoryMetric metric);
std::optional<HistoryMetric> historyMetricNamed(std::string_view name);
/// "percent", "celsius" or "bytesPerSec".
std::string_view historyMetricUnit(HistoryMetric metric);

/// The metric's value in one set of readings, nothing when the machine lacks it.
/// fanSpeed is the mean of each fan's RPM as a percent of its maximum; gpu the mean over GPUs
/// that report utilisation; diskUsage the root volume's used percent.
std::optional<double> historyMetricValue(HistoryMetric metric, const MachineReadings& readings);

/// The hottest of all temperature readings (sensors, CPU, GPU chips and cards), nothing when
/// there is none.
std::optional<double> hottestTemperature(const MachineReadings& readings);

}  // namespace tessary::app
