#pragma once

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace tessary {

/// The tools' names, as agents call them.
inline constexpr std::string_view kToolGetSystemSummary = "get_system_summary";
inline constexpr std::string_view kToolGetCpu = "get_cpu";
inline constexpr std::string_view kToolGetMemory = "get_memory";
inline constexpr std::string_view kToolGetGpu = "get_gpu";
inline constexpr std::string_view kToolGetTopProcesses = "get_top_processes";
inline constexpr std::string_view kToolGetThermals = "get_thermals";
inline constexpr std::string_view kToolGetBattery = "get_battery";
inline constexpr std::string_view kToolGetDisks = "get_disks";
inline constexpr std::string_view kToolGetNetwork = "get_network";
inline constexpr std::string_view kToolGetInsights = "get_insights";
inline constexpr std::string_view kToolGetHistory = "get_history";
inline constexpr std::string_view kToolListPerformanceSessions = "list_performance_sessions";
inline constexpr std::string_view kToolGetPerformanceSession = "get_performance_session";
inline constexpr std::string_view kToolGetFanStatus = "get_fan_status";
inline constexpr std::string_view kToolSetFanCurve = "set_fan_curve";
inline constexpr std::string_view kToolSetFanSpeed = "set_fan_speed";
inline constexpr std::string_view kToolResetFansToAuto = "reset_fans_to_auto";

/// One tool the agent bridge announces. Immutable, compiled in.
struct AgentTool {
    std::string_view name;
    std::string_view title;
    std::string_view description;
    /// JSON Schema of the "arguments" object, as compact JSON text.
    std::string_view inputSchema;
    /// True for the tools that change fan behaviour.
    bool destructive = false;

    /// The object "tools/list" returns for this tool: name, title, description, the parsed
    /// input schema ({"type":"object"} when the text does not parse or is not a JSON object)
    /// and the annotations.
    nlohmann::json catalogEntry() const;
};

/// The fixed set of tools, in the order "tools/list" returns them.
struct AgentToolCatalog {
    static constexpr std::size_t kCount = 17;
    static const std::array<AgentTool, kCount>& tools();
};

}  // namespace tessary
