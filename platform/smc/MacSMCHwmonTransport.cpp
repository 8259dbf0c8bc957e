#include "platform/smc/MacSMCHwmonTransport.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

namespace tessary::smc {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNameAttribute = "name";
constexpr std::string_view kMacSmcTargetAttribute = "target";
// What the driver takes on fan{n}_target to hand the fan back to the SMC.
constexpr std::string_view kAutomaticTarget = "0";

enum MacSMCKey : std::uint32_t { kTargetKey = 0, kModeKey = 1 };

}  // namespace

MacSMCHwmonTransport::MacSMCHwmonTransport(fs::path sysfsRoot,
                                           std::shared_ptr<const SysfsAttributes> attributes)
    : SysfsSMCTransport(std::move(sysfsRoot), std::move(attributes)) {}

std::optional<fs::path> MacSMCHwmonTransport::findChip(const fs::path& sysfsRoot,
                                                       const SysfsAttributes& attributes) {
    std::vector<fs::path> chips;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(sysfsRoot / kHwmonPath, error))
        chips.push_back(entry.path());
    // hwmon numbers follow probe order; sorting makes the choice the same on every start.
    std::sort(chips.begin(), chips.end());
    for (const auto& chip : chips) {
        auto name = attributes.readTrimmed(chip / kNameAttribute);
        if (name && *name == kChipName) return chip;
    }
    return std::nullopt;
}

std::optional<fs::path> MacSMCHwmonTransport::locateDevice() const {
    return findChip(sysfsRoot(), attributes());
}

std::string_view MacSMCHwmonTransport::targetAttribute() const { return kMacSmcTargetAttribute; }

bool MacSMCHwmonTransport::fanWritesEnabled(const fs::path& device, int fanIndex) const {
    return writable(fanAttributePath(device, fanIndex, kMacSmcTargetAttribute));
}

std::optional<SysfsKey> MacSMCHwmonTransport::driverFanKey(const fs::path& device, int fanIndex,
                                                           std::string_view suffix) const {
    const bool target = suffix == "Tg";
    if (!target && suffix != "Md" && suffix != "md") return std::nullopt;
    // Both keys act through the target: a fan without one cannot be controlled at all.
    auto path = fanAttributePath(device, fanIndex, kMacSmcTargetAttribute);
    if (!attributes().access(path)) return std::nullopt;
    SysfsKey key;
    key.kind = SysfsValueKind::Driver;
    key.type = target ? "fpe2" : "ui8 ";
    key.size = target ? 2 : 1;
    key.writable = writable(path);
    key.attribute = std::move(path);
    key.count = target ? kTargetKey : kModeKey;
    key.fan = fanIndex;
    return key;
}

Result<std::vector<std::uint8_t>> MacSMCHwmonTransport::readDriverValue(const SysfsKey& key) {
    if (key.fan < 0 || static_cast<std::size_t>(key.fan) >= kFans)
        return Error{ErrorKind::InvalidArgument, "no such fan", 0};
    if (key.count == kModeKey) {
        std::lock_guard<std::mutex> guard(modesMutex_);
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(manual_[key.fan] ? 1 : 0)};
    }
    auto rpm = attributes().readInteger(key.attribute);
    if (!rpm) return std::move(rpm).error();
    return encodeSpeed(*rpm);
}

ReturnCode MacSMCHwmonTransport::writeDriverValue(const SysfsKey& key, std::span<const std::uint8_t> bytes) {
    if (key.fan < 0 || static_cast<std::size_t>(key.fan) >= kFans) return kReturnNotFound;
    // One fan's mode and its target write go together, so a concurrent hand-back cannot land
    // between a target write and the mode it leaves.
    std::lock_guard<std::mutex> guard(modesMutex_);
    if (key.count == kModeKey) {
        if (!bytes.empty() && bytes[0] != 0) {
            // Manual takes effect with the next target write: the driver has no other way in.
            manual_[key.fan] = true;
            return kReturnSuccess;
        }
        // Always written, even when this process never took the fan: an earlier helper may
        // have, and the driver takes 0 on a fan that is already automatic.
        auto written = attributes().write(key.attribute, kAutomaticTarget);
        if (!written) return returnCodeForWriteError(written.error());
        manual_[key.fan] = false;
        return kReturnSuccess;
    }
    const std::int64_t rpm = decodeSpeed(bytes);
    auto written = attributes().write(key.attribute, std::to_string(rpm));
    if (!written) return returnCodeForWriteError(written.error());
    // The driver put the fan under manual control with a speed, or handed it back with 0.
    manual_[key.fan] = rpm != 0;
    return kReturnSuccess;
}

}  // namespace tessary::smc
