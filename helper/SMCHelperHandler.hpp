#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "Services/Collectors/SMCConnection.hpp"
#include "Services/SMCHelperProtocol.hpp"
#include "helper/FanCurve.hpp"
#include "helper/ManualFanRecord.hpp"
#include "platform/base/Time.hpp"
#include "platform/dispatch/RepeatingTimer.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/dispatch/TimerScheduler.hpp"
#include "platform/log/Logger.hpp"
#include "platform/smc/SMCTransport.hpp"

namespace tessary {

/// Logging handle of the fan handler.
inline constexpr const char* kHelperLogSubsystem = "com.orvane.Tessary.SMCHelper";
inline constexpr const char* kHelperLogCategory = "Handler";

/// Label of the serial queue the curve ticks run on.
inline constexpr const char* kCurveQueueLabel = "com.orvane.Tessary.SMCHelper.curve";
/// Time between two curve ticks.
inline constexpr std::chrono::nanoseconds kCurveInterval = std::chrono::milliseconds(5000);
/// Above this CPU temperature (°C) a curve tick sends every fan to its maximum instead.
inline constexpr double kThermalWatchdogThreshold = 95.0;

/// Fan indices tried by the loops over all fans: 0 up to, not including, this.
inline constexpr std::int64_t kMaxFanCount = 10;
/// The SMC key holding the number of fans the machine has.
inline constexpr const char* kFanCountKey = "FNum";
/// Curve ticks in a row without a plausible CPU temperature after which every fan goes to its
/// maximum, as if the CPU were hot: a lost sensor must not leave the fans at a low speed.
inline constexpr int kTicksWithoutTemperatureBeforeMax = 3;
/// Attempts of every SMC write that controls a fan, and the pause after each failed one.
inline constexpr int kFanWriteAttempts = 10;
inline constexpr std::chrono::microseconds kFanWriteRetryPause{50000};

// The pauses of the longest operation (a stop waiting for a tick whose every write failed until
// its last attempt, then handing every fan back), which clients' time limits must cover.
static_assert(kMaxFanCount * (2 * kFanWriteAttempts) * kFanWriteRetryPause +
                      kMaxFanCount * kFanWriteAttempts * kFanWriteRetryPause <
                  kHelperLongestOperation,
              "kHelperLongestOperation must cover the helper's longest operation");

/// Reply texts.
inline constexpr const char* kReplyCannotOpenSMC = "Cannot open SMC connection";
inline constexpr const char* kReplyInvalidCurveJSON = "Invalid curve JSON";

/// The 29 CPU temperature keys, in the order they are tried.
inline constexpr const char* kCPUTemperatureKeys[] = {
    "Tp01", "Tp05", "Tp09", "Tp0D", "Tp0H", "Tp0L", "Tp0P", "Tp0T", "Tp0X", "Tp0b",
    "Tp0f", "Tp0j", "Tp0n", "Tp0r", "Tp0v", "Tp0z", "Tp1h", "Tp1l", "Tp1p", "Tp1t",
    "Tp1x", "Tcal", "TCAD", "TCAC", "TC0P", "TC0D", "TC0E", "TC0F", "TC0H"};

/// "Cannot return fan 3 to automatic mode (mode key write rejected)", or "fans 0, 1" for several.
std::string cannotReturnToAutomaticText(const std::vector<std::int64_t>& fans);
/// Why a fan was not put under manual control when it could not be recorded first.
std::string cannotRecordFanText(std::int64_t fanId, const std::string& why);

static_assert(ManualFanRecord::kFanLimit == kMaxFanCount, "a record names the fans the loops reach");

/// What handing fans back to automatic control did, fans in ascending order.
struct HandBackResult {
    std::vector<std::int64_t> handedBack;
    /// Fans whose mode write failed after every attempt; they stay in manualFanIds.
    std::vector<std::int64_t> stillManual;
};

/// What handing back the fans a record names did.
struct RecordedHandBack {
    HandBackResult fans;
    /// Why the record could not be used, when it could not: every fan the SMC counts was
    /// handed back instead.
    std::optional<std::string> unreadableRecord;
    /// Entries of another transport, which this process cannot reach; left in the record.
    std::vector<RecordedFan> otherTransports;
};

/// Result of applyManualFanRPM: success, or failure with the text for the caller.
struct ManualWriteResult {
    bool success = false;
    std::string message;

