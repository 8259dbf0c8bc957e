#pragma once

// Memory from /proc/meminfo and pressure from PSI (/proc/pressure/memory). The mapping and the
// thresholds are in docs/app-sources.md.

#include <optional>
#include <string>

#include "app/collectors/KeptSources.hpp"
#include "app/collectors/SourceFiles.hpp"
#include "app/collectors/SourceRoots.hpp"
#include "app/model/Readings.hpp"

namespace tessary::app {

/// Pressure from PSI's ten-second averages: Critical when "full" ≥ 10% or "some" ≥ 40%,
/// Warning when "full" ≥ 2% or "some" ≥ 10%, else Nominal.
MemoryPressure pressureFromStallPercents(double someAvg10, double fullAvg10);
/// Without PSI: Critical below 5% of memory available, Warning below 15%, else Nominal.
MemoryPressure pressureFromAvailable(double availablePercent);

class MemoryCollector {
public:
    explicit MemoryCollector(SourceRoots roots);
    MemoryReadings sample();

private:
    SourceRoots roots_;
    MissingSourceLog log_;
    KeptSources files_;
};

}  // namespace tessary::app
