/*
 * Holds the compiled-in table of tools announced to AI agents and turns each record into the JSON
 * object a client sees. The schemas are stored as text next to the wording, and a record's text is
 * parsed only when catalogEntry() runs, so a slip in a schema shows up at run time, not at build
 * time. tools() hands out the table itself, in listing order, and a caller asks each record for
 * its entry. Nothing here runs a tool or checks arguments against a schema. The data is constant,
 * so there is no shared state to guard.
 */
#include "Services/Agents/AgentToolCatalog.hpp"

namespace tessary {

namespace {

// Input schemas. Eleven tools take no arguments and share the empty one.
constexpr std::string_view kSchemaEmpty = R"({"type":"object","properties":{}})";
// Neighbouring raw literals are joined with nothing between them, so a line may break anywhere in
// the JSON but commas and quotes must sit inside the pieces. The full stop after "(default 10)"
// matters: a closing parenthesis followed directly by a quote would end the raw literal early. The
// default appears only in the description, as there is no "default" keyword for a client to read.
constexpr std::string_view kSchemaTopProcesses =
    R"({"type":"object","properties":{"sort_by":{"type":"string","enum":["cpu","memory"],)"
    R"("description":"Rank by CPU (default) or memory."},"limit":{"type":"integer","minimum":1,)"
    R"("maximum":25,"description":"How many entries (default 10)."}}})";
// Only metric is required; range may be left out. The unit depends on the metric and is given only
// in the description, so a new enum value needs its unit added there too. Note that fanSpeed is a
// percentage here, while the fan tools speak of RPM.
constexpr std::string_view kSchemaHistory =
    R"({"type":"object","properties":{"metric":{"type":"string","enum":["cpu","memory","gpu",)"
    R"("cpuTemperature","gpuTemperature","hottestTemperature","fanSpeed","battery","download",)"
    R"("upload","diskRead","diskWrite","diskUsage"],"description":"cpu/memory/gpu/fanSpeed/)"
    R"(battery/diskUsage are percent; *Temperature are °C; download/upload/diskRead/diskWrite )"
    R"(are bytes per second."},"range":{"type":"string","enum":["1h","24h","7d","30d"],)"
    R"("description":"Time window (default 24h)."}},"required":["metric"]})";
// The limit of 1 to 100 is separate from the 1 to 25 of the process list, so the two schemas
// cannot be merged.
constexpr std::string_view kSchemaListSessions =
    R"({"type":"object","properties":{"limit":{"type":"integer","minimum":1,"maximum":100,)"
    R"("description":"How many sessions (default 20)."}}})";
// There is no "required" list because leaving session_id out has a meaning of its own: it selects
// the latest session.
constexpr std::string_view kSchemaSession =
    R"({"type":"object","properties":{"session_id":{"type":"integer","description":)"
    R"("Session id from list_performance_sessions. Omit for the latest session."}}})";
// A free string rather than an enum, since the user's custom curves are accepted beside the
// presets and cannot be known when the table is compiled.
constexpr std::string_view kSchemaCurve =
    R"({"type":"object","properties":{"curve":{"type":"string","description":)"
    R"("Curve name or id."}},"required":["curve"]})";
// The schema sets a floor of 0 but no ceiling, because the upper limit differs from fan to fan;
// the tool's description promises clamping instead. Leaving fan_id out widens the change to all
// fans, so it must stay optional and documented.
constexpr std::string_view kSchemaFanSpeed =
    R"({"type":"object","properties":{"rpm":{"type":"integer","minimum":0,"description":)"
    R"("Target RPM."},"fan_id":{"type":"integer","description":)"
    R"("Fan id from get_fan_status. Omit to set all fans."}},"required":["rpm"]})";

