/*
 * Runs one fan calibration under two locks and turns its report into an exit status. run() blocks
 * in the calibrator while another thread may call interrupt(), which restores the channels and
 * cuts short the pause in progress. The two threads meet in the calibrator and in the sleeper's
 * flag, which stays set once raised, so an interrupted command object is not fit for a second run.
 */
#include "helper/CalibrateCommand.hpp"

#include <algorithm>

#include "Services/SMCHelperProtocol.hpp"
#include "helper/HelperLock.hpp"

namespace tessary {

namespace {

constexpr const char* kNotCalibrating = ": not calibrating: ";
constexpr const char* kStopTheHelper =
    "; stop it first (systemctl stop com.orvane.Tessary.SMCHelper.socket "
    "com.orvane.Tessary.SMCHelper.service)";

smc::HwmonCalibrationOptions withSleeper(smc::HwmonCalibrationOptions options, Sleeper& fallback) {
    if (options.sleeper == nullptr) options.sleeper = &fallback;
    return options;
}

}  // namespace

void InterruptibleSleeper::sleepFor(std::chrono::microseconds duration) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate makes a spurious wake-up go back to waiting, and returns without any wait when
    // the interrupt came before the sleep.
    wake_.wait_for(lock, duration, [this] { return interrupted_; });
}

void InterruptibleSleeper::interrupt() {
    {
        // Set under the mutex, so the flag cannot change between a sleeper's test of it and its
        // wait, which would lose the notification.
        std::lock_guard<std::mutex> guard(mutex_);
        interrupted_ = true;
    }
    wake_.notify_all();
}

// The calibrator may keep a pointer to ownSleeper_, so that member must stay declared before
// calibrator_: built first, destroyed last.
CalibrateCommand::CalibrateCommand(smc::HwmonCalibrationOptions options, std::filesystem::path stateFolder)
    : stateFolder_(std::move(stateFolder)), calibrator_(withSleeper(std::move(options), ownSleeper_)) {}

void CalibrateCommand::interrupt() {
    calibrator_.restoreAll();
    ownSleeper_.interrupt();
}

int CalibrateCommand::run(std::ostream& out, std::ostream& err) {
    // The calibration's own lock first, so a helper that starts meanwhile and finds its lock
    // taken knows why; then the helper's, so none serves beside the run.
    auto calibrating = HelperLock::take(stateFolder_, HelperLock::kCalibrationFile);
    if (!calibrating) {
        err << kSMCHelperServiceName << kNotCalibrating << calibrating.error().message << "\n";
        return kCalibrateNotAllCalibrated;
    }
    auto serving = HelperLock::take(stateFolder_, HelperLock::kServingFile);
    if (!serving) {
        err << kSMCHelperServiceName << kNotCalibrating << serving.error().message
            << (serving.error().kind == ErrorKind::Unavailable ? kStopTheHelper : "") << "\n";
        return kCalibrateNotAllCalibrated;
    }

    auto report = calibrator_.run();
    if (!report) {
        err << kSMCHelperServiceName << ": " << report.error().message << "\n";
        return kCalibrateNotAllCalibrated;
    }
    out << report->text();
    // all_of is true for an empty range, hence the separate test: a run that found no channel is
    // not a success.
    const bool everyFan =
        !report->channels.empty() && std::all_of(report->channels.begin(), report->channels.end(),
                                                 [](const auto& channel) { return channel.calibrated; });
    return everyFan && !report->interrupted && report->restoreFailures.empty() ? kCalibrateAllCalibrated
                                                                               : kCalibrateNotAllCalibrated;
}

}  // namespace tessary
