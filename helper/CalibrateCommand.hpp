#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <ostream>

#include "platform/base/Time.hpp"
#include "platform/smc/HwmonCalibration.hpp"

namespace tessary {

/// Exit statuses of `--calibrate` (a usage error is kHelperUsageStatus).
inline constexpr int kCalibrateAllCalibrated = 0;
inline constexpr int kCalibrateNotAllCalibrated = 1;

/// Sleeps like ThreadSleeper, but every pause, current and later, ends at once after
/// interrupt(): a calibration told to stop must not first wait out its settling time.
class InterruptibleSleeper final : public Sleeper {
public:
    void sleepFor(std::chrono::microseconds duration) override;
    void interrupt();

private:
    std::mutex mutex_;  // guards interrupted_
    std::condition_variable wake_;
    bool interrupted_ = false;
};

/// `com.orvane.Tessary.SMCHelper --calibrate [FAN...]`: measures the PC's PWM fans through the
/// hwmon transport's calibration and writes the table the helper drives them by.
///
/// It runs only while no helper serves and no other calibration runs (the locks of HelperLock in
/// `stateFolder`, taken without waiting, held until the object goes), and says so otherwise.
/// interrupt() may be called from any thread at any time (the thread that waits for SIGINT and
/// SIGTERM): every channel gets its saved duty and mode back at once and the run ends without
/// writing a table.
class CalibrateCommand {
public:
    /// `options.sleeper` null: an InterruptibleSleeper of the command's own.
    CalibrateCommand(smc::HwmonCalibrationOptions options, std::filesystem::path stateFolder);

    /// Prints the report on `out` and problems on `err`. kCalibrateAllCalibrated when every fan
    /// asked for was calibrated and every channel got its mode back, else kCalibrateNotAllCalibrated.
    int run(std::ostream& out, std::ostream& err);
    void interrupt();

private:
    InterruptibleSleeper ownSleeper_;
    std::filesystem::path stateFolder_;
    smc::HwmonCalibrator calibrator_;
};

}  // namespace tessary
