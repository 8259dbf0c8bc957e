#pragma once

// The service's current readings in the Prometheus text format, for people who watch many
// machines with Prometheus. Names carry their unit (Prometheus base units: bytes, seconds,
// hertz, celsius, ratios from 0 to 1); a reading the machine lacks is left out, never 0.
// docs/fan-tools.md lists every metric.

#include <prometheus/collectable.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/model/Readings.hpp"

namespace tessary::app {

class MetricsRegistry final : public prometheus::Collectable {
public:
    /// Takes the newest readings. Byte counters grow by each rate times the seconds since the
    /// previous readings (gaps over a minute add nothing), so they count what the service saw.
    void update(const MachineReadings& readings);

    std::vector<prometheus::MetricFamily> Collect() const override;

    /// Collect() in the text exposition format.
    std::string render() const;

private:
    struct Counters {
        std::map<std::string, double> received;     // by interface
        std::map<std::string, double> transmitted;  // by interface
        double diskRead = 0;
        double diskWritten = 0;
    };

    mutable std::mutex mutex_;  // guards everything below
    std::optional<MachineReadings> latest_;
    Counters counters_;
};

}  // namespace tessary::app
