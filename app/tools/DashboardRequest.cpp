/*
 * Answers one request with the readings of many tools, calling each through `call` and gathering
 * the JSON of the replies under one object. The arguments are checked in full before anything is
 * read, so a refused request runs no tool. The process list comes straight from the context,
 * shaped by the request's sort, limit and grouping. A tool that fails leaves a null area or an
 * empty series, and the rest of the answer still stands.
 */
#include "app/tools/DashboardRequest.hpp"

#include "Services/Agents/AgentToolCatalog.hpp"
#include "app/model/HistoryMetric.hpp"
#include "app/toolkit/ToolArguments.hpp"
#include "app/tools/ReadingTools.hpp"

namespace tessary::app {

namespace {

using nlohmann::json;

constexpr int kDefaultDashboardProcesses = 50;

// The areas, each the reply of the tool that reads it.
constexpr std::string_view kAreaTools[] = {kToolGetCpu,      kToolGetMemory,   kToolGetGpu,
                                           kToolGetThermals, kToolGetDisks,    kToolGetNetwork,
                                           kToolGetBattery,  kToolGetInsights, kToolGetFanStatus};

// The metrics the dashboard draws a sparkline of.
constexpr HistoryMetric kSparkMetrics[] = {HistoryMetric::Cpu, HistoryMetric::Memory,
                                           HistoryMetric::HottestTemperature, HistoryMetric::Download,
                                           HistoryMetric::Upload};

Result<ToolAnswer> dashboard(const json& arguments, ToolContext& context, const ToolCaller& call) {
    auto args = argumentsObject(arguments);
    if (!args) return argumentError(kArgumentsNotAnObject);
    ProcessSort sort = ProcessSort::Cpu;
    if (auto by = args->find("sort_by"); by != args->end()) {
        // A value that is not a string equals neither name, so it is refused here without a type
        // check of its own.
        if (*by == "memory")
            sort = ProcessSort::Memory;
        else if (*by != "cpu")
            return argumentError("\"sort_by\" must be \"cpu\" or \"memory\".");
    }
    bool grouped = false, history = false;
    for (auto [name, flag] : {std::pair<const char*, bool*>{"grouped", &grouped}, {"history", &history}}) {
        auto found = args->find(name);
        if (found == args->end()) continue;
        if (!found->is_boolean())
            return argumentError("\"" + std::string(name) + "\" must be true or false.");
        *flag = found->get<bool>();
    }
    int limit = kDefaultDashboardProcesses;
    if (auto given = args->find("limit"); given != args->end()) {
        // The bound is exclusive, hence the + 1 that lets the maximum itself through. It limits
        // magnitude only: -3 passes it and is caught by the check for less than 1.
        auto n = wholeNumber(*given, kMaxDashboardProcesses + 1.0);
        if (!n || *n < 1 || *n > kMaxDashboardProcesses)
            return argumentError("\"limit\" must be a whole number from 1 to " +
                                 std::to_string(kMaxDashboardProcesses) + ".");
        limit = static_cast<int>(*n);
    }

    json areas = json::object();
    for (std::string_view tool : kAreaTools) {
        auto reply = call(tool, json::object());
        // The key stays even when the tool fails, so a failed area reads as null rather than as
        // absent.
        areas[std::string(tool)] = reply ? reply->json : json(nullptr);
    }
    json out = {
        {"areas", std::move(areas)},
        {"processes", topProcessesReply(sort, context.topProcesses(sort, limit, grouped), grouped).json}};
    if (history) {
        json series = json::object();
        for (HistoryMetric metric : kSparkMetrics) {
            const std::string name(historyMetricName(metric));
            auto reply = call(kToolGetHistory, json{{"metric", name}, {"range", "1h"}});
            json values = json::array();
            // Points without a numeric "v" are skipped, so values 3, null, 5 become [3, 5] and
            // positions no longer match the points.
            if (reply && reply->json.contains("points"))
                for (const json& point : reply->json["points"])
                    if (point.is_object() && point.contains("v") && point["v"].is_number())
                        values.push_back(point["v"]);
            series[name] = std::move(values);
        }
        out["history"] = std::move(series);
    }
    return ToolAnswer{"The dashboard's readings: every area and the busiest processes.", std::move(out)};
}

}  // namespace

void addDashboardRequest(ToolTable& table, ToolContext& context, ToolCaller call) {
    // The context is held by reference and must outlive the table; `call` is moved into the
    // handler.
    table.add(kDashboardRequest, [&context, call = std::move(call)](const json& arguments) {
        return dashboard(arguments, context, call);
    });
}

}  // namespace tessary::app
