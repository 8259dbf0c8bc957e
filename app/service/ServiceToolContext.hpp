#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/fans/FanTools.hpp"
#include "app/history/HistoryStore.hpp"
#include "app/service/ReadingsSource.hpp"
#include "app/service/Sampler.hpp"
#include "app/tools/ToolContext.hpp"
#include "platform/foundation/Date.hpp"

namespace tessary::app {

/// The service's parts as the reading, history and insights tools read them: the sampler's
/// latest readings and recent samples, the source's processes, the history store, the active
/// fan curve. Every part must outlive it.
class ServiceToolContext final : public ToolContext {
public:
    struct Parts {
        Sampler& sampler;
        ReadingsSource& source;
        HistoryStore* history;  ///< null when history is not kept
        const foundation::WallClock& wallClock;
        FanTools& fans;
        std::function<bool()> groupProcessesByApp;  ///< the setting as it stands
    };

    explicit ServiceToolContext(Parts parts) : parts_(std::move(parts)) {}

    std::optional<MachineReadings> currentReadings() override;
    std::vector<RecentSample> recentSamples() override;
    std::vector<ProcessReading> topProcesses(ProcessSort sort, int limit, bool grouped) override;
    Result<HistorySeries> history(HistoryMetric metric, HistoryRange range) override;
    bool groupProcessesByApp() override;
    std::int64_t nowUnixSeconds() override;
    std::string activeFanCurve() override;

private:
    Parts parts_;
};

}  // namespace tessary::app
