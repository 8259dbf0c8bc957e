#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/history/HistoryStore.hpp"
#include "app/model/HistoryMetric.hpp"
#include "app/model/Readings.hpp"
#include "app/model/RecentSample.hpp"
#include "platform/base/Result.hpp"

namespace tessary::app {

/// What the reading, history and insights tools read: the service in the program, a fake in
/// tests.
class ToolContext {
public:
    virtual ~ToolContext() = default;
    /// The latest readings; nothing before the first sample.
    virtual std::optional<MachineReadings> currentReadings() = 0;
    /// The history samples of the last 15 minutes, oldest first.
    virtual std::vector<RecentSample> recentSamples() = 0;
    virtual std::vector<ProcessReading> topProcesses(ProcessSort sort, int limit, bool grouped) = 0;
    virtual Result<HistorySeries> history(HistoryMetric metric, HistoryRange range) = 0;
    virtual bool groupProcessesByApp() = 0;
    virtual std::int64_t nowUnixSeconds() = 0;
    /// The fan curve last applied, empty when none.
    virtual std::string activeFanCurve() { return {}; }
};

}  // namespace tessary::app
