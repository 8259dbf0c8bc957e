#include "platform/smc/SysfsSMCTransport.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/smc/SMCRecordLayout.hpp"
#include "platform/smc/SMCValueCodec.hpp"
#include "platform/smc/SimValueCodec.hpp"

namespace tessary::smc {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxFans = 10;
constexpr double kMillidegreesPerDegree = 1000.0;

constexpr std::string_view kTypeSpeed = "fpe2";
constexpr std::string_view kTypeTemperature = "sp78";
constexpr std::string_view kTypeFlag = "ui8 ";
constexpr std::string_view kTypeFlagMask = "ui16";
constexpr std::uint32_t kSpeedSize = 2;
constexpr std::uint32_t kTemperatureSize = 2;
constexpr std::uint32_t kFlagSize = 1;
constexpr std::uint32_t kFlagMaskSize = 2;

constexpr std::string_view kKeyFanCount = "FNum";
constexpr std::string_view kKeyManualMask = "FS! ";

constexpr std::string_view kAttributeInput = "input";
constexpr std::string_view kAttributeMinimum = "min";
constexpr std::string_view kAttributeMaximum = "max";
constexpr std::string_view kAttributeManual = "manual";
constexpr std::string_view kAttributeLabel = "label";
constexpr std::string_view kTemperaturePrefix = "temp";

fs::path fanAttribute(const fs::path& device, int fanIndex, std::string_view name) {
    return device / ("fan" + std::to_string(fanIndex + 1) + "_" + std::string(name));
}

// The key's name without the NULs that pad a short one.
std::string_view keyName(std::string_view name) {
    while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
    return name;
}

}  // namespace

ReturnCode returnCodeForWriteError(const Error& error) {
    return (error.sysErrno == EACCES || error.sysErrno == EPERM) ? kReturnNotPrivileged : kReturnError;
}

SysfsSMCTransport::SysfsSMCTransport(fs::path sysfsRoot, std::shared_ptr<const SysfsAttributes> attributes)
    : root_(std::move(sysfsRoot)),
      attributes_(attributes ? std::move(attributes) : std::make_shared<const SysfsAttributes>()) {}

SysfsSMCTransport::~SysfsSMCTransport() = default;

std::optional<ConnectionHandle> SysfsSMCTransport::open() {
    auto device = locateDevice();
    if (!device) return std::nullopt;
    std::lock_guard<std::mutex> guard(handlesMutex_);
    device_ = std::move(*device);
    const ConnectionHandle handle = nextHandle_++;
    if (nextHandle_ == 0) nextHandle_ = 1;
    openHandles_.insert(handle);
    return handle;
}

void SysfsSMCTransport::close(ConnectionHandle connection) {
    std::lock_guard<std::mutex> guard(handlesMutex_);
    openHandles_.erase(connection);
}

fs::path SysfsSMCTransport::device() const {
    std::lock_guard<std::mutex> guard(handlesMutex_);
    return device_;
}

ReturnCode SysfsSMCTransport::call(ConnectionHandle connection, std::uint32_t selector, const Record& input,
                                   Record& output) {
    output.fill(0);
    fs::path device;
    {
        std::lock_guard<std::mutex> guard(handlesMutex_);
        if (!openHandles_.contains(connection)) return kReturnNotOpen;
        device = device_;
    }
    if (selector != kSMCSelector) return kReturnBadArgument;
    const ReturnCode code = answer(device, input, output);
    if (code != kReturnSuccess) output.fill(0);
    return code;
}

