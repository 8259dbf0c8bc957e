#include "helper/SMCHelperHandler.hpp"

#include <algorithm>
#include <cmath>

#include "platform/dispatch/ThreadTimerScheduler.hpp"
#include "platform/foundation/AtomicFile.hpp"

namespace tessary {

namespace {

constexpr const char* kLogProbeLowercase = "Fan mode key probe: using lowercase F{n}md (M5+ style)";
constexpr const char* kLogProbeUppercase = "Fan mode key probe: using uppercase F{n}Md (legacy style)";
constexpr const char* kLogProbeNeither =
    "Fan mode key probe: neither F0md nor F0Md present \u2014 defaulting to uppercase";
constexpr const char* kLogModeWriteOK = "%{public}s write: OK (manual=%{bool,public}d, attempt %{public}ld)";
constexpr const char* kLogModeWriteFailed = "%{public}s write: FAILED after %{public}d attempts";
constexpr const char* kLogTargetWriteOK = "%{public}s write: OK \u2014 %{public}ld RPM (attempt %{public}ld)";
constexpr const char* kLogTargetWriteFailed =
    "%{public}s write: FAILED after %{public}d attempts \u2014 target %{public}ld RPM";
constexpr const char* kLogAllFansReset = "All fans reset to auto";
constexpr const char* kLogCannotRecord = "Fan %{public}ld not put under manual control: %{public}s";
constexpr const char* kLogCannotForget = "Cannot update the record of manual fans: %{public}s";
constexpr const char* kLogApplyingCurve = "Applying curve: %s";
constexpr const char* kLogWatchdog = "Thermal watchdog: CPU at %f\u00b0C \u2014 forcing all fans max";
constexpr const char* kLogNoTemperature =
    "No plausible CPU temperature for %{public}d ticks \u2014 forcing all fans max";
constexpr const char* kLogTemperatureBack =
    "CPU temperature readable again (%f\u00b0C) \u2014 applying the curve";

constexpr const char* kProbeKeyLowercase = "F0md";
constexpr const char* kProbeKeyUppercase = "F0Md";
constexpr const char* kSuffixModeLowercase = "md";
constexpr const char* kSuffixModeUppercase = "Md";
constexpr const char* kSuffixTarget = "Tg";
constexpr const char* kSuffixMinimum = "Mn";
constexpr const char* kSuffixMaximum = "Mx";

constexpr double kPlausibleCPUTemperatureLow = 0.5;
constexpr double kPlausibleCPUTemperatureHigh = 150.0;

constexpr std::uint8_t kModeManual = 1;
constexpr std::uint8_t kModeAutomatic = 0;

std::string fanKey(std::int64_t fanIndex, const char* suffix) {
    return "F" + std::to_string(fanIndex) + suffix;
}

std::string cannotEnterManualText(std::int64_t fanId) {
    return "Cannot put fan " + std::to_string(fanId) + " into manual mode (mode key write rejected)";
}
std::string cannotReadTargetText(std::int64_t fanId) {
    return "Cannot read F" + std::to_string(fanId) + "Tg for encoding info";
}
std::string targetWriteFailedText(std::int64_t fanId) {
    return "Failed to write F" + std::to_string(fanId) + "Tg after " + std::to_string(kFanWriteAttempts) +
           " attempts";
}

// min + trunc(percent × (max − min) / 100), held within [min, max]. Computed in double and
// compared before converting, so a percent far outside 0–100 lands on a bound instead of
// overflowing; a percent that is not a number gives the maximum, the side that cools.
std::int64_t speedAtPercent(std::int64_t minimum, std::int64_t maximum, double percent) {
    const double offset = std::trunc(percent * static_cast<double>(maximum - minimum) / 100.0);
    if (std::isnan(offset)) return maximum;
    if (offset <= 0.0) return minimum;
    if (offset >= static_cast<double>(maximum - minimum)) return maximum;
    return minimum + static_cast<std::int64_t>(offset);
}

}  // namespace

std::string cannotReturnToAutomaticText(const std::vector<std::int64_t>& fans) {
    std::string list;
    for (std::int64_t fan : fans) {
        if (!list.empty()) list += ", ";
        list += std::to_string(fan);
    }
    return std::string(fans.size() == 1 ? "Cannot return fan " : "Cannot return fans ") + list +
           " to automatic mode (mode key write rejected)";
}

std::string cannotRecordFanText(std::int64_t fanId, const std::string& why) {
    return "Cannot put fan " + std::to_string(fanId) + " into manual mode (cannot record it: " + why + ")";
}

std::shared_ptr<SMCHelperHandler> SMCHelperHandler::create(
    std::shared_ptr<smc::SMCTransport> transport, Sleeper& sleeper,
    std::shared_ptr<dispatch::TimerScheduler> scheduler, std::shared_ptr<ManualFanRecord> record) {
    if (!scheduler) scheduler = std::make_shared<dispatch::ThreadTimerScheduler>();
    return std::make_shared<SMCHelperHandler>(Passkey{}, std::move(transport), sleeper, std::move(scheduler),
                                              std::move(record));
}

SMCHelperHandler::SMCHelperHandler(Passkey, std::shared_ptr<smc::SMCTransport> transport, Sleeper& sleeper,
                                   std::shared_ptr<dispatch::TimerScheduler> scheduler,
                                   std::shared_ptr<ManualFanRecord> record)
    : smc_(std::move(transport)),
      sleeper_(sleeper),
      scheduler_(std::move(scheduler)),
      record_(std::move(record)),
      helperLog_(kHelperLogSubsystem, kHelperLogCategory),
      curveQueue_(std::make_unique<dispatch::SerialQueue>(kCurveQueueLabel)) {}

SMCHelperHandler::~SMCHelperHandler() {
    std::shared_ptr<dispatch::RepeatingTimer> timer;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        timer = std::move(curveTimer_);
    }
    if (timer) timer->cancel();
    // The queue's destructor lets a running tick finish (or detaches when that tick is us).
}

