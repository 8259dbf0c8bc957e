/*
 * Forwards the tools' questions to the service parts that own the answers and keeps no readings of
 * its own, so an answer is as fresh as the part behind it.
 */
#include "app/service/ServiceToolContext.hpp"

namespace tessary::app {

std::optional<MachineReadings> ServiceToolContext::currentReadings() { return parts_.sampler.latest(); }

std::vector<RecentSample> ServiceToolContext::recentSamples() { return parts_.sampler.recent(); }

std::vector<ProcessReading> ServiceToolContext::topProcesses(ProcessSort sort, int limit, bool grouped) {
    return parts_.source.topProcesses(sort, limit, grouped);
}

Result<HistorySeries> ServiceToolContext::history(HistoryMetric metric, HistoryRange range) {
    // A null store becomes an Unavailable error, which a caller can tell from a query that found
    // nothing.
    if (parts_.history == nullptr) return Error{ErrorKind::Unavailable, "history is not open", 0};
    return parts_.history->query(metric, range, nowUnixSeconds());
}

bool ServiceToolContext::groupProcessesByApp() { return parts_.groupProcessesByApp(); }

std::int64_t ServiceToolContext::nowUnixSeconds() { return unixSeconds(parts_.wallClock.now()); }

// No active curve reads as an empty string.
std::string ServiceToolContext::activeFanCurve() { return parts_.fans.activeCurve().value_or(""); }

}  // namespace tessary::app
