/*
 * Answers get_history: it checks the metric and range arguments, fetches the series from the
 * context and turns it into a short text plus a JSON object. The handler registered by
 * addHistoryTool does the checking and fetching, then hands the series and the current time to
 * historyReply, which needs nothing else from the context. Bad arguments and a failed fetch come
 * back as errors, while an empty series is a normal answer. Text values go through metricValueText
 * and JSON values through valueJson, so the two sides round separately.
 */
#include "app/tools/HistoryTool.hpp"

#include <sstream>

#include "Services/Agents/AgentToolCatalog.hpp"
#include "app/toolkit/ToolArguments.hpp"

namespace tessary::app {

using nlohmann::json;

// A unit other than these two falls through to percent, so a metric with a new unit needs its own
// branch here.
std::string metricValueText(HistoryMetric metric, double value) {
    const std::string_view unit = historyMetricUnit(metric);
    if (unit == "celsius") return celsiusText(value);
    if (unit == "bytesPerSec") return rateText(value);
    return percentText(value);
}

namespace {
// Larger units start at two of themselves, so only 1 second needs a singular. Division drops the
// rest: 119 gives "119 seconds", 7199 gives "119 minutes", 7200 gives "2 hours". A negative span,
// as after a clock set back, reads "0 seconds".
std::string durationText(std::int64_t seconds) {
    if (seconds == 1) return "1 second";
    if (seconds < 120) return std::to_string(std::max<std::int64_t>(seconds, 0)) + " seconds";
    if (seconds < 2 * 3600) return std::to_string(seconds / 60) + " minutes";
    if (seconds < 2 * 86400) return std::to_string(seconds / 3600) + " hours";
    return std::to_string(seconds / 86400) + " days";
}

// A missing value becomes null, so a gap in the points stays visible as a gap instead of turning
// into zero.
json valueJson(HistoryMetric metric, const std::optional<double>& value) {
    if (!value) return nullptr;
    return jsonOrNull(rounded(*value, historyMetricUnit(metric) == "bytesPerSec" ? 0 : 2));
}
}  // namespace

ToolAnswer historyReply(const HistorySeries& s, std::int64_t now) {
    const std::string name(historyMetricName(s.metric));
    const std::string range(historyRangeName(s.range));
    std::ostringstream text;
    json points = json::array();
    // The other branch dereferences avg, min and max, so it relies on a series with an average
    // also having both extremes.
    if (s.sampleCount == 0 || !s.avg) {
        text << "No " << name << " history in the last " << range
             << " yet: the machine has not reported this reading while Tessary was running (it records one "
                "sample "
                "every 5 seconds).";
    } else {
        text << name << " over the last " << range << ": average " << metricValueText(s.metric, *s.avg)
             << ", min " << metricValueText(s.metric, *s.min) << ", max "
             << metricValueText(s.metric, *s.max);
        if (s.maxAt) text << " at " << isoText(*s.maxAt);
        if (s.latest) text << ", latest " << metricValueText(s.metric, *s.latest);
        text << ".";
        const std::int64_t covered = s.firstAt ? now - *s.firstAt : 0;
        // The note appears when the data spans less than nine tenths of the range. For 24 hours
        // that is 77760 seconds, so a first sample 72000 seconds old adds "Only 20 hours".
        if (covered < historyRangeSeconds(s.range) * 9 / 10)
            text << " Only " << durationText(covered) << " of data so far (since " << isoText(*s.firstAt)
                 << ").";
        for (const auto& p : s.points)
            points.push_back({{"t", isoText(p.t)}, {"v", valueJson(s.metric, p.v)}});
    }
    json out = {{"metric", name},
                {"unit", historyMetricUnit(s.metric)},
                {"range", range},
                {"min", valueJson(s.metric, s.min)},
                {"avg", valueJson(s.metric, s.avg)},
                {"max", valueJson(s.metric, s.max)},
                {"maxAt", s.maxAt ? json(isoText(*s.maxAt)) : json(nullptr)},
                {"latest", valueJson(s.metric, s.latest)},
                {"sampleCount", s.sampleCount},
                {"since", s.firstAt ? json(isoText(*s.firstAt)) : json(nullptr)},
                {"points", std::move(points)}};
    return ToolAnswer{text.str(), std::move(out)};
}

namespace {
// Built from the list of metrics, so the error text follows when one is added.
std::string metricChoices() {
    std::string names;
    for (HistoryMetric m : kAllHistoryMetrics) {
        if (!names.empty()) names += ", ";
        names += historyMetricName(m);
    }
    return names;
}
}  // namespace

void addHistoryTool(ToolTable& table, ToolContext& context) {
    table.add(kToolGetHistory, [&context](const json& args) -> Result<ToolAnswer> {
        // A missing, non-string or unknown metric all leave the optional empty and share one
        // error.
        const json* name = argumentMember(args, "metric");
        std::optional<HistoryMetric> metric;
        if (name != nullptr && name->is_string())
            metric = historyMetricNamed(name->get_ref<const std::string&>());
        if (!metric)
            return argumentError("\"metric\" is required and must be one of: " + metricChoices() + ".");
        // An absent or null range means one day; a wrong type or unknown name is refused instead
        // of falling back to it.
        HistoryRange range = HistoryRange::Day;
        if (const json* given = argumentMember(args, "range"); given != nullptr && !given->is_null()) {
            std::optional<HistoryRange> named;
            if (given->is_string()) named = historyRangeNamed(given->get_ref<const std::string&>());
            if (!named) return argumentError("\"range\" must be \"1h\", \"24h\", \"7d\" or \"30d\".");
            range = *named;
        }
        auto series = context.history(*metric, range);
        if (!series)
            return toolError(ErrorKind::Unavailable, "History is not available: " + series.error().message);
        return historyReply(*series, context.nowUnixSeconds());
    });
}

}  // namespace tessary::app
