#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/smc/SysfsSMCTransport.hpp"

namespace tessary::smc {

/// The SMC of an Intel Mac through the kernel's applesmc driver
/// (<root>/devices/platform/applesmc.768).
///
/// Fan n's keys live in fan{n+1}_input (F{n}Ac), fan{n+1}_min (F{n}Mn), fan{n+1}_max (F{n}Mx),
/// fan{n+1}_output (F{n}Tg) and fan{n+1}_manual (F{n}Md, F{n}md, and one bit of "FS! ").
/// Temperatures are found by their label, which this driver sets to the SMC key's name. Any
/// other key the driver lists through key_count and key_at_index is read (not written) with
/// its own type, size and bytes.
class AppleSMCSysfsTransport final : public SysfsSMCTransport {
public:
    /// The device folder, relative to the sysfs root.
    static constexpr std::string_view kDevicePath = "devices/platform/applesmc.768";

    explicit AppleSMCSysfsTransport(std::filesystem::path sysfsRoot,
                                    std::shared_ptr<const SysfsAttributes> attributes = nullptr);

    /// Whether the driver's device is present under `sysfsRoot`.
    static bool present(const std::filesystem::path& sysfsRoot);

protected:
    std::optional<std::filesystem::path> locateDevice() const override;
    std::string_view targetAttribute() const override;
    std::optional<SysfsKey> driverKey(const std::filesystem::path& device, std::string_view name) override;
    Result<std::vector<std::uint8_t>> readIndexed(const std::filesystem::path& device,
                                                  const SysfsKey& key) override;

private:
    /// Points the driver's key cursor at `index`; the caller holds cursorMutex_.
    Status selectIndexLocked(const std::filesystem::path& device, std::uint32_t index);
    /// The name of the key under the cursor; the caller holds cursorMutex_.
    Result<std::string> cursorTextLocked(const std::filesystem::path& device, std::string_view attribute);

    // The key cursor is one per device and shared by every reader of it: selecting an index
    // and reading what it points at must not interleave with another selection.
    std::mutex cursorMutex_;  // guards the cursor, indexDevice_ and index_
    std::filesystem::path indexDevice_;
    std::map<std::string, std::uint32_t, std::less<>> index_;  // key name → index
};

}  // namespace tessary::smc
