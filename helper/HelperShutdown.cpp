/*
 * Puts fans back under automatic control at either end of the helper's life, with a bound on how
 * long that may block. Both entry points wrap a handler call in a closure and give it to one
 * template, which differs between them only in its log lines. The template runs the closure
 * through runHandBackWithDeadline, which carries a value out of the thread that runWithDeadline
 * starts, and turns that value into log lines and an ExitHandBack. What the thread shares with its
 * caller sits in shared_ptr blocks, because the thread can outlive the call.
 */
#include "helper/HelperShutdown.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/log/Logger.hpp"

namespace tessary {

namespace {

constexpr const char* kExitLogCategory = "Front";
constexpr const char* kLogHandedBack = "Exiting: %{public}s handed back to automatic control";
constexpr const char* kLogNoManualFan = "Exiting: no fan was under manual control";
constexpr const char* kLogStayedManual = "Exiting: %{public}s";
constexpr const char* kLogSMCUnavailable = "Exiting: cannot open SMC connection; fans left as they are";
// The format takes a long long, so the deadline is cast to that before logging; a deadline of 4 s
// prints as 4000.
constexpr const char* kLogTimedOut =
    "Exiting: handing the fans back did not finish within %{public}lld ms; exiting anyway";
constexpr const char* kLogExitUnreadableRecord =
    "Exiting: the record of manual fans cannot be read (%{public}s); handing back every fan the SMC counts";
constexpr const char* kLogExitOtherTransport =
    "Exiting: fan %{public}ld was recorded under the %{public}s transport, which this helper does not use; "
    "left in the record";
constexpr const char* kLogStartHandedBack =
    "Starting: %{public}s left manual by an earlier helper handed back to automatic control";
constexpr const char* kLogStartNothingHeld = "Starting: no fan was left under manual control";
constexpr const char* kLogStartStayedManual = "Starting: %{public}s";
constexpr const char* kLogStartSMCUnavailable =
    "Starting: cannot open SMC connection; the fans an earlier helper left manual stay recorded";
constexpr const char* kLogStartTimedOut =
    "Starting: handing back the fans an earlier helper left manual did not finish within %{public}lld ms";
constexpr const char* kLogStartUnreadableRecord =
    "Starting: the record of manual fans cannot be read (%{public}s); handing back every fan the SMC counts";
constexpr const char* kLogStartOtherTransport =
    "Starting: fan %{public}ld was recorded under the %{public}s transport, which this helper does not use; "
    "left in the record";

}  // namespace

// Comparing with the prefix length puts a comma before every number but the first, so {0, 1} gives
// "fans 0, 1". An empty list gives the bare prefix "fans ", so callers check for that first.
std::string fanListText(const std::vector<std::int64_t>& fans) {
    std::string list = fans.size() == 1 ? "fan " : "fans ";
    const std::size_t prefix = list.size();
    for (std::int64_t fan : fans) {
        if (list.size() > prefix) list += ", ";
        list += std::to_string(fan);
    }
    return list;
}

bool runWithDeadline(std::function<void()> work, std::chrono::nanoseconds deadline) {
    struct Completion {
        std::mutex mutex;  // guards done
        std::condition_variable changed;
        bool done = false;
    };
    // Shared with the thread, which may still lock the mutex and set done after a timed-out call
    // has returned and its stack frame is gone.
    auto completion = std::make_shared<Completion>();
    // Shared, so the work is still at hand here when no thread can be started for it.
    auto task = std::make_shared<std::function<void()>>(std::move(work));
    std::thread worker;
    try {
        // An exception that escapes the work on this thread ends the process through
        // std::terminate, so the work has to deal with its own failures.
        worker = std::thread([completion, task] {
            (*task)();
            // Setting done under the mutex keeps the waiter from missing the wake-up between
            // testing done and going to sleep.
            std::lock_guard<std::mutex> guard(completion->mutex);
            completion->done = true;
            completion->changed.notify_all();
        });
    } catch (const std::system_error&) {
        // Out of threads: doing the work without a bound beats not doing it.
        (*task)();
        // The deadline played no part here, but the work has run to its end, which is what true
        // tells the caller.
        return true;
    }
    bool finished = false;
    {
        std::unique_lock<std::mutex> lock(completion->mutex);
        // The predicate covers spurious wake-ups and work that was done before the wait began. Its
        // last value is what wait_for returns, so work that completes just as the time runs out
        // still counts as finished.
        finished = completion->changed.wait_for(lock, deadline, [&] { return completion->done; });
    }
    if (finished) {
        // The thread sets done as its last step, so this join waits only for it to unwind.
        worker.join();
    } else {
        // Destroying a std::thread that is still joinable calls std::terminate, so the late thread
        // must be let go first.
        worker.detach();
    }
    return finished;
}

// The outer optional is empty when time ran out; the inner one is empty when the work finished but
// had nothing to give, which handBackAndLog reports as SMCUnavailable.
std::optional<std::optional<RecordedHandBack>> runHandBackWithDeadline(
    std::function<std::optional<RecordedHandBack>()> handBack, std::chrono::nanoseconds deadline) {
    struct Outcome {
        std::mutex mutex;  // guards result
        std::optional<std::optional<RecordedHandBack>> result;
    };
    auto outcome = std::make_shared<Outcome>();
    const bool finished = runWithDeadline(
        [handBack = std::move(handBack), outcome] {
            // The slow call runs before the lock is taken, so the mutex is held just for the move.
            // A result that comes too late lands in the Outcome the closure keeps alive and is
            // dropped with it.
            auto result = handBack();
            std::lock_guard<std::mutex> guard(outcome->mutex);
            outcome->result = std::move(result);
        },
        deadline);
    // After a time-out the thread may be about to write the result, so it is not looked at, even
    // if it arrives a moment later.
    if (!finished) return std::nullopt;
    std::lock_guard<std::mutex> guard(outcome->mutex);
    return outcome->result;
}

namespace {

// The log lines of one end of the helper; log formats must be constants, hence types.
struct ExitLines {
    static constexpr const char* kHandedBack = kLogHandedBack;
    static constexpr const char* kNothingHeld = kLogNoManualFan;
    static constexpr const char* kStayedManual = kLogStayedManual;
    static constexpr const char* kSMCUnavailable = kLogSMCUnavailable;
    static constexpr const char* kTimedOut = kLogTimedOut;
    static constexpr const char* kUnreadableRecord = kLogExitUnreadableRecord;
    static constexpr const char* kOtherTransport = kLogExitOtherTransport;
};
// Needs the same member names as ExitLines, and formats that take the same arguments, since one
// template uses both.
struct StartLines {
    static constexpr const char* kHandedBack = kLogStartHandedBack;
    static constexpr const char* kNothingHeld = kLogStartNothingHeld;
    static constexpr const char* kStayedManual = kLogStartStayedManual;
    static constexpr const char* kSMCUnavailable = kLogStartSMCUnavailable;
    static constexpr const char* kTimedOut = kLogStartTimedOut;
    static constexpr const char* kUnreadableRecord = kLogStartUnreadableRecord;
    static constexpr const char* kOtherTransport = kLogStartOtherTransport;
};

// The first two failures return early because there is no per-fan outcome to report. After them
// several lines may be logged for one hand-back, and the return value depends on stillManual
// alone.
template <typename Lines>
ExitHandBack handBackAndLog(std::function<std::optional<RecordedHandBack>()> work,
                            std::chrono::nanoseconds deadline) {
    log::Logger log(kSMCHelperServiceName, kExitLogCategory);
    auto result = runHandBackWithDeadline(std::move(work), deadline);
    if (!result) {
        log.error(
            Lines::kTimedOut,
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count()));
        return ExitHandBack::TimedOut;
    }
    if (!*result) {
        log.error(Lines::kSMCUnavailable);
        return ExitHandBack::SMCUnavailable;
    }
    const RecordedHandBack& outcome = **result;
    // An unreadable record does not change the return value: the hand-back went ahead over all the
    // fans the SMC counts.
    if (outcome.unreadableRecord) log.error(Lines::kUnreadableRecord, outcome.unreadableRecord->c_str());
    // These fans are reported but do not count as still manual, so AllAutomatic can be returned
    // while the record still names them.
    for (const auto& entry : outcome.otherTransports)
        log.error(Lines::kOtherTransport, static_cast<long>(entry.fan), entry.transport.c_str());
    const HandBackResult& fans = outcome.fans;
    if (!fans.handedBack.empty()) log.info(Lines::kHandedBack, fanListText(fans.handedBack).c_str());
    // Comes after the handed-back line so that a mixed outcome logs both: with fan 0 returned and
    // fan 1 stuck, both are named and the result is SomeStayedManual.
    if (!fans.stillManual.empty()) {
        log.error(Lines::kStayedManual, cannotReturnToAutomaticText(fans.stillManual).c_str());
        return ExitHandBack::SomeStayedManual;
    }
    // Reached with no stuck fans, so an empty list here means there was nothing to hand back; that
    // too is AllAutomatic.
    if (fans.handedBack.empty()) log.info(Lines::kNothingHeld);
    return ExitHandBack::AllAutomatic;
}

}  // namespace

// The closure owns a share of the handler, so a thread left behind after the deadline still has a
// live object to work on.
ExitHandBack handBackFansForExit(std::shared_ptr<SMCHelperHandler> handler,
                                 std::chrono::nanoseconds deadline) {
    return handBackAndLog<ExitLines>(
        [handler = std::move(handler)] { return handler->stopCurveAndHandBackHeldFans(); }, deadline);
}

// Same path as at exit, but it asks the handler for the recorded fans only and has no curve to
// stop.
ExitHandBack handBackOrphanedFans(std::shared_ptr<SMCHelperHandler> handler,
                                  std::chrono::nanoseconds deadline) {
    return handBackAndLog<StartLines>(
        [handler = std::move(handler)] { return handler->handBackRecordedFans(); }, deadline);
}

}  // namespace tessary
