/*
 * Finds fans and temperature sensors by listing sysfs folders and matching file names, and picks
 * the path of the fan calibration table from the environment. scanHwmonChips() comes first: its
 * sorted chip list feeds hwmonFanChannels(), labelledTemperatures() and findCPUSensor(), whose
 * results follow its order. Nothing is remembered between calls, so a later call sees the files as
 * they are then. A folder that cannot be opened counts as an empty one, not as an error.
 */
#include "platform/smc/HwmonChips.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace tessary::smc {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHwmonFolder = "class/hwmon";
constexpr std::string_view kThermalFolder = "class/thermal";
constexpr std::string_view kThermalZonePrefix = "thermal_zone";
constexpr std::string_view kDeviceLink = "device";
constexpr std::string_view kPwmPrefix = "pwm";
constexpr std::string_view kHwmonTemperaturePrefix = "temp";
constexpr std::string_view kLabelSuffix = "_label";
// Most channels of one kind a chip is believed to have (nct6798 has seven PWM outputs).
constexpr long kMostChannels = 64;

// The chips whose own sensor is the CPU's, with the label of that sensor, in order of trust.
struct CPUSensorName {
    std::string_view chip;
    std::string_view label;
};
// findCPUSensor() walks this list in its outer loop, so a k10temp chip wins over a coretemp chip
// wherever the two stand in the chip list.
constexpr CPUSensorName kCPUSensors[] = {{"k10temp", "Tctl"}, {"coretemp", "Package id 0"}};
// Thermal zone types that are the CPU package.
constexpr std::string_view kCPUZoneTypes[] = {"x86_pkg_temp", "cpu-thermal", "cpu_thermal", "cpu0-thermal"};

// The number in "<prefix>N<suffix>", or nothing when the name is not of that form.
std::optional<long> attributeNumber(std::string_view name, std::string_view prefix, std::string_view suffix) {
    // The length test demands at least one character between prefix and suffix. It also keeps the
    // subtraction below from wrapping when the two would overlap in a short name.
    if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() <= prefix.size() + suffix.size())
        return std::nullopt;
    const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // With prefix "pwm" and no suffix, "pwm12" leaves "12" and passes, while "pwm2_enable" leaves
    // "2_enable" and is turned down, so the companion files of an output are not taken for
    // outputs. At most four digits reach std::stol, which keeps it from overflowing.
    if (digits.size() > 4 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const long number = std::stol(std::string(digits));
    if (number < 1 || number > kMostChannels) return std::nullopt;
    return number;
}

std::string resolvedDevice(const fs::path& root, const fs::path& folder) {
    std::error_code error;
    // The root is resolved as well: if it were itself a symlink, the resolved device would share
    // no leading part with it and the relative path would begin with "..".
    const fs::path canonicalRoot = fs::weakly_canonical(root, error);
    fs::path resolved = fs::canonical(folder / kDeviceLink, error);
    // A chip without a parent device (a virtual one) is known by its own resolved folder.
    if (error) resolved = fs::weakly_canonical(folder, error);
    const fs::path relative = resolved.lexically_relative(canonicalRoot);
    // A device that resolves to a place outside the root keeps its absolute path as its key.
    if (!relative.empty() && *relative.begin() != "..") return relative.generic_string();
    return resolved.generic_string();
}

std::vector<long> numberedAttributes(const fs::path& folder, std::string_view prefix,
                                     std::string_view suffix) {
    std::vector<long> numbers;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (auto number = attributeNumber(entry.path().filename().string(), prefix, suffix))
            numbers.push_back(*number);
    }
    // Directory order is unspecified, and a fan's index is its position in the final list, so the
    // numbers are sorted here, as integers: 2 comes before 10.
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

}  // namespace

fs::path HwmonFanChannel::pwm() const { return chip.folder / ("pwm" + std::to_string(channel)); }
fs::path HwmonFanChannel::enable() const {
    return chip.folder / ("pwm" + std::to_string(channel) + "_enable");
}
fs::path HwmonFanChannel::input() const { return chip.folder / ("fan" + std::to_string(channel) + "_input"); }

std::string HwmonFanChannel::describe() const {
    return chip.name + " pwm" + std::to_string(channel) + " (" + chip.device + ")";
}

