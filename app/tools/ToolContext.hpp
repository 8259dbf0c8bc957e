#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/history/HistoryStore.hpp"
#include "app/model/Readings.hpp"
#include "app/service/ReadingsSource.hpp"
#include "app/service/Sampler.hpp"
#include "app/tools/ToolReply.hpp"
#include "platform/base/Result.hpp"

namespace tessary::app {

/// What the tools read: the service in the program, a fake in tests.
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
    /// The fan and performance-session tools, where the context drives them; nothing for a
    /// tool it does not serve.
    virtual std::optional<ToolReply> fanOrSessionTool(std::string_view tool, const nlohmann::json& args) {
        (void)tool;
        (void)args;
        return std::nullopt;
    }
    /// The fan curve last applied, empty when none.
    virtual std::string activeFanCurve() { return {}; }
};

}  // namespace tessary::app
