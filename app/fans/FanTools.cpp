/*
 * Serves the fan tools: reports the fans, puts them on a curve, holds them at a fixed speed, or
 * hands them back to automatic control. A request's arguments are checked first, then the fans are
 * read through source_, and commands go out through helper_; answers carry both text and JSON.
 * What this application did to the fans (the active curve, the held fans) is kept under
 * stateMutex_ and changed once the helper has accepted a command. CommandTurn lets one command at
 * a time talk to the helper and record its result. stateMutex_ is never held across a helper or
 * source call, so a slow reply does not block threads that just read the state.
 */
#include "app/fans/FanTools.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "Services/Agents/AgentToolCatalog.hpp"
#include "app/model/Thresholds.hpp"
#include "app/toolkit/ToolArguments.hpp"

namespace tessary::app {

namespace {

constexpr const char* kArgCurve = "curve";
constexpr const char* kArgRpm = "rpm";
constexpr const char* kArgFanId = "fan_id";

constexpr const char* kModeAutomatic = "automatic";
constexpr const char* kModeManual = "manual";

// The thermal watchdog's states in get_fan_status: on while a curve drives the fans, off while
// a fixed speed holds them, idle while they are automatic.
constexpr const char* kWatchdogOn = "on";
constexpr const char* kWatchdogOff = "off";
constexpr const char* kWatchdogIdle = "idle";
constexpr const char* kWatchdogUnknown = "unknown";

// Ends in a colon because a reason is always appended to it.
constexpr const char* kNoDrivableFans = "This machine has no fan Tessary can drive: ";
// A PC fan the helper has not measured is read-only, so every answer that meets one says how
// to measure it.
constexpr const char* kCalibrateHint =
    "to calibrate, stop the fan helper and run "
    "`sudo /opt/Tessary/Tessary.app/Contents/Library/LaunchServices/com.orvane.Tessary.SMCHelper "
    "--calibrate` "
    "(see /usr/share/doc/tessary/install.md)";
constexpr const char* kNoWatchdogText =
    " A fixed speed has no thermal watchdog: prefer set_fan_curve or reset_fans_to_auto for lasting changes.";

// Rounds to whole RPM: 1199.6 gives "1200 RPM". The buffer fits any 64-bit count (19 digits, "
// RPM" and the NUL); a longer text would be cut, not overrun it.
std::string rpmText(double rpm) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f RPM", rpm);
    return text;
}

// %g drops trailing zeros and keeps six significant digits: 40.0 gives "40", 37.5 gives "37.5".
std::string numberText(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

std::string watchdogText() {
    return " The thermal watchdog stays on: whenever the CPU is above " + numberText(kCriticalCelsius) +
           " °C every fan runs at its maximum until it cools down.";
}

// An unreported speed becomes JSON null, which keeps it distinct from 0, a fan standing still.
// Known speeds are rounded to whole numbers, 1199.6 to 1200.
nlohmann::json optionalRpm(const std::optional<double>& rpm) {
    if (!rpm) return nullptr;
    return static_cast<std::int64_t>(std::llround(*rpm));
}

// The last separator is " and ", the earlier ones are commas: three fans give "A, B and C", two
// give "A and B", one just its name.
std::string joinFans(const std::vector<const FanReading*>& fans) {
    std::string text;
    for (std::size_t i = 0; i < fans.size(); ++i) {
        if (i > 0) text += (i + 1 == fans.size()) ? " and " : ", ";
        text += fans[i]->name;
    }
    return text;
}

std::string fanIdList(const std::vector<FanReading>& fans) {
    std::string text;
    for (const auto& fan : fans) {
        if (!text.empty()) text += ", ";
        text += std::to_string(fan.id);
    }
    return text;
}

std::string curveNames(const std::vector<FanCurve>& curves) {
    std::string text;
    for (const auto& curve : curves) {
        if (!text.empty()) text += ", ";
        text += "\"" + curve.name + "\"";
    }
    return text;
}

// "0 % of their range at 40 °C, rising to 100 % at 90 °C".
std::string curveShape(const FanCurve& curve) {
    if (curve.points.empty()) return "";
    // Points are in ascending temperature, so the front is the coolest and the back the hottest.
    const auto& first = curve.points.front();
    const auto& last = curve.points.back();
    if (curve.points.size() == 1 || first.rpmPercent == last.rpmPercent)
        return numberText(first.rpmPercent) + " % of their range at every temperature";
    return numberText(first.rpmPercent) + " % of their range at " + numberText(first.temperatureC) + " °C, " +
           numberText(last.rpmPercent) + " % at " + numberText(last.temperatureC) + " °C";
}

bool uncalibrated(const FanSet& set, int id) {
    return std::find(set.uncalibrated.begin(), set.uncalibrated.end(), id) != set.uncalibrated.end();
}

// The fans the helper can drive: the transport's fans, less those not calibrated yet.
std::vector<const FanReading*> drivableFans(const FanSet& set) {
    // The pointers lead into set.fans, so the caller must keep the set alive and unchanged while
    // using them.
    std::vector<const FanReading*> fans;
    if (!set.controllable) return fans;
    for (const auto& fan : set.fans)
        if (!uncalibrated(set, fan.id)) fans.push_back(&fan);
    return fans;
}

// "nct6798 pwm2 is not calibrated, so the fan helper keeps it read-only"
std::string uncalibratedText(const FanSet& set) {
    // Empty when every fan is calibrated, which callers test before adding the note. The text has
    // no final full stop; callers add it.
    std::vector<const FanReading*> fans;
    for (const auto& fan : set.fans)
        if (uncalibrated(set, fan.id)) fans.push_back(&fan);
    if (fans.empty()) return {};
    return joinFans(fans) + (fans.size() == 1 ? " is" : " are") +
           " not calibrated, so the fan helper keeps " + (fans.size() == 1 ? "it" : "them") + " read-only; " +
           kCalibrateHint;
}

}  // namespace

// Why nothing can be driven, plainly: the SMC side, what the machine does have, and the helper.
Result<ToolAnswer> FanTools::nothingToDrive(const FanSet& set) {
    // The helper's own fans are present yet callers found none to drive, so all of them await
    // calibration, and that is the reason given. The rest of the method covers a set that is not
    // controllable or has no fans.
    if (set.controllable && !set.fans.empty())
        return toolError(ErrorKind::Unavailable, kNoDrivableFans + uncalibratedText(set) + ".");
    std::string message =
        kNoDrivableFans +
        (set.whyNotControllable.empty() ? std::string("no SMC fan answers") : set.whyNotControllable);
    if (!set.fans.empty())
        message += "; the " + std::to_string(set.fans.size()) +
                   (set.fans.size() == 1 ? " fan it reports is" : " fans it reports are") +
                   " read from hwmon, which the fan helper cannot drive";
    // Asks the helper as well, so that one answer names both obstacles. This can take as long as
    // the helper's time limit.
    if (auto version = helper_->version(); !version)
        message += "; the fan helper is not reachable either: " + version.error().message;
    // The helper's error text may already end in a full stop, so one is added only when missing.
    if (message.back() != '.') message += ".";
    if (!set.fans.empty()) message += " Its fans stay under the firmware's automatic control.";
    return toolError(ErrorKind::Unavailable, message);
}

// Remembers whether the fans could be driven at the last look, so no curve is reported active
// over fans that are not there.
FanSet FanTools::readFans() {
    // The source is read before the lock is taken, because it may be slow; the lock covers only
    // the update of drivable_.
    FanSet set = source_->readFans();
    std::lock_guard<std::mutex> guard(stateMutex_);
    drivable_ = !drivableFans(set).empty();
    return set;
}

// Waits until no other command is running, then claims the turn. The mutex is released when the
// constructor ends and commandRunning_ alone marks the turn, so state can still be read during a
// slow helper call. A thread that already has a turn must not take another: it would wait for
// itself forever.
FanTools::CommandTurn::CommandTurn(FanTools& tools) : tools_(tools) {
    std::unique_lock<std::mutex> guard(tools_.stateMutex_);
    tools_.turnFree_.wait(guard, [this] { return !tools_.commandRunning_; });
    tools_.commandRunning_ = true;
}

// The flag is cleared under the mutex so that a waiter cannot miss the change between its check
// and its sleep. Waking one waiter is enough, since only one can take the turn. Because this locks
// stateMutex_, the thread must not hold that mutex when a turn ends.
FanTools::CommandTurn::~CommandTurn() {
    {
        std::lock_guard<std::mutex> guard(tools_.stateMutex_);
        tools_.commandRunning_ = false;
    }
    tools_.turnFree_.notify_one();
}

// Neither the helper nor the source may be null: the tools call straight through both.
FanTools::FanTools(std::shared_ptr<FanHelper> helper, std::shared_ptr<FanSource> source,
                   std::vector<FanCurve> curves)
    : helper_(std::move(helper)), source_(std::move(source)), curves_(std::move(curves)) {}

// Replaces only the list on offer. Nothing is sent to the helper, so a curve already applied keeps
// the points it was sent, and activeCurve_ keeps its name even if the new list lacks it.
void FanTools::setCurves(std::vector<FanCurve> curves) {
    std::lock_guard<std::mutex> guard(stateMutex_);
    curves_ = std::move(curves);
}

// Returns a copy, so the caller can search it without the lock while setCurves replaces the list.
std::vector<FanCurve> FanTools::curves() const {
    std::lock_guard<std::mutex> guard(stateMutex_);
    return curves_;
}

// Depends on the last readFans. The name is hidden, not forgotten, while no fan can be driven, and
// shows again once a later read finds one.
std::optional<std::string> FanTools::activeCurve() const {
    std::lock_guard<std::mutex> guard(stateMutex_);
    if (!drivable_) return std::nullopt;
    return activeCurve_;
}

// The handlers capture this, so the object must stay at its address and outlive the table's use of
// them.
void FanTools::addTo(ToolTable& table) {
    table.add(kToolGetFanStatus, [this](const nlohmann::json& arguments) { return getFanStatus(arguments); });
    table.add(kToolSetFanCurve, [this](const nlohmann::json& arguments) { return setFanCurve(arguments); });
    table.add(kToolSetFanSpeed, [this](const nlohmann::json& arguments) { return setFanSpeed(arguments); });
    table.add(kToolResetFansToAuto,
              [this](const nlohmann::json& arguments) { return resetFansToAuto(arguments); });
}

// Takes no command turn, so status can be answered while a command waits on the helper; it then
// shows the state as last recorded.
Result<ToolAnswer> FanTools::getFanStatus(const nlohmann::json& arguments) {
    if (!argumentsObject(arguments)) return argumentError(kArgumentsNotAnObject);
    FanSet set = readFans();
    auto version = helper_->version();
    const bool drivable = !drivableFans(set).empty();

    std::vector<FanCurve> curves;
    std::optional<std::string> active;
    std::set<int> held;
    {
        // One lock covers all three copies, so they belong to the same moment. The slow reads of
        // the fans and the helper are already done.
        std::lock_guard<std::mutex> guard(stateMutex_);
        curves = curves_;
        if (drivable) active = activeCurve_;  // a curve over no fans drives nothing
        held = heldFans_;
    }

    ToolAnswer answer;
    nlohmann::json fans = nlohmann::json::array();
    std::string fanText;
    // Without a manual flag from the reading, an active curve makes a controllable fan manual;
    // with no curve, only a held id does. With fan 1 held and no curve, fan 1 is manual and fan 2
    // automatic.
    for (const auto& fan : set.fans) {
        // The SMC says which fans are manual; elsewhere only what we did ourselves is known.
        const bool manual =
            fan.manual.value_or(set.controllable && (active.has_value() || held.count(fan.id) > 0));
        fans.push_back({{"id", fan.id},
                        {"name", fan.name},
                        {"rpm", optionalRpm(fan.rpm)},
                        {"minRpm", optionalRpm(fan.minRpm)},
                        {"maxRpm", optionalRpm(fan.maxRpm)},
                        {"mode", manual ? kModeManual : kModeAutomatic}});
        // The key is present only when false; its absence means the fan is not listed as
        // uncalibrated.
        if (uncalibrated(set, fan.id)) fans.back()["calibrated"] = false;
        fanText += fanText.empty() ? "" : "; ";
        fanText += fan.name + " at " + (fan.rpm ? rpmText(*fan.rpm) : std::string("an unknown speed"));
        if (fan.minRpm && fan.maxRpm)
            fanText += " (range " + numberText(std::round(*fan.minRpm)) + "–" + rpmText(*fan.maxRpm) + ", " +
                       (manual ? kModeManual : kModeAutomatic) + ")";
        else
            fanText += std::string(" (") + (manual ? kModeManual : kModeAutomatic) + ")";
    }
    nlohmann::json curveList = nlohmann::json::array();
    for (const auto& curve : curves) curveList.push_back(curve.toJSON());

    // The helper's watchdog guards a curve only: a fixed speed goes without it, and automatic
    // fans are the machine's own control.
    // Only the helper runs the watchdog, and it keeps its curve in memory alone: while it cannot
    // be reached, nobody here knows whether anything still guards the fans this application took.
    const char* watchdog = kWatchdogIdle;
    // An unreachable helper is tested first because "on" and "off" would both be claims about it.
    // If this application has taken no fan, the state stays idle even when the helper cannot be
    // reached.
    if ((active || !held.empty()) && !version.ok())
        watchdog = kWatchdogUnknown;
    else if (active)
        watchdog = kWatchdogOn;
    else if (!held.empty())
        watchdog = kWatchdogOff;

    answer.json = {
        {"fans", std::move(fans)},
        {"activeCurve", active ? nlohmann::json(*active) : nlohmann::json(nullptr)},
        {"curves", std::move(curveList)},
        {"helper",
         {{"reachable", version.ok()}, {"version", version ? nlohmann::json(*version) : nlohmann::json()}}},
        {"watchdog", {{"state", watchdog}, {"celsius", kCriticalCelsius}}},
        {"source", set.controllable ? "smc" : "hwmon"},
        {"controllable", set.controllable}};

    if (set.fans.empty())
        answer.text = "This machine reports no fans.";
    else
        answer.text =
            std::to_string(set.fans.size()) + (set.fans.size() == 1 ? " fan: " : " fans: ") + fanText + ".";
    answer.text += active ? " The \"" + *active + "\" curve is active." : " No fan curve is active.";
    answer.text += " Curves: " + curveNames(curves) + ".";
    // These compare pointers, not text. That works because watchdog is only ever assigned from
    // these same constants; a string from elsewhere would need a real text comparison.
    if (watchdog == kWatchdogOn)
        answer.text += watchdogText();
    else if (watchdog == kWatchdogOff)
        answer.text += " The fans held at a fixed speed have no thermal watchdog.";
    else if (watchdog == kWatchdogUnknown)
        answer.text +=
            " Whether the thermal watchdog guards the fans is unknown while the fan helper cannot be "
            "reached.";
    if (version)
        answer.text += " The fan helper (version " + *version + ") is reachable.";
    else
        answer.text += " The fan helper is not reachable: " + version.error().message;
    if (auto note = uncalibratedText(set); !note.empty()) answer.text += " " + note + ".";
    // Skipped when some fans are uncalibrated, because the note just added already explains why
    // they cannot be driven.
    if (!drivable && set.uncalibrated.empty()) {
        answer.text +=
            " Tessary cannot drive any fan here: " +
            (set.whyNotControllable.empty() ? std::string("no SMC fan answers") : set.whyNotControllable) +
            ".";
        if (!set.fans.empty())
            answer.text += " These fans are read from hwmon; Tessary can drive only SMC fans.";
    }
    return answer;
}

Result<ToolAnswer> FanTools::setFanCurve(const nlohmann::json& arguments) {
    auto args = argumentsObject(arguments);
    if (!args) return argumentError(kArgumentsNotAnObject);
    auto wanted = args->find(kArgCurve);
    if (wanted == args->end() || !wanted->is_string() || wanted->get_ref<const std::string&>().empty())
        return argumentError("\"curve\" is required: the name or id of a curve from get_fan_status.");

    std::optional<FanCurve> curve;
    // One snapshot serves both the lookup and the names in the error, so they agree even if
    // setCurves runs meanwhile.
    std::vector<FanCurve> curves = this->curves();
    if (const FanCurve* found = findCurve(curves, wanted->get_ref<const std::string&>())) curve = *found;
    if (!curve)
        return argumentError("There is no fan curve \"" + wanted->get<std::string>() +
                             "\". Curves: " + curveNames(curves) + ".");

    FanSet set = readFans();
    const std::vector<const FanReading*> driven = drivableFans(set);
    if (driven.empty()) return nothingToDrive(set);
    {
        // The turn spans the helper call and the state update, so the recorded curve is the one
        // applied last. If the helper refuses, the state stays as it was. The guard is declared
        // after the turn and so is released first, which the turn's destructor needs in order to
        // lock the same mutex.
        CommandTurn turn(*this);
        if (Status applied = helper_->applyCurve(curve->helperJSON()); !applied)
            return toolError(applied.error().kind, applied.error().message);
        std::lock_guard<std::mutex> guard(stateMutex_);
        activeCurve_ = curve->name;
        curveMayRun_ = true;
        heldFans_.clear();
    }

    nlohmann::json fanIds = nlohmann::json::array();
    for (const FanReading* fan : driven) fanIds.push_back(fan->id);
    ToolAnswer answer;
    answer.text = "The \"" + curve->name + "\" curve now drives " + joinFans(driven) + ": " +
                  curveShape(*curve) + ", checked every 5 seconds." + watchdogText();
    if (auto note = uncalibratedText(set); !note.empty()) answer.text += " " + note + ".";
    answer.json = {{"activeCurve", curve->name},
                   {"curve", curve->toJSON()},
                   {"fans", std::move(fanIds)},
                   {"watchdogCelsius", kCriticalCelsius}};
    return answer;
}

// Arguments, targets and speed ranges are all checked before the turn is taken, so a request
// refused by those checks neither stops a running curve nor changes a fan.
Result<ToolAnswer> FanTools::setFanSpeed(const nlohmann::json& arguments) {
    auto args = argumentsObject(arguments);
    if (!args) return argumentError(kArgumentsNotAnObject);
    auto rpmArg = args->find(kArgRpm);
    if (rpmArg == args->end())
        return argumentError("\"rpm\" is required: the target speed in RPM, 0 or more.");
    auto rpm = wholeNumber(*rpmArg, kAnyWholeNumber);
    if (!rpm || *rpm < 0) return argumentError("\"rpm\" must be a whole number of RPM, 0 or more.");
    std::optional<std::int64_t> fanId;
    // A null fan_id counts as absent, and then every calibrated fan is a target.
    if (auto idArg = args->find(kArgFanId); idArg != args->end() && !idArg->is_null()) {
        fanId = wholeNumber(*idArg, kAnyWholeNumber);
        if (!fanId) return argumentError("\"fan_id\" must be a whole number: a fan id from get_fan_status.");
    }

    FanSet set = readFans();
    if (drivableFans(set).empty()) return nothingToDrive(set);
    std::vector<const FanReading*> targets;
    // A fan asked for by id is kept even when uncalibrated, so that it gets the calibration answer
    // below instead of "There is no fan".
    for (const auto& fan : set.fans)
        if (fanId ? fan.id == *fanId : !uncalibrated(set, fan.id)) targets.push_back(&fan);
    // Reading *fanId is sound here: without an id the targets are the drivable fans, already known
    // not to be empty.
    if (targets.empty())
        return argumentError("There is no fan " + std::to_string(*fanId) +
                             ". Fan ids: " + fanIdList(set.fans) + ".");
    if (fanId && uncalibrated(set, *fanId))
        return toolError(ErrorKind::Unavailable,
                         targets.front()->name +
                             " is not calibrated, so the fan helper keeps it read-only; " + kCalibrateHint +
                             ".");
    // Every target is checked before any is changed, so one fan without a range refuses the whole
    // request instead of leaving it half done. The check that the maximum is not below the minimum
    // is also what std::clamp requires later.
    for (const FanReading* fan : targets) {
        if (!fan->minRpm || !fan->maxRpm || *fan->maxRpm < *fan->minRpm)
            return toolError(
                ErrorKind::Unavailable,
                fan->name + " does not report its speed range, so it cannot be held at a speed safely.");
    }

    struct Held {
        const FanReading* fan;
        std::int64_t rpm;
    };
    std::vector<Held> held;
    std::optional<std::string> stoppedCurve;
    CommandTurn turn(*this);
    // Read only once the turn is held, so the result of the command before this one is included.
    // curveMayRun_ decides whether to stop a curve; the name in stoppedCurve is just for the
    // answer.
    bool stopFirst;
    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        stopFirst = curveMayRun_;
        stoppedCurve = activeCurve_;
    }
    // The helper's curve would write every fan again at its next tick, so it goes first.
    if (stopFirst) {
        // If the curve cannot be stopped, the request ends here with no fan set, since the curve
        // would overwrite the speed.
        if (Status stopped = helper_->stopCurve(); !stopped)
            return toolError(stopped.error().kind, stopped.error().message);
        std::lock_guard<std::mutex> guard(stateMutex_);
        activeCurve_.reset();
        curveMayRun_ = false;
        heldFans_.clear();
    }
    for (const FanReading* fan : targets) {
        const auto minimum = static_cast<std::int64_t>(std::llround(*fan->minRpm));
        const auto maximum = static_cast<std::int64_t>(std::llround(*fan->maxRpm));
        // With a range of 1200 to 5800, a request for 9000 is held at 5800 and one for 0 at 1200.
        const std::int64_t speed = std::clamp(*rpm, minimum, maximum);
        // This set is the call's result and hides the FanSet of the same name inside the loop; the
        // target pointers still lead into the outer one.
        Status set = helper_->setFanSpeed(fan->id, speed, minimum, maximum);
        // Nothing is rolled back: fans set in earlier rounds keep their new speed and stay in
        // heldFans_, and the message says so.
        if (!set) {
            std::string message = set.error().message;
            if (!held.empty()) message += " (fans already held: the others were changed before this failure)";
            return toolError(set.error().kind, fan->name + ": " + message);
        }
        held.push_back({fan, speed});
        // Recorded fan by fan, so a later failure still leaves the state matching what was
        // changed. The lock ends with each round, before the next helper call.
        std::lock_guard<std::mutex> guard(stateMutex_);
        heldFans_.insert(fan->id);
    }

