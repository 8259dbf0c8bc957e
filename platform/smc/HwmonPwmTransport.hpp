#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/smc/HwmonCalibration.hpp"
#include "platform/smc/HwmonChips.hpp"
#include "platform/smc/HwmonSavedModes.hpp"
#include "platform/smc/SMCTransport.hpp"
#include "platform/smc/SysfsAttributes.hpp"

namespace tessary::smc {

struct HwmonPwmSettings {
    std::filesystem::path sysfsRoot = "/sys";
    std::shared_ptr<const SysfsAttributes> attributes;  ///< null: the real files
    std::filesystem::path calibrationPath;              ///< empty: fanCalibrationPath()
    HwmonSavedModes::PathProvider savedModesFile;       ///< empty: the helper's state folder
};

/// The SMC's fan and temperature records over any Linux PC's hwmon PWM channels (the kernel's
/// hwmon sysfs ABI: pwmN duty 0..255, pwmN_enable 0 full speed / 1 manual / 2+ the chip's own
/// automatic modes, fanN_input RPM).
///
/// Fans are the PWM channels with a tachometer, chips in device-path order, then channels;
/// FNum counts them. F{n}Ac is fanN_input; F{n}Mn and F{n}Mx the calibrated lowest and highest
/// speed (0 for a fan not calibrated); F{n}Tg a speed written as the duty the calibration maps
/// it to, never below the calibrated minimum duty; F{n}md and F{n}Md are 1 while pwmN_enable is
/// 1: writing 1 saves the chip's mode durably (HwmonSavedModes) and takes the channel, writing
/// 0 restores the saved mode. A fan without calibration is read-only: its writes are refused
/// and logged with a pointer to --calibrate. "Tp01" (the first CPU key the helper tries) is the
/// CPU's own sensor (findCPUSensor); other sensors are served under their label when it has
/// four characters ("Tctl").
///
/// Chips and the table are read again on every open(). All methods may be called from any thread.
class HwmonPwmTransport final : public SMCTransport {
public:
    /// The SMC key the CPU sensor is served under.
    static constexpr const char* kCPUTemperatureKey = "Tp01";

    explicit HwmonPwmTransport(HwmonPwmSettings settings);

    /// Whether `sysfsRoot` has a PWM channel with a tachometer.
    static bool present(const std::filesystem::path& sysfsRoot);

    std::optional<ConnectionHandle> open() override;
    ReturnCode call(ConnectionHandle connection, std::uint32_t selector, const Record& input,
                    Record& output) override;
    void close(ConnectionHandle connection) override;

    /// The channels behind fans 0, 1, ... as the last open() found them (empty before one), so a
    /// reader can name the fans after their chip and channel.
    std::vector<HwmonFanChannel> fanChannels() const;

    /// Hands every channel back as a mode-0 write does: the saved mode where one is saved, full
    /// speed for a channel left manual without one; the failures, one line each.
    std::vector<std::string> handBackAll();

private:
    struct Fan {
        HwmonFanChannel channel;
        std::optional<FanCalibration> calibration;
    };
    struct Machine {
        std::vector<Fan> fans;
        std::optional<HwmonTemperature> cpu;
        std::map<std::string, std::filesystem::path, std::less<>> labels;  // key name → input
    };
    struct Key;

    std::shared_ptr<const Machine> machine() const;
    std::optional<Key> describe(const Machine& machine, std::string_view name) const;
    ReturnCode answer(const Machine& machine, const Record& input, Record& output);
    ReturnCode writeKey(const Key& key, const std::uint8_t* bytes);
    Result<std::vector<std::uint8_t>> readKey(const Key& key) const;
    void reportUncalibrated(const Fan& fan, int index);

    HwmonPwmSettings settings_;
    std::shared_ptr<const SysfsAttributes> attributes_;
    HwmonSavedModes modes_;

    mutable std::mutex mutex_;  // guards machine_, openHandles_, nextHandle_, reported_
    std::shared_ptr<const Machine> machine_;
    std::set<ConnectionHandle> openHandles_;
    ConnectionHandle nextHandle_ = 0x6A00;
    std::set<int> reported_;  // fans whose missing calibration was logged

    // A fan's mode and duty writes must not interleave with another caller's hand-back.
    std::mutex writeMutex_;
};

}  // namespace tessary::smc
