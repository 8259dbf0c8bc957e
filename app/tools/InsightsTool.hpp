#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/history/HistoryStore.hpp"
#include "app/model/Readings.hpp"
#include "app/model/RecentSample.hpp"
#include "app/model/ToolAnswer.hpp"
#include "app/toolkit/ToolTable.hpp"
#include "app/tools/ToolContext.hpp"
#include "app/tools/ToolText.hpp"

namespace tessary::app {

enum class InsightSeverity { Info, Warning, Critical };

struct Insight {
    std::string kind;  ///< "cpu", "memory", "thermal", "battery", "disk", "network"
    InsightSeverity severity = InsightSeverity::Info;
    std::string title, detail, suggestion;
};

/// What the insights are worked out from.
struct InsightInputs {
    const MachineReadings* now = nullptr;
    std::vector<RecentSample> recent;                     ///< the last 15 minutes
    std::optional<HistorySeries> cpuLastHour;             ///< for spikes
    std::optional<HistorySeries> downloadDay, uploadDay;  ///< baselines of network activity
};

/// The thresholds (documented in docs/application.md):
/// - CPU: 15-minute average >= 90% critical, >= 70% warning; otherwise a peak >= 95% in the last
///   hour is an info spike.
/// - Memory: pressure warning/critical as is; swap more than half used is a warning.
/// - Thermal: throttling or a CPU at >= 95 °C critical, >= 85 °C warning; a sensor that reached
///   95 °C in the last 15 minutes is a warning.
/// - Battery: maximum capacity below 60% critical, below 80% warning.
/// - Disk: a volume >= 95% full critical, >= 90% warning.
/// - Network: a 15-minute average download or upload of at least 1 MiB/s and 4 times its
///   24-hour average (with at least an hour of history) is an info.
std::vector<Insight> computeInsights(const InsightInputs& inputs);

ToolAnswer insightsReply(const std::vector<Insight>& insights);

/// Adds get_insights, reading `context`, which must outlive the table.
void addInsightsTool(ToolTable& table, ToolContext& context);

const char* insightSeverityName(InsightSeverity severity);

}  // namespace tessary::app
