#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "helper/SMCHelperHandler.hpp"

namespace tessary {

/// How long the helper gives itself, once told to stop, to stop serving and to hand the fans
/// back. A hung SMC must not hold the exit for longer than this.
inline constexpr std::chrono::milliseconds kExitListenerDeadline{1000};
inline constexpr std::chrono::milliseconds kExitHandBackDeadline{4000};

/// Runs `work` on a thread of its own and waits for it at most `deadline`. True when it
/// finished in time. Otherwise the thread is left running (it ends with the process), so `work`
/// must own, or share ownership of, everything it touches. When no thread can be started the
/// work runs on the caller's thread instead.
bool runWithDeadline(std::function<void()> work, std::chrono::nanoseconds deadline);

/// What became of the fans when the helper left.
enum class ExitHandBack {
    AllAutomatic,      ///< every fan under manual control went back to automatic control
    SomeStayedManual,  ///< mode writes failed for some fans after every attempt
    SMCUnavailable,    ///< the SMC could not be opened; the fans are as they were
    TimedOut,          ///< the SMC did not answer in time; the fans may still be manual
};

/// The helper's last act: stops the curve and hands every fan back to automatic control (every
/// fan the SMC counts and every one the handler remembers), on a thread of its own and for at
/// most `deadline`, then logs what it did. A helper that leaves its fans pinned at a low speed
/// leaves the machine without fan control at all.
ExitHandBack handBackFansForExit(std::shared_ptr<SMCHelperHandler> handler,
                                 std::chrono::nanoseconds deadline);

}  // namespace tessary
