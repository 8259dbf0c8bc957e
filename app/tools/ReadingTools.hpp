#pragma once

#include <vector>

#include "app/model/Readings.hpp"
#include "app/model/Thresholds.hpp"
#include "app/model/ToolAnswer.hpp"
#include "app/toolkit/ToolTable.hpp"
#include "app/tools/ToolContext.hpp"
#include "app/tools/ToolText.hpp"

namespace tessary::app {

// The replies of the tools that report the machine now. Each `text` starts with the finding;
// readings the machine lacks are null in `json` and named as missing in `text`.

ToolAnswer systemSummaryReply(const MachineReadings& readings);
ToolAnswer cpuReply(const MachineReadings& readings);
ToolAnswer memoryReply(const MachineReadings& readings);
ToolAnswer gpuReply(const MachineReadings& readings);
ToolAnswer topProcessesReply(ProcessSort sort, const std::vector<ProcessReading>& processes, bool grouped);
/// `activeCurve` is the name of the fan curve in force, empty when none.
ToolAnswer thermalsReply(const MachineReadings& readings, const std::string& activeCurve);
ToolAnswer batteryReply(const MachineReadings& readings);
ToolAnswer disksReply(const MachineReadings& readings);
ToolAnswer networkReply(const MachineReadings& readings);

/// A reply built from readings taken more than two sampler ticks (seconds) before `now` says
/// so: "stale": true and "readingAgeSeconds" join its members, and its text starts with how old
/// they are. Fresh readings leave the reply as it is.
ToolAnswer markedIfStale(ToolAnswer reply, const MachineReadings& readings, std::int64_t nowUnixSeconds);

/// What a tool that reads the machine answers before the first reading.
inline constexpr const char* kNoReadingsYet =
    "Tessary has not taken its first reading yet. Try again in a second.";

/// Adds the tools that report the machine now (get_system_summary, get_cpu, get_memory,
/// get_gpu, get_top_processes, get_thermals, get_battery, get_disks, get_network), reading
/// `context`, which must outlive the table.
void addReadingTools(ToolTable& table, ToolContext& context);

/// The loudest fan's speed, nothing without fans reporting RPM.
std::optional<double> fastestFanRpm(const ThermalReadings& thermal);

}  // namespace tessary::app
