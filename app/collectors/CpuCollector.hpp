#pragma once

// CPU load from /proc/stat deltas, clock from cpufreq (or /proc/cpuinfo), hybrid averages from
// the cpu_core / cpu_atom PMU lists, and throttling from the thermal_throttle counters.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/collectors/SourceFiles.hpp"
#include "app/collectors/SourceRoots.hpp"
#include "app/model/Readings.hpp"

namespace tessary::app {

class CpuCollector {
public:
    explicit CpuCollector(SourceRoots roots);

    /// Load is the change since the previous call; the first call has none. `thermal` supplies
    /// the CPU temperature and its critical mark for the throttled flag.
    CpuReadings sample(const ThermalReadings& thermal);

private:
    struct Times {
        std::uint64_t user = 0, system = 0, idle = 0, total = 0;
    };
    std::optional<double> frequencyMHz(const std::vector<int>& cpus);
    bool throttleCountersRose(const std::vector<int>& cpus);

    SourceRoots roots_;
    MissingSourceLog log_;
    std::optional<Times> previousTotal_;
    std::map<int, Times> previousCores_;
    std::map<std::string, std::int64_t> previousThrottle_;
    std::optional<std::string> modelName_;
};

}  // namespace tessary::app