// Field order is name, title, description, schema, destructive flag. The array length comes from
// kCount, so the two must change together: one entry too many does not compile, but one too few
// does, and leaves a last record with an empty name. The views point at string literals, which
// live as long as the program. Descriptions name other tools in plain text, for example
// get_fan_status, so renaming a tool means searching these texts as well.
const std::array<AgentTool, AgentToolCatalog::kCount> kTools{{
    {kToolGetSystemSummary, "System summary",
     "Quick overview of this Mac right now: CPU %, memory % and pressure, GPU %, startup disk fullness, "
     "battery, CPU temperature, fan speed and network throughput. Start here for questions like \"how is "
     "my Mac doing?\" or \"why is my Mac slow/hot?\", then drill down with the specific tools.",
     kSchemaEmpty, false},
    {kToolGetCpu, "CPU usage",
     "Current CPU load: total, user (apps) and system percent, per-core percent, performance vs "
     "efficiency core averages on Apple silicon, clock speed in MHz and whether the CPU is throttled.",
     kSchemaEmpty, false},
    {kToolGetMemory, "Memory usage",
     "Current RAM usage in bytes (app, wired, compressed, cached, free), swap used, and macOS memory "
     "pressure (nominal / warning / critical). Memory pressure, not percent used, is what indicates a RAM "
     "shortage.",
     kSchemaEmpty, false},
    {kToolGetGpu, "GPU usage",
     "GPU name, utilization percent, GPU memory in bytes and temperature when available.", kSchemaEmpty,
     false},
    {kToolGetTopProcesses, "Top processes",
     "Apps/processes using the most CPU or memory right now (measured over one second). CPU is percent of "
     "ONE core, so a value can exceed 100 on multi-core Macs. Processes are grouped by app if the user "
     "enabled grouping. Use for \"what's slowing my Mac / using my CPU / eating memory?\".",
     kSchemaTopProcesses, false},
    {kToolGetThermals, "Temperatures and fans",
     "All SMC temperature sensors in °C, CPU/GPU temperature, each fan's current/min/max RPM, the active "
     "fan curve, and power sensor readings (watts/volts/amps). Use for \"why are my fans loud?\" or \"is my "
     "Mac overheating?\".",
     kSchemaEmpty, false},
    {kToolGetBattery, "Battery",
     "Mac battery charge %, charging state, time remaining, cycle count, maximum capacity vs. design "
     "(battery health) and temperature, plus battery levels of connected Bluetooth devices (AirPods, "
     "keyboards, mice) and iPhone/iPad when Tessary can see them. Desktop Macs report hasBattery=false.",
     kSchemaEmpty, false},
    {kToolGetDisks, "Disks",
     "Each mounted volume's size, free space and percent used, current disk read/write bytes per second, "
     "and SMART health status (Verified / Failing) of internal drives.",
     kSchemaEmpty, false},
    {kToolGetNetwork, "Network",
     "Online/offline, current download/upload bytes per second overall and per interface, private (LAN) IP "
     "and public IP.",
     kSchemaEmpty, false},
    {kToolGetInsights, "Insights",
     "Tessary's plain-English findings from recent history: CPU spikes, memory pressure, thermal events, "
     "battery wear, disk space, unusual network activity — each with severity and a suggestion. Use for "
     "\"anything wrong with my Mac?\" or \"why was my Mac slow earlier?\".",
     kSchemaEmpty, false},
    {kToolGetHistory, "Metric history",
     "Recorded history of one metric over the last 1h, 24h, 7d or 30d: min, average, max (and when the max "
     "happened), latest value, and up to 60 evenly spaced points. Use for trends and \"what happened "
     "earlier/yesterday/this week\".",
     kSchemaHistory, false},
    {kToolListPerformanceSessions, "Performance sessions",
     "Lists the user's recorded Performance sessions (newest first): id, name, the app being measured (e.g. "
     "a game or render), start/end time, duration and notes. Sessions are recordings the user made in "
     "Tessary › Performance with 1-second samples. Use the id with get_performance_session.",
     kSchemaListSessions, false},
    {kToolGetPerformanceSession, "Analyze performance session",
     "Analysis of one recorded Performance session (default: the latest): min/avg/max and percentiles for "
     "FPS (incl. 1% low), frame time in ms, stutter count, seconds below 30 FPS, CPU/GPU/memory percent, "
     "CPU/GPU/hottest temperature in °C, CPU/GPU clock in MHz, seconds of likely thermal throttling, the 5 "
     "worst moments with what CPU/GPU/temperature were doing then, and a ≤60-point timeline. Use for \"why "
     "did my game stutter?\", \"was it throttling?\" or comparing two sessions. FPS is only present if the "
     "user granted Screen Recording permission.",
     kSchemaSession, false},
    {kToolGetFanStatus, "Fan status",
     "Each fan's RPM and range, whether it's automatic or manual, the active fan curve, and the list of "
     "available curves (built-in presets Silent, Balanced, Performance, Full Speed, plus the user's custom "
     "curves).",
     kSchemaEmpty, false},
    {kToolSetFanCurve, "Apply fan curve",
     "Make the fans follow a fan curve (temperature → fan speed). Pass a curve name or id from "
     "get_fan_status, e.g. \"Silent\", \"Balanced\", \"Performance\", \"Full Speed\". Changes real hardware: "
     "confirm with the user first. Tessary's thermal watchdog keeps protecting the Mac.",
     kSchemaCurve, true},
    {kToolSetFanSpeed, "Set fan speed",
     "Hold one fan, or all fans, at a fixed RPM (clamped to the fan's supported min–max). Stops any active "
     "curve. Changes real hardware: confirm with the user first, and prefer set_fan_curve or "
     "reset_fans_to_auto for lasting changes.",
     kSchemaFanSpeed, true},
    {kToolResetFansToAuto, "Reset fans to automatic",
     "Stop any fan curve or manual speed and return all fans to macOS's automatic control. Safe default to "
     "undo fan changes.",
     kSchemaEmpty, true},
}};

}  // namespace

nlohmann::json AgentTool::catalogEntry() const {
    using nlohmann::json;
    // With exceptions off, a parse failure comes back as a discarded value, for which is_object()
    // is false. One test therefore covers both bad cases: a cut-off text such as {"type": and a
    // valid but useless one such as 42.
    json schema = json::parse(inputSchema, nullptr, /*allow_exceptions=*/false);
    // A record whose schema text is broken, or is JSON but not an object (a bare number or
    // text is no schema a client can use), still has to be listed; an open object schema is
    // the least surprising thing to announce for it.
    if (!schema.is_object()) schema = json{{"type", "object"}};
    // The hints follow from the single destructive flag. get_cpu (false) gives readOnlyHint true
    // and the destructive and idempotent hints false; set_fan_speed (true) gives the reverse, as
    // repeating the same call asks for the same fan state. The title appears twice, at the top
    // level and among the annotations. The JSON object copies the texts and sorts its keys by
    // name, so the order written here is not the order on output.
    return json{
        {"name", name},
        {"title", title},
        {"description", description},
        {"inputSchema", std::move(schema)},
        {"annotations",
         {{"title", title},
          {"readOnlyHint", !destructive},
          {"destructiveHint", destructive},
          {"idempotentHint", destructive},
          {"openWorldHint", false}}},
    };
}

// Returns a reference to the one table, so nothing is copied and the reference stays valid for the
// whole run.
const std::array<AgentTool, AgentToolCatalog::kCount>& AgentToolCatalog::tools() { return kTools; }

}  // namespace tessary
