#pragma once

#include <vector>

#include "app/model/Readings.hpp"
#include "app/service/ReadingsSource.hpp"
#include "app/tools/ToolReply.hpp"

namespace tessary::app {

// The replies of the tools that report the machine now. Each `text` starts with the finding;
// readings the machine lacks are null in `json` and named as missing in `text`.

ToolReply systemSummaryReply(const MachineReadings& readings);
ToolReply cpuReply(const MachineReadings& readings);
ToolReply memoryReply(const MachineReadings& readings);
ToolReply gpuReply(const MachineReadings& readings);
ToolReply topProcessesReply(ProcessSort sort, const std::vector<ProcessReading>& processes, bool grouped);
/// `activeCurve` is the name of the fan curve in force, empty when none.
ToolReply thermalsReply(const MachineReadings& readings, const std::string& activeCurve);
ToolReply batteryReply(const MachineReadings& readings);
ToolReply disksReply(const MachineReadings& readings);
ToolReply networkReply(const MachineReadings& readings);

/// A reply built from readings taken more than two sampler ticks (seconds) before `now` says
/// so: "stale": true and "readingAgeSeconds" join its members, and its text starts with how old
/// they are. Fresh readings leave the reply as it is.
ToolReply markedIfStale(ToolReply reply, const MachineReadings& readings, std::int64_t nowUnixSeconds);

/// Battery health from maximum capacity: "Good" at 80% of design or more, "Fair" from 60%,
/// "Service Recommended" below; nothing when the capacity is unknown.
std::optional<std::string> batteryHealthLabel(const BatteryReadings& battery);

/// The loudest fan's speed, nothing without fans reporting RPM.
std::optional<double> fastestFanRpm(const ThermalReadings& thermal);

}  // namespace tessary::app
