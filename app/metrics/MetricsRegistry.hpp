#pragma once

// The service's current readings in the Prometheus text format, for people who watch many
// machines with Prometheus. Names carry their unit (Prometheus base units: bytes, seconds,
// hertz, celsius, ratios from 0 to 1); a reading the machine lacks is left out, never 0, and so
// is a value that is not a finite number. Byte counters are the kernel's own cumulative counters,
// whole numbers per device and interface, named as node_exporter names the same series.
// docs/fan-tools.md lists every metric.

#include <prometheus/collectable.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/model/Readings.hpp"

namespace tessary::app {

class MetricsRegistry final : public prometheus::Collectable {
public:
    /// Takes the newest readings.
    void update(const MachineReadings& readings);

    std::vector<prometheus::MetricFamily> Collect() const override;

    /// Collect() in the text exposition format.
    std::string render() const;

private:
    mutable std::mutex mutex_;  // guards latest_
    std::optional<MachineReadings> latest_;
};

}  // namespace tessary::app
