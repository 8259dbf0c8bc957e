#pragma once

// The two session tools of the agent socket (list_performance_sessions and
// get_performance_session), and what the service's sampler hands to a recording session.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/model/Readings.hpp"
#include "app/model/ToolAnswer.hpp"
#include "app/sessions/SessionStore.hpp"
#include "app/toolkit/ToolTable.hpp"

namespace tessary::app {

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

    /// Adds the two session tools to `table`; this object must outlive it.
    void addTo(ToolTable& table);
    /// Adds the two session tools as unavailable, saying `why` (the sessions' store could not be
    /// opened).
    static void addUnavailableTo(ToolTable& table, const std::string& why);

    Result<ToolAnswer> listSessions(const nlohmann::json& arguments);
    Result<ToolAnswer> getSession(const nlohmann::json& arguments);

private:
    SessionStore& store_;
    std::function<std::int64_t()> now_;
};

}  // namespace tessary::app
