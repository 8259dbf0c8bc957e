#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Result.hpp"
#include "platform/base/Time.hpp"
#include "platform/smc/HwmonChips.hpp"
#include "platform/smc/HwmonSavedModes.hpp"
#include "platform/smc/SysfsAttributes.hpp"

namespace tessary::smc {

/// One measured point: at this duty (0..255) the fan settled at this speed.
struct FanCalibrationPoint {
    int duty = 0;
    std::int64_t rpm = 0;
};

/// What calibration learnt of one PWM channel: the lowest duty it may be driven at (the lowest
/// that kept the fan turning, plus a margin) and the speeds from there to full duty.
struct FanCalibration {
    std::string device;  ///< the chip's device path (HwmonChip::device)
    std::string chip;    ///< the chip's name, for people reading the file
    int channel = 0;
    int minDuty = 0;
    /// Duty ascending, from minDuty to 255; speeds never fall as the duty rises.
    std::vector<FanCalibrationPoint> points;

    std::int64_t minRPM() const;
    std::int64_t maxRPM() const;
    /// The lowest duty that gives at least `rpm` (interpolated between the points), never
    /// below minDuty nor above 255.
    int dutyFor(std::int64_t rpm) const;
    /// The speed the points give for `duty`.
    std::int64_t rpmAt(int duty) const;
};

/// The calibration file: one entry per channel.
struct FanCalibrationTable {
    std::vector<FanCalibration> fans;
    const FanCalibration* find(const std::string& device, int channel) const;
};

/// Reads the table; a missing file is an empty table. An entry that breaks the rules above
/// (duty out of range, no points, speeds falling) makes the whole file an error.
Result<FanCalibrationTable> loadFanCalibration(const std::filesystem::path& path);
/// Writes the table atomically (writeFileAtomically), creating its folder when absent.
Status saveFanCalibration(const std::filesystem::path& path, const FanCalibrationTable& table);

struct HwmonCalibrationOptions {
    std::filesystem::path sysfsRoot = "/sys";
    std::shared_ptr<const SysfsAttributes> attributes;  ///< null: the real files
    std::filesystem::path tablePath;                    ///< empty: fanCalibrationPath()
    HwmonSavedModes::PathProvider savedModesFile;       ///< empty: the helper's state folder
    Sleeper* sleeper = nullptr;                         ///< null: really sleeps
    /// How long a fan is given to settle at each duty before its speed is read.
    std::chrono::microseconds settle = std::chrono::seconds(4);
    /// Fans to calibrate, numbered as the hwmon transport numbers them; empty: every fan.
    std::vector<int> fans;
};

/// The outcome for one channel.
struct HwmonChannelCalibration {
    int fan = 0;  ///< the fan index the transport gives the channel
    HwmonFanChannel channel;
    bool calibrated = false;
    std::string message;  ///< what was found, or why the channel was left uncalibrated
    std::optional<FanCalibration> calibration;
};

struct HwmonCalibrationReport {
    std::vector<HwmonChannelCalibration> channels;
    std::filesystem::path table;               ///< where the table was written
    std::vector<std::string> ignoredEntries;   ///< saved entries whose chip or channel is gone
    std::vector<std::string> restoreFailures;  ///< channels that could not get their mode back
    bool interrupted = false;                  ///< restoreAll() stopped the run; no table written

    /// One line per channel and per problem, for the person who ran the calibration.
    std::string text() const;
};

/// Measures each PWM channel that has a tachometer: saves pwmN_enable (durably, as the
/// transport does) and pwmN, takes manual control, steps the duty down from 255 letting the
/// fan settle at each step, finds the lowest duty that keeps it turning, adds a margin, then
/// restores the saved values, also when anything fails. Channels whose speed does not follow
/// their duty are reported and left out of the table. The table is merged into the existing
/// one (entries of other channels kept, entries of chips that are gone dropped with a note).
///
/// run() once per object. restoreAll() may be called from another thread at any time (the
/// thread that waits for SIGINT and SIGTERM): it stops the run before its next write and hands
/// the channel being measured back.
class HwmonCalibrator {
public:
    explicit HwmonCalibrator(HwmonCalibrationOptions options);

    Result<HwmonCalibrationReport> run();
    void restoreAll();

private:
    struct Measured {
        std::optional<FanCalibration> calibration;
        std::string message;
    };
    Measured measure(const HwmonFanChannel& channel);
    // Writes under the lock unless stopped; false when stopped or the write failed.
    bool write(const std::filesystem::path& attribute, int value, std::string& failure);
    void settle();
    std::optional<std::int64_t> speed(const HwmonFanChannel& channel);
    std::string restoreLocked();

    HwmonCalibrationOptions options_;
    std::shared_ptr<const SysfsAttributes> attributes_;
    HwmonSavedModes modes_;
    Sleeper& sleeper_;

    std::mutex mutex_;  // guards stopped_, current_, savedDuty_, restoreFailures_, every chip write
    bool stopped_ = false;
    std::optional<HwmonFanChannel> current_;  // the channel under manual control now
    std::int64_t savedDuty_ = 0;
    std::vector<std::string> restoreFailures_;
};

/// Runs one calibration (the helper's --calibrate).
Result<HwmonCalibrationReport> calibrateHwmonFans(HwmonCalibrationOptions options);

}  // namespace tessary::smc