ReturnCode SysfsSMCTransport::answer(const fs::path& device, const Record& input, Record& output) {
    const std::uint32_t code = loadField32(input, kKeyOffset);
    const std::string name = fourCharName(code);
    const std::uint8_t command = input[kCommandOffset];
    if (command != kCommandReadKeyInfo && command != kCommandReadBytes && command != kCommandWriteBytes)
        return kReturnBadArgument;

    const auto key = describe(device, name);
    if (command == kCommandReadKeyInfo) {
        // An unknown key is not an error at this step: it reports size 0, and callers stop there.
        storeField32(output, kKeyOffset, code);
        if (key) {
            storeField32(output, kDataSizeOffset, key->size);
            storeField32(output, kDataTypeOffset, fourCharCode(key->type));
            output[kAttributesOffset] = key->writable ? kAttributesReadWrite : kAttributesReadOnly;
        }
        return kReturnSuccess;
    }
    if (!key) return kReturnNotFound;

    if (command == kCommandWriteBytes) {
        if (!key->writable) return kReturnNotPrivileged;
        // The key keeps its own size whatever the caller sent, as on the SMC.
        const auto count = std::min<std::size_t>(key->size, kMaxValueBytes);
        return writeValue(*key, std::span<const std::uint8_t>(input.data() + kBytesOffset, count));
    }

    auto value = readValue(device, *key);
    if (!value) return kReturnError;
    storeField32(output, kKeyOffset, code);
    storeField32(output, kDataSizeOffset, key->size);
    storeField32(output, kDataTypeOffset, fourCharCode(key->type));
    output[kAttributesOffset] = key->writable ? kAttributesReadWrite : kAttributesReadOnly;
    const auto count = std::min<std::size_t>({value->size(), key->size, kMaxValueBytes});
    std::copy_n(value->begin(), count, output.begin() + kBytesOffset);
    return kReturnSuccess;
}

bool SysfsSMCTransport::writable(const fs::path& attribute) const {
    return attributes_->access(attribute) == AttributeAccess::Writable;
}

bool SysfsSMCTransport::fanWritesEnabled(const fs::path&, int) const { return true; }

std::optional<SysfsKey> SysfsSMCTransport::driverKey(const fs::path&, std::string_view) {
    return std::nullopt;
}

Result<std::vector<std::uint8_t>> SysfsSMCTransport::readIndexed(const fs::path&, const SysfsKey&) {
    return Error{ErrorKind::NotFound, "this driver has no indexed keys", 0};
}

std::optional<SysfsKey> SysfsSMCTransport::driverFanKey(const fs::path&, int, std::string_view) const {
    return std::nullopt;
}

Result<std::vector<std::uint8_t>> SysfsSMCTransport::readDriverValue(const SysfsKey&) {
    return Error{ErrorKind::NotFound, "this driver carries no fan key of its own", 0};
}

ReturnCode SysfsSMCTransport::writeDriverValue(const SysfsKey&, std::span<const std::uint8_t>) {
    return kReturnNotPrivileged;
}

std::vector<std::uint8_t> SysfsSMCTransport::encodeSpeed(std::int64_t rpm) {
    // The helper's own codec, so what it decodes is what we encoded.
    return encodeRPMValue(rpm, fourCharCode(kTypeSpeed), kSpeedSize);
}

std::int64_t SysfsSMCTransport::decodeSpeed(std::span<const std::uint8_t> bytes) {
    return parseRPMValue(bytes, kSpeedSize, fourCharCode(kTypeSpeed));
}

fs::path SysfsSMCTransport::fanAttributePath(const fs::path& device, int fanIndex, std::string_view name) {
    return fanAttribute(device, fanIndex, name);
}

std::optional<SysfsKey> SysfsSMCTransport::describe(const fs::path& device, std::string_view name) {
    if (auto key = fanKey(device, name)) return key;
    if (auto key = temperatureKey(device, name)) return key;
    return driverKey(device, name);
}

std::uint32_t SysfsSMCTransport::fanCount(const fs::path& device) const {
    std::uint32_t count = 0;
    while (count < kMaxFans &&
           attributes_->access(fanAttribute(device, static_cast<int>(count), kAttributeInput)))
        ++count;
    return count;
}