// ---- Reply-taking operations ----

void SMCHelperHandler::setFanSpeed(std::int64_t fanId, std::int64_t rpm, std::int64_t minRPM,
                                   std::int64_t maxRPM, HelperReply reply) {
    auto connection = smc_.getConnection();
    if (!connection) return reply(false, kReplyCannotOpenSMC);
    const std::int64_t speed = std::max(std::min(rpm, maxRPM), minRPM);
    ManualWriteResult result = applyManualFanRPM(*connection, fanId, speed);
    if (!result.success) return reply(false, std::move(result.message));
    insertManualFan(fanId);
    reply(true, std::nullopt);
}

void SMCHelperHandler::resetFan(std::int64_t fanId, HelperReply reply) {
    auto connection = smc_.getConnection();
    if (!connection) return reply(false, kReplyCannotOpenSMC);
    // A fan this process holds is written back whatever the SMC says of it. Any other fan the
    // SMC counts goes the way resetAllFans takes it (no mode key: nothing to hand back). A fan
    // the machine does not have is tried too, and fails: the write of its missing key is refused.
    std::set<std::int64_t> held, counted;
    bool isHeld = rememberedFans().contains(fanId);
    if (!isHeld && record_) isHeld = record_->fans().contains(fanId);
    if (isHeld) {
        held.insert(fanId);
    } else if (auto count = readFanCount(*connection); count && fanId >= 0 && fanId < *count) {
        counted.insert(fanId);
    } else {
        held.insert(fanId);
    }
    HandBackResult result = handBackFans(*connection, held, counted);
    if (!result.stillManual.empty()) return reply(false, cannotReturnToAutomaticText(result.stillManual));
    reply(true, std::nullopt);
}

void SMCHelperHandler::resetAllFans(HelperReply reply) {
    // Without the SMC the curve keeps running: stopping it would leave its fans where they are.
    if (!smc_.getConnection()) return reply(false, kReplyCannotOpenSMC);
    auto result = stopCurveAndHandBackAllFans();
    if (!result) return reply(false, kReplyCannotOpenSMC);
    if (!result->stillManual.empty()) return reply(false, cannotReturnToAutomaticText(result->stillManual));
    helperLog_.info(kLogAllFansReset);
    reply(true, std::nullopt);
}

std::optional<HandBackResult> SMCHelperHandler::stopCurveAndHandBackAllFans() {
    stopCurveInternal();
    auto connection = smc_.getConnection();
    if (!connection) return std::nullopt;
    // The remembered fans are only those this process set; a fan an earlier helper left manual
    // is found through the fan count.
    std::set<std::int64_t> reported;
    if (auto count = readFanCount(*connection)) {
        for (std::int64_t fan = 0; fan < *count; ++fan) reported.insert(fan);
    }
    return handBackFans(*connection, rememberedFans(), reported);
}