    ToolAnswer answer;
    nlohmann::json fans = nlohmann::json::array();
    std::string text;
    for (const auto& [fan, speed] : held) {
        // A clamped speed differs from the request; if it is higher, the fan's minimum applied,
        // otherwise its maximum.
        const bool clamped = speed != *rpm;
        fans.push_back({{"id", fan->id},
                        {"name", fan->name},
                        {"rpm", speed},
                        {"minRpm", optionalRpm(fan->minRpm)},
                        {"maxRpm", optionalRpm(fan->maxRpm)},
                        {"clamped", clamped}});
        text += text.empty() ? "" : "; ";
        text += fan->name + " is held at " + rpmText(static_cast<double>(speed));
        if (clamped)
            text += std::string(" (its ") + (speed > *rpm ? "minimum" : "maximum") + "; " +
                    rpmText(static_cast<double>(*rpm)) + " was asked)";
    }
    answer.text = text + ".";
    if (stoppedCurve) answer.text += " The \"" + *stoppedCurve + "\" curve was stopped.";
    answer.text += kNoWatchdogText;
    answer.json = {{"requestedRpm", *rpm},
                   {"fans", std::move(fans)},
                   {"stoppedCurve", stoppedCurve ? nlohmann::json(*stoppedCurve) : nlohmann::json(nullptr)}};
    return answer;
}