std::optional<SysfsKey> SysfsSMCTransport::fanKey(const fs::path& device, std::string_view name) const {
    if (name == kKeyFanCount) {
        return SysfsKey{SysfsValueKind::Count, std::string(kTypeFlag), kFlagSize, false, {}, {},
                        fanCount(device)};
    }
    if (name == kKeyManualMask) {
        SysfsKey key{SysfsValueKind::FlagMask, std::string(kTypeFlagMask), kFlagMaskSize, true, {}, {}, 0};
        const auto fans = fanCount(device);
        for (std::uint32_t fan = 0; fan < fans; ++fan) {
            auto manual = fanAttribute(device, static_cast<int>(fan), kAttributeManual);
            if (!attributes_->access(manual)) return std::nullopt;
            key.writable =
                key.writable && writable(manual) && fanWritesEnabled(device, static_cast<int>(fan));
            key.flags.push_back(std::move(manual));
        }
        if (key.flags.empty()) return std::nullopt;
        return key;
    }
    if (name.size() != 4 || name[0] != 'F' || name[1] < '0' || name[1] > '9') return std::nullopt;
    const int fan = name[1] - '0';
    const std::string_view suffix = name.substr(2);
    if (auto own = driverFanKey(device, fan, suffix)) return own;

    SysfsKey key;
    if (suffix == "Ac" || suffix == "Mn" || suffix == "Mx" || suffix == "Tg") {
        key.kind = SysfsValueKind::Speed;
        key.type = kTypeSpeed;
        key.size = kSpeedSize;
        const std::string_view attribute = suffix == "Ac"   ? kAttributeInput
                                           : suffix == "Mn" ? kAttributeMinimum
                                           : suffix == "Mx" ? kAttributeMaximum
                                                            : targetAttribute();
        key.attribute = fanAttribute(device, fan, attribute);
    } else if (suffix == "Md" || suffix == "md") {
        key.kind = SysfsValueKind::Flag;
        key.type = kTypeFlag;
        key.size = kFlagSize;
        key.attribute = fanAttribute(device, fan, kAttributeManual);
    } else {
        return std::nullopt;
    }
    const auto access = attributes_->access(key.attribute);
    if (!access) return std::nullopt;
    // The sensor and the built-in maximum are the machine's; only settings take writes.
    const bool setting = suffix != "Ac" && suffix != "Mx";
    key.writable = setting && *access == AttributeAccess::Writable && fanWritesEnabled(device, fan);
    return key;
}

std::optional<SysfsKey> SysfsSMCTransport::temperatureKey(const fs::path& device, std::string_view name) {
    const std::string_view wanted = keyName(name);
    if (wanted.empty()) return std::nullopt;
    fs::path input;
    {
        std::lock_guard<std::mutex> guard(labelsMutex_);
        // Labels are fixed for a device, so one scan of its folder serves every later lookup.
        if (labelsDevice_ != device) {
            labels_.clear();
            labelsDevice_ = device;
            // Sensors in number order, so a label that two sensors carry means the first.
            std::vector<std::pair<long, std::string>> sensors;
            const std::string suffix = "_" + std::string(kAttributeLabel);
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(device, error)) {
                const std::string file = entry.path().filename().string();
                if (!file.starts_with(kTemperaturePrefix) || !file.ends_with(suffix)) continue;
                const std::string number = file.substr(
                    kTemperaturePrefix.size(), file.size() - suffix.size() - kTemperaturePrefix.size());
                if (number.empty() || number.size() > 6 ||
                    !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
                    continue;
                sensors.emplace_back(std::stol(number), file.substr(0, file.size() - suffix.size()));
            }
            std::sort(sensors.begin(), sensors.end());
            for (const auto& [number, stem] : sensors) {
                auto label = attributes_->readTrimmed(device / (stem + suffix));
                if (!label || label->empty()) continue;
                labels_.emplace(*label, device / (stem + "_" + std::string(kAttributeInput)));
            }
        }
        auto it = labels_.find(wanted);
        if (it == labels_.end()) return std::nullopt;
        input = it->second;
    }
    if (!attributes_->access(input)) return std::nullopt;
    SysfsKey key;
    key.kind = SysfsValueKind::Temperature;
    key.type = kTypeTemperature;
    key.size = kTemperatureSize;
    key.attribute = std::move(input);
    return key;
}