std::optional<RecordedHandBack> SMCHelperHandler::stopCurveAndHandBackHeldFans() {
    stopCurveInternal();
    auto connection = smc_.getConnection();
    if (!connection) return std::nullopt;
    if (!record_) return handBackHeldFans(*connection, Error{ErrorKind::NotFound, "no record is kept"});
    return handBackHeldFans(*connection, record_->read());
}

std::optional<RecordedHandBack> SMCHelperHandler::handBackRecordedFans() {
    Result<std::set<std::int64_t>> loaded =
        record_ ? record_->load()
                : Result<std::set<std::int64_t>>(Error{ErrorKind::NotFound, "no record is kept"});
    // A record that names nothing needs no SMC: a machine without one has nothing to hand back.
    if (loaded && loaded->empty() && rememberedFans().empty()) {
        RecordedHandBack nothing;
        if (auto entries = record_->read()) {
            for (auto& entry : *entries)
                if (entry.transport != record_->transport())
                    nothing.otherTransports.push_back(std::move(entry));
        }
        return nothing;
    }
    auto connection = smc_.getConnection();
    if (!connection) return std::nullopt;
    if (loaded) return handBackHeldFans(*connection, record_->read());
    RecordedHandBack result = handBackHeldFans(*connection, std::move(loaded).error());
    if (record_) {
        // What this process now knows replaces the file nobody could read: the fans that
        // stayed manual, or no file at all.
        for (std::int64_t fan : result.fans.stillManual) (void)record_->add(fan);
        if (result.fans.stillManual.empty()) {
            if (auto removed = foundation::removeFileDurably(record_->file()); !removed)
                helperLog_.error(kLogCannotForget, removed.error().message.c_str());
        }
    }
    return result;
}

RecordedHandBack SMCHelperHandler::handBackHeldFans(smc::ConnectionHandle connection,
                                                    Result<std::vector<RecordedFan>> fromRecord) {
    RecordedHandBack outcome;
    std::set<std::int64_t> held = rememberedFans();
    std::set<std::int64_t> counted;
    if (record_) {
        auto known = record_->fans();
        held.insert(known.begin(), known.end());
    }
    if (fromRecord) {
        for (const auto& entry : *fromRecord) {
            if (record_ && entry.transport == record_->transport())
                held.insert(entry.fan);
            else
                outcome.otherTransports.push_back(entry);
        }
    } else {
        // Nobody can say which fans were taken: every fan the SMC counts goes back. (A handler
        // that keeps no record has nothing to report about one.)
        if (record_) outcome.unreadableRecord = fromRecord.error().message;
        if (auto count = readFanCount(connection)) {
            for (std::int64_t fan = 0; fan < *count; ++fan) counted.insert(fan);
        }
    }
    outcome.fans = handBackFans(connection, held, counted);
    {
        // A fan that stayed manual is ours until a later hand-back manages it.
        std::lock_guard<std::mutex> guard(stateLock_);
        manualFanIds_.insert(outcome.fans.stillManual.begin(), outcome.fans.stillManual.end());
    }
    return outcome;
}

void SMCHelperHandler::applyCurve(std::vector<std::uint8_t> curveJSON, HelperReply reply) {
    auto decoded = FanCurveData::decode(curveJSON);
    if (!decoded) return reply(false, kReplyInvalidCurveJSON);
    auto curve = std::make_shared<const FanCurveData>(std::move(*decoded));

    stopCurveInternal();

    auto timer = std::make_shared<dispatch::RepeatingTimer>(*scheduler_, *curveQueue_, kCurveInterval,
                                                            [weak = weak_from_this()] {
                                                                if (auto self = weak.lock())
                                                                    self->curveTimerFired();
                                                            });
    std::shared_ptr<dispatch::RepeatingTimer> displaced;
    {
        // Curve and timer change together, so a concurrent stop sees both or neither.
        std::lock_guard<std::mutex> guard(stateLock_);
        activeCurveData_ = curve;
        ticksWithoutTemperature_ = 0;
        displaced = std::exchange(curveTimer_, timer);
    }
    // Only a second applyCurve racing this one can have left a timer here; one timer survives.
    if (displaced) displaced->cancel();
    helperLog_.info(kLogApplyingCurve, curve->name.c_str());
    // A stop that took the timer in the meantime has cancelled it, and start() then does nothing.
    timer->start(scheduler_->now());
    reply(true, std::nullopt);
}

