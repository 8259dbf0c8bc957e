#pragma once

// The four fan tools of the agent socket: get_fan_status, set_fan_curve, set_fan_speed and
// reset_fans_to_auto. The application is the helper's one authorised client; this object is
// where it remembers what it last told the helper (the active curve, the fans it holds).

#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/fans/FanCurves.hpp"
#include "app/fans/FanHelperClient.hpp"
#include "app/fans/FanSource.hpp"
#include "app/model/ToolAnswer.hpp"
#include "app/toolkit/ToolTable.hpp"

namespace tessary::app {

class FanTools {
public:
    FanTools(std::shared_ptr<FanHelper> helper, std::shared_ptr<FanSource> source,
             std::vector<FanCurve> curves);

    /// Replaces the curve list (after the settings were read again). The active curve stays
    /// remembered by name even when it is no longer listed.
    void setCurves(std::vector<FanCurve> curves);
    std::vector<FanCurve> curves() const;

    /// The curve last applied through these tools, until a reset or a fixed speed replaced it;
    /// nothing while the last look at the fans found none the helper can drive.
    std::optional<std::string> activeCurve() const;

    /// Adds the four fan tools to `table`; this object must outlive it.
    void addTo(ToolTable& table);

    Result<ToolAnswer> getFanStatus(const nlohmann::json& arguments);
    Result<ToolAnswer> setFanCurve(const nlohmann::json& arguments);
    Result<ToolAnswer> setFanSpeed(const nlohmann::json& arguments);
    Result<ToolAnswer> resetFansToAuto(const nlohmann::json& arguments);

private:
    FanSet readFans();
    Result<ToolAnswer> nothingToDrive(const FanSet& set);

    // One command that changes the fans at a time: taking the turn waits, under stateMutex_,
    // until no other command holds it; the helper is then called with no lock held, and the
    // turn is handed on when the object goes.
    class CommandTurn {
    public:
        explicit CommandTurn(FanTools& tools);
        ~CommandTurn();
        CommandTurn(const CommandTurn&) = delete;
        CommandTurn& operator=(const CommandTurn&) = delete;

    private:
        FanTools& tools_;
    };

    std::shared_ptr<FanHelper> helper_;
    std::shared_ptr<FanSource> source_;

    // Guards everything below. Never held across a helper call or a read of the fans.
    mutable std::mutex stateMutex_;
    // Commands that change the fans take turns (see CommandTurn), so what is remembered below
    // is what the helper heard last.
    std::condition_variable turnFree_;
    bool commandRunning_ = false;
    std::vector<FanCurve> curves_;
    std::optional<std::string> activeCurve_;
    // Whether the helper may be running a curve we do not know of: true at start (an earlier
    // run may have left one) and after every apply; false once a stop or reset succeeded.
    bool curveMayRun_ = true;
    std::set<int> heldFans_;  // fans held at a fixed speed through set_fan_speed
    bool drivable_ = true;    // whether the last look found fans the helper can drive
};

}  // namespace tessary::app
