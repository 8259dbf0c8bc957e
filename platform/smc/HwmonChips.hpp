#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/smc/SysfsAttributes.hpp"

namespace tessary::smc {

/// One hwmon chip under <root>/class/hwmon, as the kernel's hwmon sysfs ABI describes it.
struct HwmonChip {
    std::filesystem::path folder;  ///< <root>/class/hwmon/hwmonX (its number changes between boots)
    /// The chip's device: the resolved `device` link, relative to the sysfs root
    /// ("devices/platform/nct6775.656"); stable across boots, so tables are keyed by it.
    std::string device;
    std::string name;  ///< the `name` attribute
};

/// One PWM output that has a tachometer: `pwmN` together with `fanN_input` on the same chip.
struct HwmonFanChannel {
    HwmonChip chip;
    int channel = 0;  ///< N
    std::filesystem::path pwm() const;
    std::filesystem::path enable() const;  ///< pwmN_enable
    std::filesystem::path input() const;   ///< fanN_input
    /// "nct6798 pwm2 (devices/platform/nct6775.656)", for logs and reports.
    std::string describe() const;
};

/// A temperature sensor with its label (tempN_label, tempN_input) or a thermal zone.
struct HwmonTemperature {
    std::filesystem::path input;  ///< millidegrees Celsius
    std::string label;
};

/// Every chip, ordered by device path (then folder), so the order is the same on every boot.
std::vector<HwmonChip> scanHwmonChips(const std::filesystem::path& sysfsRoot,
                                      const SysfsAttributes& attributes);

/// The PWM channels with a tachometer, chips in device order and channels in number order.
/// Those are the fans, numbered from 0 in this order.
std::vector<HwmonFanChannel> hwmonFanChannels(const std::vector<HwmonChip>& chips,
                                              const SysfsAttributes& attributes);

/// The CPU's own sensor: k10temp "Tctl", else coretemp "Package id 0", else the first thermal
/// zone (<root>/class/thermal/thermal_zoneN) whose type names the CPU package.
std::optional<HwmonTemperature> findCPUSensor(const std::filesystem::path& sysfsRoot,
                                              const std::vector<HwmonChip>& chips,
                                              const SysfsAttributes& attributes);

/// Every labelled temperature sensor of the chips, chips in device order, sensors in number order.
std::vector<HwmonTemperature> labelledTemperatures(const std::vector<HwmonChip>& chips,
                                                   const SysfsAttributes& attributes);

/// Where the fan calibration table lives: TESSARY_FAN_CALIBRATION when set, else
/// fan-calibration.json in the first folder of systemd's $STATE_DIRECTORY, else
/// /var/lib/tessary/fan-calibration.json.
inline constexpr const char* kFanCalibrationVariable = "TESSARY_FAN_CALIBRATION";
inline constexpr const char* kStateDirectoryVariable = "STATE_DIRECTORY";
inline constexpr const char* kDefaultFanCalibration = "/var/lib/tessary/fan-calibration.json";
inline constexpr const char* kFanCalibrationFileName = "fan-calibration.json";
std::filesystem::path fanCalibrationPath();

}  // namespace tessary::smc