void SMCHelperHandler::stopCurve(HelperReply reply) {
    stopCurveInternal();
    auto connection = smc_.getConnection();
    if (!connection) return reply(false, kReplyCannotOpenSMC);
    HandBackResult result = handBackFans(*connection, rememberedFans(), {});
    if (!result.stillManual.empty()) return reply(false, cannotReturnToAutomaticText(result.stillManual));
    reply(true, std::nullopt);
}

void SMCHelperHandler::getVersion(VersionReply reply) { reply(kSMCHelperVersion); }

// ---- Curve ----

void SMCHelperHandler::stopCurveInternal() {
    std::shared_ptr<dispatch::RepeatingTimer> timer;
    {
        // Timer and curve go together: an applyCurve from another client that lands while we
        // wait below keeps both its curve and its timer, never a timer without a curve.
        std::lock_guard<std::mutex> guard(stateLock_);
        timer = std::move(curveTimer_);
        curveTimer_.reset();
        activeCurveData_.reset();
    }
    if (timer) timer->cancel();
    // Cancelling does not interrupt a tick that is running. Wait for it, so that nothing the
    // caller does next (handing the fans back, above all) is overwritten by that tick. Done
    // even without a timer of our own: a concurrent stop may have taken it a moment ago. From
    // inside a tick there is nothing to wait for but ourselves.
    if (!curveQueue_->isCurrent()) curveQueue_->sync([] {});
}

void SMCHelperHandler::curveTimerFired() {
    std::shared_ptr<const FanCurveData> curve;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        curve = activeCurveData_;
    }
    if (!curve) return;
    auto connection = smc_.getConnection();
    if (!connection) return;
    auto temperature = readCPUTemperature(*connection);
    if (!temperature) {
        // A lost sensor counts as a hot CPU once it has stayed lost for a few ticks.
        int ticks = 0;
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            ticksWithoutTemperature_ =
                std::min(ticksWithoutTemperature_ + 1, kTicksWithoutTemperatureBeforeMax + 1);
            ticks = ticksWithoutTemperature_;
        }
        if (ticks < kTicksWithoutTemperatureBeforeMax) return;
        if (ticks == kTicksWithoutTemperatureBeforeMax)
            helperLog_.error(kLogNoTemperature, kTicksWithoutTemperatureBeforeMax);
        forceAllFansMax(*connection);
        return;
    }
    bool wasLost = false;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        wasLost = ticksWithoutTemperature_ >= kTicksWithoutTemperatureBeforeMax;
        ticksWithoutTemperature_ = 0;
    }
    if (wasLost) helperLog_.info(kLogTemperatureBack, *temperature);
    if (*temperature > thermalWatchdogThreshold_) {
        helperLog_.error(kLogWatchdog, *temperature);
        forceAllFansMax(*connection);
        return;
    }
    applyPercentToAllFans(*connection, curve->interpolate(*temperature));
}

// ---- Inner operations ----

std::string SMCHelperHandler::fanModeKey(smc::ConnectionHandle connection, std::int64_t fanIndex) {
    ModeKeyCase keyCase = fanModeKeyUsesLowercase_.load();
    if (keyCase == ModeKeyCase::Unknown) {
        auto lowercase = smc_.readSMCBytes(connection, kProbeKeyLowercase);
        auto uppercase = smc_.readSMCBytes(connection, kProbeKeyUppercase);
        const char* line = kLogProbeNeither;
        ModeKeyCase found = ModeKeyCase::Uppercase;
        if (lowercase && !lowercase->bytes.empty() && lowercase->dataSize >= 1) {
            found = ModeKeyCase::Lowercase;
            line = kLogProbeLowercase;
        } else if (uppercase && !uppercase->bytes.empty() && uppercase->dataSize >= 1) {
            line = kLogProbeUppercase;
        }
        ModeKeyCase expected = ModeKeyCase::Unknown;
        if (fanModeKeyUsesLowercase_.compare_exchange_strong(expected, found)) {
            helperLog_.info("%{public}s", line);
            keyCase = found;
        } else {
            keyCase = expected;  // another caller probed first; its answer stands
        }
    }
    return fanKey(fanIndex, keyCase == ModeKeyCase::Lowercase ? kSuffixModeLowercase : kSuffixModeUppercase);
}