std::vector<HwmonChip> scanHwmonChips(const fs::path& sysfsRoot, const SysfsAttributes& attributes) {
    std::vector<HwmonChip> chips;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(sysfsRoot / kHwmonFolder, error)) {
        HwmonChip chip;
        chip.folder = entry.path();
        chip.device = resolvedDevice(sysfsRoot, chip.folder);
        // A chip whose name cannot be read stays in the list with an empty name; dropping it would
        // shift the index of every fan after it.
        chip.name = attributes.readTrimmed(chip.folder / "name").valueOr(std::string());
        chips.push_back(std::move(chip));
    }
    // Several hwmon folders can belong to one device, so the folder breaks the tie.
    std::sort(chips.begin(), chips.end(), [](const HwmonChip& a, const HwmonChip& b) {
        return a.device != b.device ? a.device < b.device : a.folder < b.folder;
    });
    return chips;
}

std::vector<HwmonFanChannel> hwmonFanChannels(const std::vector<HwmonChip>& chips,
                                              const SysfsAttributes& attributes) {
    std::vector<HwmonFanChannel> fans;
    for (const auto& chip : chips) {
        // An output that is skipped leaves no gap in the numbering: if pwm1 has no tachometer and
        // pwm2 has one, pwm2 becomes the first fan.
        for (long number : numberedAttributes(chip.folder, kPwmPrefix, "")) {
            HwmonFanChannel fan{chip, static_cast<int>(number)};
            // A PWM output without a tachometer cannot be watched, so it is no fan of ours.
            if (attributes.access(fan.input()) && attributes.access(fan.enable()))
                fans.push_back(std::move(fan));
        }
    }
    return fans;
}

std::vector<HwmonTemperature> labelledTemperatures(const std::vector<HwmonChip>& chips,
                                                   const SysfsAttributes& attributes) {
    std::vector<HwmonTemperature> sensors;
    for (const auto& chip : chips) {
        for (long number : numberedAttributes(chip.folder, kHwmonTemperaturePrefix, kLabelSuffix)) {
            const std::string stem = "temp" + std::to_string(number);
            auto label = attributes.readTrimmed(chip.folder / (stem + std::string(kLabelSuffix)));
            const fs::path input = chip.folder / (stem + "_input");
            // A sensor is listed only if its label can be read and is not empty and its input file
            // is accessible.
            if (!label || label->empty() || !attributes.access(input)) continue;
            sensors.push_back({input, *label});
        }
    }
    return sensors;
}

std::optional<HwmonTemperature> findCPUSensor(const fs::path& sysfsRoot, const std::vector<HwmonChip>& chips,
                                              const SysfsAttributes& attributes) {
    for (const auto& wanted : kCPUSensors) {
        for (const auto& chip : chips) {
            if (chip.name != wanted.chip) continue;
            // One chip at a time is passed in, so that a matching label on a chip of another name
            // is not mistaken for the CPU's.
            for (auto& sensor : labelledTemperatures({chip}, attributes))
                if (sensor.label == wanted.label) return sensor;
        }
    }
    std::vector<std::pair<long, fs::path>> zones;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(sysfsRoot / kThermalFolder, error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kThermalZonePrefix)) continue;
        const std::string digits = name.substr(kThermalZonePrefix.size());
        if (digits.empty() || digits.size() > 4 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        zones.emplace_back(std::stol(digits), entry.path());
    }
    // The pairs sort by zone number first, so thermal_zone2 is tried before thermal_zone10; sorted
    // by name it would be the other way round.
    std::sort(zones.begin(), zones.end());
    for (const auto& [number, zone] : zones) {
        auto type = attributes.readTrimmed(zone / "type");
        if (!type) continue;
        // The lowest-numbered zone with a listed type wins; the order within kCPUZoneTypes plays
        // no part.
        if (std::find(std::begin(kCPUZoneTypes), std::end(kCPUZoneTypes), *type) == std::end(kCPUZoneTypes))
            continue;
        if (attributes.access(zone / "temp")) return HwmonTemperature{zone / "temp", *type};
    }
    return std::nullopt;
}

fs::path fanCalibrationPath() {
    // A variable that is set but empty is treated as unset, here and below.
    if (const char* set = std::getenv(kFanCalibrationVariable); set != nullptr && *set != '\0')
        return fs::path(set);
    if (const char* state = std::getenv(kStateDirectoryVariable); state != nullptr && *state != '\0') {
        // systemd lists one folder per StateDirectory= entry, separated by colons.
        std::string first(state);
        // "/a:/b" gives "/a". Without a colon, find() returns npos and the whole text is kept;
        // with a leading colon the first entry is empty and the default path is used.
        first = first.substr(0, first.find(':'));
        if (!first.empty()) return fs::path(first) / kFanCalibrationFileName;
    }
    return fs::path(kDefaultFanCalibration);
}

}  // namespace tessary::smc
