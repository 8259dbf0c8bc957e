#pragma once

// The two session tools of the agent socket (list_performance_sessions and
// get_performance_session), and what the service's sampler hands to a recording session.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "app/model/Readings.hpp"
#include "app/sessions/SessionStore.hpp"
#include "app/toolkit/ToolAnswer.hpp"

namespace tessary::app {

inline constexpr const char* kToolListPerformanceSessions = "list_performance_sessions";
inline constexpr const char* kToolGetPerformanceSession = "get_performance_session";
inline constexpr int kDefaultSessionListLimit = 20;
inline constexpr int kMaxSessionListLimit = 100;

/// One session sample from one second's readings: GPU percent is the mean over GPUs that report
/// it, the hottest temperature the hottest of all sensors. The readings model has no GPU clock,
/// so gpuClockMHz stays empty.
SessionSample sessionSampleFrom(const MachineReadings& readings);

class SessionTools {
public:
    /// `now` gives unix seconds (a recording session's duration runs to it).
    SessionTools(SessionStore& store, std::function<std::int64_t()> now);

    /// The tool named `tool`; nothing when it is not a session tool.
    std::optional<ToolOutcome> call(std::string_view tool, const nlohmann::json& arguments);

    ToolOutcome listSessions(const nlohmann::json& arguments);
    ToolOutcome getSession(const nlohmann::json& arguments);

private:
    SessionStore& store_;
    std::function<std::int64_t()> now_;
};

}  // namespace tessary::app