// Unlike the other commands, this goes ahead when every controllable fan is uncalibrated: it
// refuses only when the helper has no fans at all behind it.
Result<ToolAnswer> FanTools::resetFansToAuto(const nlohmann::json& arguments) {
    if (!argumentsObject(arguments)) return argumentError(kArgumentsNotAnObject);
    // Nothing to hand back: the firmware already has every fan there is.
    if (FanSet set = readFans(); !set.controllable || set.fans.empty()) return nothingToDrive(set);
    std::optional<std::string> previous;
    {
        CommandTurn turn(*this);
        if (Status reset = helper_->resetAllFans(); !reset)
            return toolError(reset.error().kind, reset.error().message);
        std::lock_guard<std::mutex> guard(stateMutex_);
        // Takes the old name and clears it under one lock, after the helper has agreed, so the
        // answer names the curve this reset ended.
        previous = std::exchange(activeCurve_, std::nullopt);
        curveMayRun_ = false;
        heldFans_.clear();
    }
    ToolAnswer answer;
    answer.text = "Every fan is back under the SMC's automatic control";
    answer.text += previous ? "; the \"" + *previous + "\" curve was stopped." : "; no fan curve is active.";
    answer.json = {{"activeCurve", nullptr},
                   {"stoppedCurve", previous ? nlohmann::json(*previous) : nlohmann::json(nullptr)}};
    return answer;
}

}  // namespace tessary::app
