#pragma once

#include "app/history/HistoryStore.hpp"
#include "app/model/ToolAnswer.hpp"
#include "app/toolkit/ToolTable.hpp"
#include "app/tools/ToolContext.hpp"
#include "app/tools/ToolText.hpp"

namespace tessary::app {

/// The get_history reply for a series; too little data is not an error, the text says how much
/// there is.
ToolAnswer historyReply(const HistorySeries& series, std::int64_t nowUnixSeconds);

/// Adds get_history, reading `context`, which must outlive the table.
void addHistoryTool(ToolTable& table, ToolContext& context);

/// A value in its metric's unit as a person reads it: "23%", "56.3 °C", "1.2 MB/s".
std::string metricValueText(HistoryMetric metric, double value);

}  // namespace tessary::app
