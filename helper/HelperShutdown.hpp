#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/SMCHelperHandler.hpp"

namespace tessary {

/// How long the helper gives itself, once told to stop, to stop serving and to hand the fans
/// back. A hung SMC must not hold the exit for longer than this.
inline constexpr std::chrono::milliseconds kExitListenerDeadline{1000};
inline constexpr std::chrono::milliseconds kExitHandBackDeadline{4000};
/// How long a starting helper, and `--hand-back`, give the hand-back of the recorded fans.
inline constexpr std::chrono::milliseconds kRecordedHandBackDeadline{4000};

/// Runs `work` on a thread of its own and waits for it at most `deadline`. True when it
/// finished in time. Otherwise the thread is left running (it ends with the process), so `work`
/// must own, or share ownership of, everything it touches. When no thread can be started the
/// work runs on the caller's thread instead.
bool runWithDeadline(std::function<void()> work, std::chrono::nanoseconds deadline);

/// What became of the fans when the helper left (or, at start, of those an earlier one left).
enum class ExitHandBack {
    AllAutomatic,      ///< every fan under manual control went back to automatic control
    SomeStayedManual,  ///< mode writes failed for some fans after every attempt
    SMCUnavailable,    ///< the SMC could not be opened; the fans are as they were
    TimedOut,          ///< the SMC did not answer in time; the fans may still be manual
};

/// The helper's last act: stops the curve and hands back to automatic control every fan it
/// holds (those the handler remembers and those its record names; every fan the SMC counts
/// only when the record cannot be read), on a thread of its own and for at most `deadline`,
/// then logs what it did. A helper that leaves its fans pinned at a low speed leaves the
/// machine without fan control at all; one that takes back a fan another program drives
/// breaks that program.
ExitHandBack handBackFansForExit(std::shared_ptr<SMCHelperHandler> handler,
                                 std::chrono::nanoseconds deadline);

/// The helper's first act, before it serves: hands back the fans its record names, left under
/// manual control by a helper that ended without handing them back (killed, crashed, stopped by
/// the watchdog), or every fan the SMC counts when the record cannot be read; for at most
/// `deadline`, then logs what it did. A fan another program drives is left alone.
ExitHandBack handBackOrphanedFans(std::shared_ptr<SMCHelperHandler> handler,
                                  std::chrono::nanoseconds deadline);

/// Runs `handBack` (which may block in the SMC) on a thread of its own for at most `deadline`.
/// Nothing when it did not finish; otherwise what it gave.
std::optional<std::optional<RecordedHandBack>> runHandBackWithDeadline(
    std::function<std::optional<RecordedHandBack>()> handBack, std::chrono::nanoseconds deadline);

/// "fan 0" or "fans 0, 1".
std::string fanListText(const std::vector<std::int64_t>& fans);

}  // namespace tessary
