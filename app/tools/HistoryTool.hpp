#pragma once

#include "app/history/HistoryStore.hpp"
#include "app/tools/ToolReply.hpp"

namespace tessary::app {

/// The get_history reply for a series; too little data is not an error, the text says how much
/// there is.
ToolReply historyReply(const HistorySeries& series, std::int64_t nowUnixSeconds);

/// A value in its metric's unit as a person reads it: "23%", "56.3 °C", "1.2 MB/s".
std::string metricValueText(HistoryMetric metric, double value);

}  // namespace tessary::app
