#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/smc/SysfsSMCTransport.hpp"

namespace tessary::smc {

/// The SMC of an Apple silicon Mac through the kernel's macsmc-hwmon driver: the hwmon chip
/// named "macsmc_hwmon" under <root>/class/hwmon.
///
/// The driver offers fan{n+1}_input (F{n}Ac), fan{n+1}_min (F{n}Mn), fan{n+1}_max (F{n}Mx) and
/// fan{n+1}_target (F{n}Tg), and no mode attribute: a target write inside [min, max] puts the
/// fan under manual control and sets it, a write of 0 hands it back to the SMC, anything else
/// is refused with EINVAL. The mode keys (F{n}md, F{n}Md) are therefore kept here: manual is
/// remembered and takes effect with the next target write, automatic writes 0 to the target,
/// and a read gives what was last set (automatic after a start; manual after any target write
/// the driver took). The driver takes fan writes only while its own fan-control switch is on,
/// which shows as a writable fan{n+1}_target; while it is off every write to that fan's keys
/// answers kReturnNotPrivileged, as a read-only SMC key does. Temperatures are found by label.
class MacSMCHwmonTransport final : public SysfsSMCTransport {
public:
    /// The chip's name in its `name` attribute.
    static constexpr std::string_view kChipName = "macsmc_hwmon";
    /// Where hwmon chips are listed, relative to the sysfs root.
    static constexpr std::string_view kHwmonPath = "class/hwmon";

    explicit MacSMCHwmonTransport(std::filesystem::path sysfsRoot,
                                  std::shared_ptr<const SysfsAttributes> attributes = nullptr);

    /// The chip's folder under `sysfsRoot` (the first in name order), or nothing.
    static std::optional<std::filesystem::path> findChip(const std::filesystem::path& sysfsRoot,
                                                         const SysfsAttributes& attributes);

protected:
    std::optional<std::filesystem::path> locateDevice() const override;
    std::string_view targetAttribute() const override;
    bool fanWritesEnabled(const std::filesystem::path& device, int fanIndex) const override;
    std::optional<SysfsKey> driverFanKey(const std::filesystem::path& device, int fanIndex,
                                         std::string_view suffix) const override;
    Result<std::vector<std::uint8_t>> readDriverValue(const SysfsKey& key) override;
    ReturnCode writeDriverValue(const SysfsKey& key, std::span<const std::uint8_t> bytes) override;

private:
    static constexpr std::size_t kFans = 10;
    std::mutex modesMutex_;             // guards manual_
    std::array<bool, kFans> manual_{};  // the mode each fan was last set to
};

}  // namespace tessary::smc
