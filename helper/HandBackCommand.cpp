/*
 * Hands the recorded fans back through the handler, within a deadline, and reports the result per
 * fan. The handler's answer passes through two layers of optional, one for the deadline and one
 * for opening the SMC, and either one empty ends the command early with status 1. Otherwise the
 * fans are listed on the output stream, and the problems that decide the status go to the error
 * stream.
 */
#include "helper/HandBackCommand.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "helper/HelperShutdown.hpp"

namespace tessary {

namespace {

constexpr const char* kHandBackPrefix = "com.orvane.Tessary.SMCHelper: ";
constexpr const char* kHandBackNothing = "no fan to hand back";
constexpr const char* kHandBackAutomatic = ": automatic";
constexpr const char* kHandBackStillManual = ": still manual (mode key write rejected)";

}  // namespace

HandBackCommandOutcome runHandBackCommand(std::shared_ptr<SMCHelperHandler> handler, std::ostream& out,
                                          std::ostream& err, std::chrono::nanoseconds deadline) {
    HandBackCommandOutcome outcome;
    // The closure takes over this function's shared pointer, so work still running after the
    // deadline does not depend on a local that is gone.
    auto result = runHandBackWithDeadline(
        [handler = std::move(handler)] { return handler->handBackRecordedFans(); }, deadline);
    if (!result) {
        err << kHandBackPrefix << "the SMC did not answer within "
            << std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count()
            << " ms; the recorded fans may still be under manual control\n";
        // Only this path sets timedOut, which tells the caller that work may still be running.
        return {kHandBackSomeNotAutomatic, true};
    }
    if (!*result) {
        err << kHandBackPrefix << kReplyCannotOpenSMC << "; the recorded fans stay recorded\n";
        return {kHandBackSomeNotAutomatic, false};
    }
    const RecordedHandBack& done = **result;
    // Informational: an unreadable record does not by itself change the status.
    if (done.unreadableRecord)
        err << kHandBackPrefix << "no readable record of manual fans (" << *done.unreadableRecord
            << "); handing back every fan the SMC counts\n";
    // One line per fan, in index order.
    std::vector<std::pair<std::int64_t, bool>> fans;
    // Pairs sort by fan number first. Handed back {2, 0} and still manual {1} print as fan 0
    // automatic, fan 1 still manual, fan 2 automatic.
    for (std::int64_t fan : done.fans.handedBack) fans.emplace_back(fan, true);
    for (std::int64_t fan : done.fans.stillManual) fans.emplace_back(fan, false);
    std::sort(fans.begin(), fans.end());
    for (const auto& [fan, automatic] : fans)
        out << "fan " << fan << (automatic ? kHandBackAutomatic : kHandBackStillManual) << "\n";
    for (const auto& entry : done.otherTransports) {
        out << "fan " << entry.fan << ": recorded under the " << entry.transport
            << " transport, which is not configured; left in the record\n";
    }
    if (fans.empty() && done.otherTransports.empty()) out << kHandBackNothing << "\n";
    if (!done.fans.stillManual.empty()) {
        err << kHandBackPrefix << cannotReturnToAutomaticText(done.fans.stillManual) << "\n";
        outcome.status = kHandBackSomeNotAutomatic;
    }
    // Checked apart from the manual fans, so both messages can appear in one run. With neither,
    // the status keeps its default of 0, also when there was no fan at all.
    if (!done.otherTransports.empty()) {
        std::vector<std::int64_t> unreached;
        for (const auto& entry : done.otherTransports) unreached.push_back(entry.fan);
        err << kHandBackPrefix << fanListText(unreached)
            << " recorded under another transport could not be reached\n";
        outcome.status = kHandBackSomeNotAutomatic;
    }
    return outcome;
}

}  // namespace tessary