bool SMCHelperHandler::setFanMode(smc::ConnectionHandle connection, std::int64_t fanId, bool manual) {
    const std::string key = fanModeKey(connection, fanId);
    const std::uint8_t value = manual ? kModeManual : kModeAutomatic;
    for (int attempt = 1; attempt <= kFanWriteAttempts; ++attempt) {
        if (smc_.writeSMCBytes(connection, key, std::span<const std::uint8_t>(&value, 1))) {
            helperLog_.info(kLogModeWriteOK, key.c_str(), manual ? 1 : 0, static_cast<long>(attempt));
            return true;
        }
        sleeper_.sleepFor(kFanWriteRetryPause);
    }
    helperLog_.error(kLogModeWriteFailed, key.c_str(), kFanWriteAttempts);
    return false;
}

ManualWriteResult SMCHelperHandler::applyManualFanRPM(smc::ConnectionHandle connection, std::int64_t fanId,
                                                      std::int64_t rpm) {
    // Recorded first, so that however this process ends, what comes after it knows the fan is
    // ours to hand back. A fan that cannot be recorded stays under automatic control.
    if (record_) {
        if (auto recorded = record_->add(fanId); !recorded) {
            helperLog_.error(kLogCannotRecord, static_cast<long>(fanId), recorded.error().message.c_str());
            return ManualWriteResult::failure(cannotRecordFanText(fanId, recorded.error().message));
        }
    }
    if (!setFanMode(connection, fanId, true)) return ManualWriteResult::failure(cannotEnterManualText(fanId));

    const std::string key = fanKey(fanId, kSuffixTarget);
    auto info = smc_.readSMCBytes(connection, key);
    if (!info || info->dataSize < 2) return ManualWriteResult::failure(cannotReadTargetText(fanId));

    const std::vector<std::uint8_t> value = encodeRPMValue(rpm, info->dataType, info->dataSize);
    for (int attempt = 1; attempt <= kFanWriteAttempts; ++attempt) {
        if (smc_.writeSMCBytes(connection, key, value)) {
            helperLog_.info(kLogTargetWriteOK, key.c_str(), static_cast<long>(rpm),
                            static_cast<long>(attempt));
            return keepRecorded(connection, fanId);
        }
        sleeper_.sleepFor(kFanWriteRetryPause);
    }
    helperLog_.error(kLogTargetWriteFailed, key.c_str(), kFanWriteAttempts, static_cast<long>(rpm));
    return ManualWriteResult::failure(targetWriteFailedText(fanId));
}

ManualWriteResult SMCHelperHandler::keepRecorded(smc::ConnectionHandle connection, std::int64_t fanId) {
    // A hand-back on another connection may have forgotten the fan between its record and these
    // writes; it is manual now, so it goes back into the record (a no-op when still there).
    if (!record_) return ManualWriteResult::ok();
    auto recorded = record_->add(fanId);
    if (recorded) return ManualWriteResult::ok();
    helperLog_.error(kLogCannotRecord, static_cast<long>(fanId), recorded.error().message.c_str());
    (void)setFanMode(connection, fanId, false);
    return ManualWriteResult::failure(cannotRecordFanText(fanId, recorded.error().message));
}

std::optional<std::int64_t> SMCHelperHandler::readFanSpeedKey(smc::ConnectionHandle connection,
                                                              std::int64_t fanIndex, const char* suffix) {
    auto value = smc_.readSMCBytes(connection, fanKey(fanIndex, suffix));
    if (!value || value->dataSize < 2) return std::nullopt;
    return parseRPMValue(value->bytes, value->dataSize, value->dataType);
}

void SMCHelperHandler::forceAllFansMax(smc::ConnectionHandle connection) {
    for (std::int64_t fan = 0; fan < kMaxFanCount; ++fan) {
        auto maximum = readFanSpeedKey(connection, fan, kSuffixMaximum);
        if (!maximum) break;
        if (applyManualFanRPM(connection, fan, *maximum).success) insertManualFan(fan);
    }
}

