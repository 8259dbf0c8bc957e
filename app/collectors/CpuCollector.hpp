#pragma once

// CPU load from /proc/stat deltas, clock from cpufreq (or /proc/cpuinfo), hybrid averages from
// the cpu_core / cpu_atom PMU lists, and throttling from the thermal_throttle counters.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/collectors/KeptSources.hpp"
#include "app/collectors/SourceFiles.hpp"
#include "app/collectors/SourceRoots.hpp"
#include "app/model/Readings.hpp"
#include "platform/base/Time.hpp"

namespace tessary::app {

class CpuCollector {
public:
    /// Load is never measured over less than this: over a few milliseconds the kernel's tick
    /// counters move by one or two, and one tick of a busy core reads as 100%.
    static constexpr std::chrono::seconds kMinLoadInterval{1};

    /// `clock` must outlive the collector.
    CpuCollector(SourceRoots roots, const Clock& clock);

    /// Load is the change over at least kMinLoadInterval. A call sooner than that after the
    /// measurement began repeats the last load measured (the measurement goes on); before the
    /// first full interval there is none and `settling` says so. `thermal` supplies the CPU
    /// temperature and its critical mark for the throttled flag.
    CpuReadings sample(const ThermalReadings& thermal);

private:
    struct Times {
        std::uint64_t user = 0, system = 0, idle = 0, total = 0;
    };
    std::optional<double> frequencyMHz(const std::vector<int>& cpus);
    /// Load averages, task counts and uptime.
    void readRunQueue(CpuReadings& readings);
    bool throttleCountersRose(const std::vector<int>& cpus);

    struct Load {
        std::optional<double> totalPercent, userPercent, systemPercent;
        std::vector<CoreLoad> cores;
    };

    SourceRoots roots_;
    const Clock& clock_;
    MissingSourceLog log_;
    KeptSources files_;
    std::optional<Clock::TimePoint> previousAt_;  // when the counters below were read
    std::optional<Load> lastLoad_;                // measured over a full interval
    std::optional<Times> previousTotal_;
    std::map<int, Times> previousCores_;
    std::vector<std::optional<std::int64_t>> previousThrottle_;  // at CPU * 2 + counter
    std::vector<std::optional<std::int64_t>> throttle_;          // this sample's, storage reused
    std::vector<std::string> throttlePaths_;                     // at CPU * 2 + counter
    std::vector<std::string> frequencyPaths_;                    // at CPU
    std::optional<std::string> modelName_;
};

}  // namespace tessary::app
