#pragma once

#include <chrono>
#include <memory>
#include <ostream>

#include "helper/SMCHelperHandler.hpp"

namespace tessary {

/// Exit statuses of `--hand-back`.
inline constexpr int kHandBackAllAutomatic = 0;
inline constexpr int kHandBackSomeNotAutomatic = 1;

/// What `--hand-back` did, for its caller: the exit status, and whether work was left running
/// in an SMC that did not answer (the process must then leave without destructors).
struct HandBackCommandOutcome {
    int status = kHandBackAllAutomatic;
    bool timedOut = false;
};

/// `com.orvane.Tessary.SMCHelper --hand-back`, run after the helper ended however it ended
/// (the service's ExecStopPost=): hands back every fan `handler`'s record names, or every fan
/// the SMC counts when the record is missing or unreadable, for at most `deadline`. Prints one
/// line per fan on `out` ("fan 0: automatic"), problems on `err`. Status 0 when every fan is
/// automatic, 1 (naming the fans) when any stayed manual, the SMC could not be opened or did
/// not answer in time, or the record names fans of a transport this process does not use.
HandBackCommandOutcome runHandBackCommand(std::shared_ptr<SMCHelperHandler> handler, std::ostream& out,
                                          std::ostream& err, std::chrono::nanoseconds deadline);

}  // namespace tessary
