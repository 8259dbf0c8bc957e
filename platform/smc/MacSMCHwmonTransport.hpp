#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/smc/SysfsSMCTransport.hpp"

namespace tessary::smc {

/// The SMC of an Apple silicon Mac through the kernel's macsmc-hwmon driver: the hwmon chip
/// named "macsmc_hwmon" under <root>/class/hwmon.
///
/// Fan n's keys live in fan{n+1}_input (F{n}Ac), fan{n+1}_min (F{n}Mn), fan{n+1}_max (F{n}Mx),
/// fan{n+1}_target (F{n}Tg) and, where the chip has it, fan{n+1}_manual (F{n}md, F{n}Md).
/// Temperatures are found by their label. The driver takes fan writes only while its own
/// fan-control switch is on, which shows as a writable fan{n+1}_target; while it is off every
/// write to that fan's keys answers kReturnNotPrivileged, as a read-only SMC key does.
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
};

}  // namespace tessary::smc