Result<std::vector<std::uint8_t>> SysfsSMCTransport::readValue(const fs::path& device, const SysfsKey& key) {
    switch (key.kind) {
        case SysfsValueKind::Speed: {
            auto rpm = attributes_->readInteger(key.attribute);
            if (!rpm) return std::move(rpm).error();
            return encodeSpeed(*rpm);
        }
        case SysfsValueKind::Temperature: {
            auto millidegrees = attributes_->readInteger(key.attribute);
            if (!millidegrees) return std::move(millidegrees).error();
            auto bytes = simvalue::encode(kTypeTemperature, kTemperatureSize,
                                          static_cast<double>(*millidegrees) / kMillidegreesPerDegree);
            if (!bytes) return Error{ErrorKind::InvalidArgument, "temperature out of range", 0};
            return *bytes;
        }
        case SysfsValueKind::Flag: {
            auto flag = attributes_->readInteger(key.attribute);
            if (!flag) return std::move(flag).error();
            return std::vector<std::uint8_t>{
                static_cast<std::uint8_t>(std::clamp<std::int64_t>(*flag, 0, 255))};
        }
        case SysfsValueKind::Count:
            return std::vector<std::uint8_t>{static_cast<std::uint8_t>(key.count)};
        case SysfsValueKind::FlagMask: {
            std::uint32_t mask = 0;
            for (std::size_t fan = 0; fan < key.flags.size(); ++fan) {
                auto flag = attributes_->readInteger(key.flags[fan]);
                if (!flag) return std::move(flag).error();
                if (*flag != 0) mask |= 1u << fan;
            }
            return std::vector<std::uint8_t>{static_cast<std::uint8_t>(mask >> 8),
                                             static_cast<std::uint8_t>(mask)};
        }
        case SysfsValueKind::Indexed:
            return readIndexed(device, key);
        case SysfsValueKind::Driver:
            return readDriverValue(key);
    }
    return Error{ErrorKind::Failure, "unknown value kind", 0};
}

ReturnCode SysfsSMCTransport::writeValue(const SysfsKey& key, std::span<const std::uint8_t> bytes) {
    switch (key.kind) {
        case SysfsValueKind::Speed: {
            const std::int64_t rpm = decodeSpeed(bytes);
            auto written = attributes_->write(key.attribute, std::to_string(rpm));
            return written ? kReturnSuccess : returnCodeForWriteError(written.error());
        }
        case SysfsValueKind::Flag: {
            const unsigned value = bytes.empty() ? 0u : bytes[0];
            auto written = attributes_->write(key.attribute, std::to_string(value));
            return written ? kReturnSuccess : returnCodeForWriteError(written.error());
        }
        case SysfsValueKind::FlagMask: {
            const std::uint32_t mask =
                bytes.size() < 2 ? 0u : (static_cast<std::uint32_t>(bytes[0]) << 8 | bytes[1]);
            // Every fan is written even after a refusal, so one bad switch does not strand the
            // others; the answer is the first refusal.
            ReturnCode result = kReturnSuccess;
            for (std::size_t fan = 0; fan < key.flags.size(); ++fan) {
                auto written = attributes_->write(key.flags[fan], (mask >> fan) & 1u ? "1" : "0");
                if (!written && result == kReturnSuccess) result = returnCodeForWriteError(written.error());
            }
            return result;
        }
        case SysfsValueKind::Driver:
            return writeDriverValue(key, bytes);
        case SysfsValueKind::Temperature:
        case SysfsValueKind::Count:
        case SysfsValueKind::Indexed:
            break;
    }
    return kReturnNotPrivileged;
}

}  // namespace tessary::smc