void SMCHelperHandler::applyPercentToAllFans(smc::ConnectionHandle connection, double percent) {
    for (std::int64_t fan = 0; fan < kMaxFanCount; ++fan) {
        auto minimum = readFanSpeedKey(connection, fan, kSuffixMinimum);
        if (!minimum) break;
        auto maximum = readFanSpeedKey(connection, fan, kSuffixMaximum);
        if (!maximum) break;
        if (*minimum >= *maximum) continue;
        const std::int64_t speed = speedAtPercent(*minimum, *maximum, percent);
        if (applyManualFanRPM(connection, fan, speed).success) insertManualFan(fan);
    }
}

std::optional<double> SMCHelperHandler::readCPUTemperature(smc::ConnectionHandle connection) {
    for (const char* key : kCPUTemperatureKeys) {
        auto value = smc_.readSMCBytes(connection, key);
        if (!value) continue;
        auto decoded = parseTemperatureValue(value->bytes, value->dataSize, value->dataType);
        if (!decoded) continue;
        const double celsius = *decoded;
        if (celsius > kPlausibleCPUTemperatureLow && celsius < kPlausibleCPUTemperatureHigh) return celsius;
    }
    return std::nullopt;
}

// ---- State ----

std::optional<std::int64_t> SMCHelperHandler::readFanCount(smc::ConnectionHandle connection) {
    auto value = smc_.readSMCBytes(connection, kFanCountKey);
    if (!value || value->bytes.empty()) return std::nullopt;
    // An unsigned integer, most significant byte first (ui8, ui16 or ui32).
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < value->bytes.size() && i < 4; ++i) count = (count << 8) | value->bytes[i];
    return static_cast<std::int64_t>(std::min<std::uint64_t>(count, kMaxFanCount));
}

bool SMCHelperHandler::modeKeyExists(smc::ConnectionHandle connection, std::int64_t fanId) {
    SMCKeyData request;
    request.key = stringToFourCharCode(fanModeKey(connection, fanId));
    request.command = kSMCCommandReadKeyInfo;
    auto info = smc_.callSMC(connection, request);
    // A failed call proves nothing: the write is tried and reports for itself.
    return !info || info->dataSize != 0;
}

bool SMCHelperHandler::fanReadsAutomatic(smc::ConnectionHandle connection, std::int64_t fanId) {
    auto value = smc_.readSMCBytes(connection, fanModeKey(connection, fanId));
    return value && !value->bytes.empty() && value->bytes[0] == kModeAutomatic;
}

HandBackResult SMCHelperHandler::handBackFans(smc::ConnectionHandle connection,
                                              const std::set<std::int64_t>& remembered,
                                              const std::set<std::int64_t>& reported) {
    std::set<std::int64_t> fans = remembered;
    for (std::int64_t fan : reported) {
        // A fan without a mode key has no manual mode to leave.
        if (!remembered.contains(fan) && modeKeyExists(connection, fan)) fans.insert(fan);
    }
    HandBackResult result;
    for (std::int64_t fan : fans) {
        // A refused write leaves a fan that never left automatic control automatic (a driver may
        // refuse every mode write while it drives the fans itself): only one that reads manual,
        // or cannot be read, stayed manual.
        const bool automatic = setFanMode(connection, fan, false) || fanReadsAutomatic(connection, fan);
        (automatic ? result.handedBack : result.stillManual).push_back(fan);
    }
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        // Only the fans handed back leave the set: one that stayed manual must be tried again by
        // the next reset, and one that another connection put under manual control meanwhile is
        // still manual and must stay known.
        for (std::int64_t fan : result.handedBack) manualFanIds_.erase(fan);
    }
    if (record_) {
        if (auto forgotten = record_->remove(result.handedBack); !forgotten)
            helperLog_.error(kLogCannotForget, forgotten.error().message.c_str());
    }
    return result;
}

std::set<std::int64_t> SMCHelperHandler::rememberedFans() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return manualFanIds_;
}

void SMCHelperHandler::insertManualFan(std::int64_t fanId) {
    std::lock_guard<std::mutex> guard(stateLock_);
    manualFanIds_.insert(fanId);
}

std::set<std::int64_t> SMCHelperHandler::manualFanIds() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return manualFanIds_;
}

std::optional<FanCurveData> SMCHelperHandler::activeCurveData() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    if (!activeCurveData_) return std::nullopt;
    return *activeCurveData_;
}

bool SMCHelperHandler::hasCurveTimer() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return curveTimer_ != nullptr;
}

}  // namespace tessary
