/*
 * Finds the applesmc device under a sysfs root and reads keys through its index files, where one
 * write selects a key and later reads describe it. driverKey walks the whole list on the first
 * lookup for a device, keeps a map from name to index, and returns a SysfsKey that carries the
 * index. readIndexed takes that key and selects the index again before it reads the data. Both
 * hold cursorMutex_ from selection to last read, as the selected index is state shared by the two.
 */
#include "platform/smc/AppleSMCSysfsTransport.hpp"

#include <algorithm>

namespace tessary::smc {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKeyCount = "key_count";
// Writing a number here selects a key; the four attributes named after it then refer to that key.
constexpr std::string_view kKeyAtIndex = "key_at_index";
constexpr std::string_view kKeyAtIndexName = "key_at_index_name";
constexpr std::string_view kKeyAtIndexType = "key_at_index_type";
constexpr std::string_view kKeyAtIndexLength = "key_at_index_data_length";
constexpr std::string_view kKeyAtIndexData = "key_at_index_data";
constexpr std::string_view kAppleSmcTargetAttribute = "output";
// Real machines list a few hundred keys; a count beyond this is not believed.
constexpr std::int64_t kMostKeys = 4096;
// The longest data length in bytes that driverKey accepts.
constexpr std::int64_t kLargestKey = 255;

}  // namespace

AppleSMCSysfsTransport::AppleSMCSysfsTransport(fs::path sysfsRoot,
                                               std::shared_ptr<const SysfsAttributes> attributes)
    : SysfsSMCTransport(std::move(sysfsRoot), std::move(attributes)) {}

bool AppleSMCSysfsTransport::present(const fs::path& sysfsRoot) {
    std::error_code error;
    return fs::is_directory(sysfsRoot / kDevicePath, error);
}

std::optional<fs::path> AppleSMCSysfsTransport::locateDevice() const {
    if (!present(sysfsRoot())) return std::nullopt;
    return sysfsRoot() / kDevicePath;
}

std::string_view AppleSMCSysfsTransport::targetAttribute() const { return kAppleSmcTargetAttribute; }

Status AppleSMCSysfsTransport::selectIndexLocked(const fs::path& device, std::uint32_t index) {
    return attributes().write(device / kKeyAtIndex, std::to_string(index));
}

Result<std::string> AppleSMCSysfsTransport::cursorTextLocked(const fs::path& device,
                                                             std::string_view attribute) {
    return attributes().readText(device / attribute);
}

// Returns nullopt both for a name the driver does not list and for a key whose type or length
// cannot be read or is out of range. The type and length are read afresh on each call; the map
// holds just the index.
std::optional<SysfsKey> AppleSMCSysfsTransport::driverKey(const fs::path& device, std::string_view name) {
    std::lock_guard<std::mutex> guard(cursorMutex_);
    if (indexDevice_ != device) {
        // The key list is fixed for a machine: one walk serves every later lookup.
        index_.clear();
        indexDevice_ = device;
        auto count = attributes().readInteger(device / kKeyCount);
        // A failed read counts as no keys, a negative count becomes 0, and 5000 would be cut to
        // 4096.
        const std::int64_t keys = count ? std::clamp<std::int64_t>(*count, 0, kMostKeys) : 0;
        for (std::int64_t i = 0; i < keys; ++i) {
            const auto index = static_cast<std::uint32_t>(i);
            if (!selectIndexLocked(device, index)) break;
            auto keyName = cursorTextLocked(device, kKeyAtIndexName);
            // A nameless or unreadable entry is skipped without ending the walk. emplace keeps the
            // first index when two entries share a name.
            if (keyName && !keyName->empty()) index_.emplace(keyName->substr(0, 4), index);
        }
    }
    auto found = index_.find(name);
    if (found == index_.end()) return std::nullopt;
    if (!selectIndexLocked(device, found->second)) return std::nullopt;
    auto type = cursorTextLocked(device, kKeyAtIndexType);
    auto length = attributes().readInteger(device / kKeyAtIndexLength);
    if (!type || !length || *length <= 0 || *length > kLargestKey) return std::nullopt;
    SysfsKey key;
    key.kind = SysfsValueKind::Indexed;
    key.type = type->substr(0, 4);
    // Type codes are compared as four characters, so a shorter text is padded: "ui8" becomes "ui8
    // ".
    key.type.resize(4, ' ');
    key.size = static_cast<std::uint32_t>(*length);
    key.writable = false;  // the driver offers no way to write a key by index
    // For an Indexed key, count carries the position in the driver's list; readIndexed selects by
    // it.
    key.count = found->second;
    return key;
}

Result<std::vector<std::uint8_t>> AppleSMCSysfsTransport::readIndexed(const fs::path& device,
                                                                      const SysfsKey& key) {
    std::lock_guard<std::mutex> guard(cursorMutex_);
    // Another lookup may have moved the cursor since driverKey returned, so the selection cannot
    // be carried over from there.
    if (auto selected = selectIndexLocked(device, key.count); !selected) return std::move(selected).error();
    return attributes().readBytes(device / kKeyAtIndexData, key.size);
}

}  // namespace tessary::smc
