#pragma once

// Where the dashboard's readings come from: the running service through its agent socket, one
// dashboard request per refresh whose areas are what the agent tools answer; when no service
// answers, this machine sampled here with the collectors and the tools' own reply builders, as
// `tessary status` does.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/collectors/SourceRoots.hpp"
#include "app/dashboard/DashboardScreen.hpp"
#include "app/model/Readings.hpp"
#include "platform/base/Result.hpp"
#include "platform/base/Time.hpp"

namespace tessary::app {

class MachineCollector;

/// Asks one agent tool; the `json` member of a successful reply, else the error.
class ToolAsker {
public:
    virtual ~ToolAsker() = default;
    virtual Result<nlohmann::json> ask(std::string_view tool, const nlohmann::json& args) = 0;
};

/// The agent socket at `socketPath`, each request waiting at most `timeout`.
std::unique_ptr<ToolAsker> agentSocketAsker(std::filesystem::path socketPath,
                                            std::chrono::milliseconds timeout);

struct DashboardRequest {
    ProcessSort sort = ProcessSort::Cpu;
    bool grouped = false;
};

/// A fan curve the dashboard offers on a digit key.
struct FanPreset {
    std::string name;
};

/// The built-in fan curves of a get_fan_status reply when it reports its fan helper reachable;
/// empty otherwise (or when the reply is not one).
std::vector<FanPreset> fanPresetsOf(const nlohmann::json& fanStatus);

/// Applies a curve, or hands the fans back to automatic (`curve` empty), through the fan tools
/// of `service`; what happened, for a person. A time-out says that the fans may still change,
/// since the service goes on with a command once it has it.
Result<std::string> applyFanPreset(ToolAsker& service, const std::string& curve);

class DashboardFeed {
public:
    /// `service` answers for the running service; `roots` is the machine sampled when it does
    /// not, with `clock` and `sleeper` spacing the process measurements.
    DashboardFeed(std::unique_ptr<ToolAsker> service, SourceRoots roots, const Clock& clock,
                  Sleeper& sleeper);
    ~DashboardFeed();
    DashboardFeed(const DashboardFeed&) = delete;
    DashboardFeed& operator=(const DashboardFeed&) = delete;

    /// One refresh: every area from the service when it answers, else sampled here. A service
    /// that takes longer than the asker's time-out is there but slow: its last frame is shown
    /// again, marked so, rather than this machine sampled as if no service ran, and it is not
    /// asked again for a few seconds.
    DashboardFrame next(const DashboardRequest& request);

private:
    DashboardFrame fromService(const DashboardRequest& request);
    DashboardFrame sampledHere(const DashboardRequest& request);
    DashboardFrame shownAgain() const;  // the last service frame, marked slow
    void addMachineFacts(DashboardFrame& frame) const;
    void fillHistory(DashboardFrame& frame);

    std::unique_ptr<ToolAsker> service_;
    SourceRoots roots_;
    const Clock& clock_;
    Sleeper& sleeper_;
    std::unique_ptr<MachineCollector> collector_;    // made on the first refresh no service answers
    std::optional<DashboardFrame> lastFromService_;  // shown again while the service is slow
    std::optional<Clock::TimePoint> quietUntil_;     // not asked again before, after a time-out
    std::map<std::string, std::vector<double>> serviceHistory_;
    std::map<std::string, std::vector<double>> seen_;  // this run's own values, for a short history
    int refreshes_ = 0;
};

}  // namespace tessary::app
