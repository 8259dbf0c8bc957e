#include "app/tools/AgentTools.hpp"

#include <cmath>
#include <exception>

#include "Services/Agents/AgentToolCatalog.hpp"
#include "app/tools/HistoryTool.hpp"
#include "app/tools/InsightsTool.hpp"
#include "app/tools/ReadingTools.hpp"
#include "app/tools/RequestReader.hpp"

namespace tessary::app {

namespace {

using nlohmann::json;

constexpr const char kNotJson[] = "The request is not a JSON object.";
constexpr const char kNoTool[] = "The request does not name a tool.";
constexpr const char kArgsNotObject[] = "The request's \"args\" must be a JSON object.";
constexpr const char kTooDeep[] = "The request is nested too deeply.";
constexpr const char kTooManyValues[] = "The request holds more than 100,000 values.";
constexpr const char kNoReadings[] = "Tessary has not taken its first reading yet. Try again in a second.";
constexpr const char kInternal[] = "Tessary could not answer that request.";
constexpr const char kFansLater[] =
    " is not available yet: Tessary for Linux does not drive the fan helper. get_thermals shows the fans' "
    "speeds.";
constexpr const char kSessionsLater[] =
    " is not available: Tessary for Linux does not record performance sessions yet. get_history covers the "
    "last 30 days of every metric.";

constexpr int kDefaultProcessLimit = 10, kMaxProcessLimit = 25;

// The integer in `value` when it is a whole JSON number (5 and 5.0 both are).
std::optional<std::int64_t> wholeNumber(const json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) return std::nullopt;  // beyond int64: out of every range here
    if (value.is_number_float()) {
        double d = value.get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15)
            return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

const json* member(const json& args, const char* name) {
    auto it = args.find(name);
    return it == args.end() ? nullptr : &*it;
}

std::string metricChoices() {
    std::string names;
    for (HistoryMetric m : kAllHistoryMetrics) {
        if (!names.empty()) names += ", ";
        names += historyMetricName(m);
    }
    return names;
}

}  // namespace

ToolReply AgentTools::handleRequestLine(std::string_view line) {
    AgentRequest request = readAgentRequest(line);
    if (request.refusal) {
        switch (*request.refusal) {
            case AgentRequest::Refusal::TooDeep:
                return ToolReply::failure(kTooDeep);
            case AgentRequest::Refusal::TooManyValues:
                return ToolReply::failure(kTooManyValues);
            case AgentRequest::Refusal::NotJson:
                break;
        }
        return ToolReply::failure(kNotJson);
    }
    if (!request.tool || !request.tool->is_string()) return ToolReply::failure(kNoTool);
    if (request.args && !request.args->is_object()) return ToolReply::failure(kArgsNotObject);
    return call(request.tool->get_ref<const std::string&>(), request.args ? *request.args : json::object());
}

ToolReply AgentTools::call(std::string_view tool, const json& args) {
    try {
        return dispatch(tool, args);
    } catch (const std::exception&) {
        return ToolReply::failure(kInternal);
    }
}

ToolReply AgentTools::dispatch(std::string_view tool, const json& args) {
    if (tool == "get_top_processes") {
        ProcessSort sort = ProcessSort::Cpu;
        if (const json* by = member(args, "sort_by"); by != nullptr && !by->is_null()) {
            if (!by->is_string() || (*by != "cpu" && *by != "memory"))
                return ToolReply::failure("\"sort_by\" must be \"cpu\" or \"memory\".");
            if (*by == "memory") sort = ProcessSort::Memory;
        }
        int limit = kDefaultProcessLimit;
        if (const json* given = member(args, "limit"); given != nullptr && !given->is_null()) {
            auto n = wholeNumber(*given);
            if (!n || *n < 1 || *n > kMaxProcessLimit)
                return ToolReply::failure("\"limit\" must be a whole number from 1 to 25.");
            limit = static_cast<int>(*n);
        }
        const bool grouped = context_.groupProcessesByApp();
        return topProcessesReply(sort, context_.topProcesses(sort, limit, grouped), grouped);
    }
    if (tool == "get_history") {
        const json* name = member(args, "metric");
        std::optional<HistoryMetric> metric;
        if (name != nullptr && name->is_string())
            metric = historyMetricNamed(name->get_ref<const std::string&>());
        if (!metric)
            return ToolReply::failure("\"metric\" is required and must be one of: " + metricChoices() + ".");
        HistoryRange range = HistoryRange::Day;
        if (const json* given = member(args, "range"); given != nullptr && !given->is_null()) {
            std::optional<HistoryRange> named;
            if (given->is_string()) named = historyRangeNamed(given->get_ref<const std::string&>());
            if (!named) return ToolReply::failure("\"range\" must be \"1h\", \"24h\", \"7d\" or \"30d\".");
            range = *named;
        }
        auto series = context_.history(*metric, range);
        if (!series) return ToolReply::failure("History is not available: " + series.error().message);
        return historyReply(*series, context_.nowUnixSeconds());
    }

    using Reading = ToolReply (*)(const MachineReadings&);
    static const std::pair<std::string_view, Reading> kReadingTools[] = {
        {"get_system_summary", systemSummaryReply},
        {"get_cpu", cpuReply},
        {"get_memory", memoryReply},
        {"get_gpu", gpuReply},
        {"get_battery", batteryReply},
        {"get_disks", disksReply},
        {"get_network", networkReply}};
    for (const auto& [name, reply] : kReadingTools) {
        if (tool != name) continue;
        auto readings = context_.currentReadings();
        if (!readings) return ToolReply::failure(kNoReadings);
        return markedIfStale(reply(*readings), *readings, context_.nowUnixSeconds());
    }
    if (tool == "get_thermals") {
        auto readings = context_.currentReadings();
        if (!readings) return ToolReply::failure(kNoReadings);
        return markedIfStale(thermalsReply(*readings, context_.activeFanCurve()), *readings,
                             context_.nowUnixSeconds());
    }
    if (tool == "get_insights") {
        auto readings = context_.currentReadings();
        if (!readings) return ToolReply::failure(kNoReadings);
        InsightInputs inputs;
        inputs.now = &*readings;
        inputs.recent = context_.recentSamples();
        auto keep = [&](HistoryMetric metric, HistoryRange range) -> std::optional<HistorySeries> {
            auto series = context_.history(metric, range);
            return series ? std::optional<HistorySeries>(std::move(*series)) : std::nullopt;
        };
        inputs.cpuLastHour = keep(HistoryMetric::Cpu, HistoryRange::Hour);
        inputs.downloadDay = keep(HistoryMetric::Download, HistoryRange::Day);
        inputs.uploadDay = keep(HistoryMetric::Upload, HistoryRange::Day);
        return markedIfStale(insightsReply(computeInsights(inputs)), *readings, context_.nowUnixSeconds());
    }
    if (auto reply = context_.fanOrSessionTool(tool, args)) return std::move(*reply);
    if (tool == "list_performance_sessions" || tool == "get_performance_session")
        return ToolReply::failure(std::string(tool) + kSessionsLater);
    if (tool == "get_fan_status" || tool == "set_fan_curve" || tool == "set_fan_speed" ||
        tool == "reset_fans_to_auto")
        return ToolReply::failure(std::string(tool) + kFansLater);

    for (const auto& known : AgentToolCatalog::tools())
        if (known.name == tool)
            return ToolReply::failure(std::string(tool) + " is not available in this version of Tessary.");
    return ToolReply::failure("Unknown tool \"" + std::string(tool.substr(0, 64)) + "\".");
}

}  // namespace tessary::app
