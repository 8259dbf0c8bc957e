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
    return writable(device /
                    ("fan" + std::to_string(fanIndex + 1) + "_" + std::string(kMacSmcTargetAttribute)));
}

}  // namespace tessary::smc