    static ManualWriteResult ok() { return {true, {}}; }
    static ManualWriteResult failure(std::string text) { return {false, std::move(text)}; }
};

/// The helper's one stateful object: fan operations over the SMC, the fans under manual
/// control, the active fan curve with its timer, and the thermal watchdog.
///
/// Construction: always through create(), because curve ticks hold the handler weakly:
///
///     auto handler = SMCHelperHandler::create(transport);                    // real time
///     auto handler = SMCHelperHandler::create(transport, sleeper, scheduler); // tests
///     auto handler = SMCHelperHandler::create(transport, sleeper, nullptr, record); // the daemon
///
/// `transport` reaches the SMC (null behaves as a machine without the service); `sleeper`
/// takes the 50 ms pauses between write attempts; `scheduler` drives the curve timer and is
/// its clock (a ThreadTimerScheduler of the handler's own when null); `record`, when given, is
/// where every fan is recorded before it is put under manual control (a fan that cannot be
/// recorded is not taken) and forgotten once handed back. The sleeper must outlive the handler.
///
/// Threading: every operation may be called from any thread, several at once. Curve ticks run
/// on curveQueue(). `stateLock_` guards the fan set, the curve and the timer and is never held
/// during an SMC call, a sleep or a wait. Stopping a curve (stopCurve, resetAllFans, a
/// replacing applyCurve) waits for a tick that is running to finish before the fans are handed
/// back, so a success reply means no tick writes the fans afterwards.
///
/// Handing back is truthful and follows one routine on every path: a fan whose refused mode
/// write leaves its mode key reading automatic counts as handed back, a fan the SMC counts
/// without a mode key has nothing to hand back, and resetFan, resetAllFans and stopCurve reply
/// false, naming the fans, when a mode write failed after every attempt; such fans stay in
/// manualFanIds (and the record) so the next reset tries them again. resetAllFans hands back
/// every fan the SMC reports (FNum) as well as the remembered ones; the helper's own ends
/// hand back only what it holds (manualFanIds and the record), so a fan another program drives
/// is left alone.
class SMCHelperHandler final : public SMCHelperProtocol,
                               public std::enable_shared_from_this<SMCHelperHandler> {
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    static std::shared_ptr<SMCHelperHandler> create(
        std::shared_ptr<smc::SMCTransport> transport, Sleeper& sleeper = ThreadSleeper::instance(),
        std::shared_ptr<dispatch::TimerScheduler> scheduler = nullptr,
        std::shared_ptr<ManualFanRecord> record = nullptr);

    /// Use create(); public only so make_shared can reach it.
    SMCHelperHandler(Passkey, std::shared_ptr<smc::SMCTransport> transport, Sleeper& sleeper,
                     std::shared_ptr<dispatch::TimerScheduler> scheduler,
                     std::shared_ptr<ManualFanRecord> record);
    /// Stops the curve timer; fans are left as they are. No tick can be running on another
    /// thread at this point, since a running tick holds the handler.
    ~SMCHelperHandler() override;
    SMCHelperHandler(const SMCHelperHandler&) = delete;
    SMCHelperHandler& operator=(const SMCHelperHandler&) = delete;

    // SMCHelperProtocol: each replies exactly once before returning.
    void setFanSpeed(std::int64_t fanId, std::int64_t rpm, std::int64_t minRPM, std::int64_t maxRPM,
                     HelperReply reply) override;
    void resetFan(std::int64_t fanId, HelperReply reply) override;
    void resetAllFans(HelperReply reply) override;
    void applyCurve(std::vector<std::uint8_t> curveJSON, HelperReply reply) override;
    void stopCurve(HelperReply reply) override;
    void getVersion(VersionReply reply) override;

    // Inner operations over an open connection.

    /// "F<n>md" or "F<n>Md"; which one is probed once per handler, at first use.
    std::string fanModeKey(smc::ConnectionHandle connection, std::int64_t fanIndex);
    /// Writes the mode byte with up to 10 attempts.
    bool setFanMode(smc::ConnectionHandle connection, std::int64_t fanId, bool manual);
    /// Manual mode, then the target speed in the key's own encoding, each with up to 10 attempts.
    ManualWriteResult applyManualFanRPM(smc::ConnectionHandle connection, std::int64_t fanId,
                                        std::int64_t rpm);
    /// After the writes that took `fanId`: the fan is in the record again, or handed back.
    ManualWriteResult keepRecorded(smc::ConnectionHandle connection, std::int64_t fanId);
    /// Every fan from 0 up to the first gap to its maximum.
    void forceAllFansMax(smc::ConnectionHandle connection);
    /// Every fan from 0 up to the first gap to `percent` of its range, held within its bounds;
    /// a percent that is not a number drives the fan at its maximum.
    void applyPercentToAllFans(smc::ConnectionHandle connection, double percent);
    /// The first plausible (0.5 < t < 150 °C) of the 29 CPU temperature keys.
    std::optional<double> readCPUTemperature(smc::ConnectionHandle connection);

    /// Cancels the timer and forgets the curve in one step, then waits for a running tick
    /// (unless called from it).
    void stopCurveInternal();
    /// Stops the curve, then hands back every fan the SMC reports and every remembered one.
    /// Nothing when the SMC cannot be opened (the curve is stopped all the same). Used by
    /// resetAllFans.
    std::optional<HandBackResult> stopCurveAndHandBackAllFans();
    /// The helper's last act: stops the curve, then hands back the fans this process holds
    /// (manualFanIds and the record's fans of this transport, as the file says now), and every
    /// fan the SMC counts only when there is no record or it cannot be read. Nothing when the
    /// SMC cannot be opened.
    std::optional<RecordedHandBack> stopCurveAndHandBackHeldFans();
    /// Hands back the fans the record names (left manual by a helper that ended without handing
    /// them back), or every fan the SMC counts when there is no record or it cannot be read; an
    /// unreadable record is then replaced. Fans that stay manual stay recorded and join
    /// manualFanIds. Run before serving, and by `--hand-back`. Nothing when the SMC cannot be
    /// opened (the record is kept).
    std::optional<RecordedHandBack> handBackRecordedFans();
    /// The number of fans the SMC reports (FNum, at most kMaxFanCount); nothing when unreadable.
    std::optional<std::int64_t> readFanCount(smc::ConnectionHandle connection);
    /// One curve evaluation; run by the timer on curveQueue().
    void curveTimerFired();

    // Observers, for the service front and tests.
    /// The handler's SMC handle, opening the service on first use.
    std::optional<smc::ConnectionHandle> getConnection() { return smc_.getConnection(); }
    std::set<std::int64_t> manualFanIds() const;
    std::optional<FanCurveData> activeCurveData() const;
    bool hasCurveTimer() const;
    dispatch::SerialQueue& curveQueue() { return *curveQueue_; }

private:
    enum class ModeKeyCase : int { Unknown = 0, Lowercase = 1, Uppercase = 2 };

    /// Hands `remembered` (fans in manualFanIds) and `reported` (fans the SMC has, handed back
    /// only when their mode key exists) back to automatic control. Fans handed back leave
    /// manualFanIds; the others stay.
    HandBackResult handBackFans(smc::ConnectionHandle connection, const std::set<std::int64_t>& remembered,
                                const std::set<std::int64_t>& reported);
    std::set<std::int64_t> rememberedFans() const;
    bool modeKeyExists(smc::ConnectionHandle connection, std::int64_t fanId);
    /// True when the fan's mode key reads automatic; false when it reads manual or cannot be read.
    bool fanReadsAutomatic(smc::ConnectionHandle connection, std::int64_t fanId);
    void insertManualFan(std::int64_t fanId);
    std::optional<std::int64_t> readFanSpeedKey(smc::ConnectionHandle connection, std::int64_t fanIndex,
                                                const char* suffix);

    /// The fans held by this process or named by the record (`fromRecord`), or every counted
    /// fan besides when the record cannot be read, handed back.
    RecordedHandBack handBackHeldFans(smc::ConnectionHandle connection,
                                      Result<std::vector<RecordedFan>> fromRecord);

    SMCConnection smc_;
    Sleeper& sleeper_;
    std::shared_ptr<dispatch::TimerScheduler> scheduler_;
    std::shared_ptr<ManualFanRecord> record_;  // null: nothing is recorded
    log::Logger helperLog_;

    // guards manualFanIds_, activeCurveData_, curveTimer_ and ticksWithoutTemperature_
    mutable std::mutex stateLock_;
    std::set<std::int64_t> manualFanIds_;
    std::shared_ptr<const FanCurveData> activeCurveData_;
    std::shared_ptr<dispatch::RepeatingTimer> curveTimer_;
    // Ticks of the active curve in a row that found no plausible temperature (held at the limit).
    int ticksWithoutTemperature_ = 0;

    // Declared after the scheduler so it goes first: its destructor waits for queued ticks.
    std::unique_ptr<dispatch::SerialQueue> curveQueue_;
    const double thermalWatchdogThreshold_ = kThermalWatchdogThreshold;
    // Written once by the first probe; concurrent first probes reach the same answer and only
    // the one that stores it logs.
    std::atomic<ModeKeyCase> fanModeKeyUsesLowercase_{ModeKeyCase::Unknown};
};

}  // namespace tessary
