#include "Services/Collectors/SMCConnection.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace tessary {

namespace {

constexpr const char* kLogKeyInfoFailed = "Write %s: key info read failed";
constexpr const char* kLogZeroDataSize = "Write %s: key has 0 data size";
constexpr const char* kLogWriteDetail = "Write %s: type=%s, size=%u, attrs=0x%s, bytes=%s";
constexpr const char* kLogWriteOK = "Write %s: OK";
constexpr const char* kLogWriteIOKitError = "Write %s: IOKit error %d (0x%s)";

constexpr std::string_view kTypeFlt = "flt ";
constexpr std::string_view kTypeFpe2 = "fpe2";

// The largest whole speed 14.2 fixed point carries (16383.75 with the fraction).
constexpr std::int64_t kFPE2MaxWholeRPM = 16383;

// Speeds outside this window are not taken at face value from an untyped float key.
constexpr std::int64_t kPlausibleFloatRPMLow = 1;
constexpr std::int64_t kPlausibleFloatRPMHigh = 19999;

template <typename T>
void putField(smc::Record& record, std::size_t offset, T value) {
    std::memcpy(record.data() + offset, &value, sizeof value);
}

template <typename T>
T getField(const smc::Record& record, std::size_t offset) {
    T value{};
    std::memcpy(&value, record.data() + offset, sizeof value);
    return value;
}

std::string lowerHex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

std::string decimalList(std::span<const std::uint8_t> bytes) {
    std::string text = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(bytes[i]);
    }
    text += "]";
    return text;
}

// The key name as a NUL-terminated string for the log's %s.
std::string keyText(std::string_view key) { return std::string(key); }

float littleEndianFloat(std::span<const std::uint8_t> bytes) {
    std::uint32_t bits = static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
                         (static_cast<std::uint32_t>(bytes[2]) << 16) |
                         (static_cast<std::uint32_t>(bytes[3]) << 24);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Float truncated toward zero, or nothing when the value has no 64-bit integer form
// (NaN, infinities, magnitudes of 2^63 and beyond).
std::optional<std::int64_t> truncatedToInt64(float value) {
    constexpr double kTwoTo63 = 9223372036854775808.0;
    double wide = std::trunc(static_cast<double>(value));
    if (!std::isfinite(wide) || wide >= kTwoTo63 || wide < -kTwoTo63) return std::nullopt;
    return static_cast<std::int64_t>(wide);
}

std::int64_t fixedPoint14_2(std::span<const std::uint8_t> bytes) {
    return ((static_cast<std::int64_t>(bytes[0]) << 8) | bytes[1]) >> 2;
}

// A fan runs no slower than standing still: a negative speed is written as 0.
std::vector<std::uint8_t> encodeFloat(std::int64_t rpm) {
    float value = static_cast<float>(std::max<std::int64_t>(rpm, 0));
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
            static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
}

}  // namespace

smc::Record SMCKeyData::toRecord() const {
    smc::Record record{};
    putField(record, kKeyOffset, key);
    putField(record, kDataSizeOffset, dataSize);
    putField(record, kDataTypeOffset, dataType);
    record[kAttributesOffset] = attributes;
    record[kCommandOffset] = command;
    std::memcpy(record.data() + kBytesOffset, bytes.data(), bytes.size());
    return record;
}

SMCKeyData SMCKeyData::fromRecord(const smc::Record& record) {
    SMCKeyData data;
    data.key = getField<std::uint32_t>(record, kKeyOffset);
    data.dataSize = getField<std::uint32_t>(record, kDataSizeOffset);
    data.dataType = getField<std::uint32_t>(record, kDataTypeOffset);
    data.attributes = record[kAttributesOffset];
    data.command = record[kCommandOffset];
    std::memcpy(data.bytes.data(), record.data() + kBytesOffset, data.bytes.size());
    return data;
}

std::uint32_t stringToFourCharCode(std::string_view name) {
    std::uint32_t code = 0;
    for (std::size_t i = 0; i < 4 && i < name.size(); ++i) {
        code += static_cast<std::uint32_t>(static_cast<unsigned char>(name[i])) << (24 - 8 * i);
    }
    return code;
}

std::string fourCharCodeToString(std::uint32_t code) {
    std::string text(4, '\0');
    for (std::size_t i = 0; i < 4; ++i) {
        auto byte = static_cast<unsigned char>((code >> (24 - 8 * i)) & 0xFF);
        if (byte >= 0x80) return {};
        text[i] = static_cast<char>(byte);
    }
    return text;
}

std::int64_t parseRPMValue(std::span<const std::uint8_t> bytes, std::uint32_t size, std::uint32_t dataType) {
    const std::string type = fourCharCodeToString(dataType);
    if (type == kTypeFlt) {
        if (size < 4 || bytes.size() < 4) return 0;
        auto value = truncatedToInt64(littleEndianFloat(bytes));
        if (!value || *value < 0) return 0;
        return *value;
    }
    if (type == kTypeFpe2) {
        if (bytes.size() < 2) return 0;
        return fixedPoint14_2(bytes);
    }
    if (size >= 4 && bytes.size() >= 4) {
        auto value = truncatedToInt64(littleEndianFloat(bytes));
        if (value && *value >= kPlausibleFloatRPMLow && *value <= kPlausibleFloatRPMHigh) return *value;
        return fixedPoint14_2(bytes);
    }
    if (bytes.size() < 2) return 0;
    return fixedPoint14_2(bytes);
}

std::vector<std::uint8_t> encodeRPMValue(std::int64_t rpm, std::uint32_t dataType, std::uint32_t dataSize) {
    const std::string type = fourCharCodeToString(dataType);
    if (type == kTypeFlt || (type != kTypeFpe2 && dataSize >= 4)) return encodeFloat(rpm);
    auto fpe2 = encodeFPE2(rpm);
    return {fpe2[0], fpe2[1]};
}

std::array<std::uint8_t, 2> encodeFPE2(std::int64_t value) {
    // Held at both ends of what 14.2 fixed point carries: keeping only the low bits of 4·v
    // would turn 20000 RPM into 3616, slowing a fan that was asked to speed up.
    if (value < 0) return {0x00, 0x00};
    if (value > kFPE2MaxWholeRPM) return {0xFF, 0xFC};
    return {static_cast<std::uint8_t>((value >> 6) & 0xFF), static_cast<std::uint8_t>((value << 2) & 0xFF)};
}

SMCConnection::SMCConnection(std::shared_ptr<smc::SMCTransport> transport)
    : transport_(std::move(transport)), smcLog_(kSMCLogSubsystem, kSMCLogCategory) {}

SMCConnection::~SMCConnection() {
    std::lock_guard<std::mutex> guard(lock_);
    if (state_.isOpen && transport_) transport_->close(state_.connection);
}

std::optional<smc::ConnectionHandle> SMCConnection::getConnection() {
    // Held across open() on purpose: the service must be opened at most once.
    std::lock_guard<std::mutex> guard(lock_);
    if (state_.isOpen) return state_.connection;
    if (!transport_) return std::nullopt;
    auto handle = transport_->open();
    if (!handle) return std::nullopt;
    state_.connection = *handle;
    state_.isOpen = true;
    return *handle;
}

smc::ReturnCode SMCConnection::call(smc::ConnectionHandle connection, const SMCKeyData& input,
                                    SMCKeyData& output) const {
    const smc::Record in = input.toRecord();
    smc::Record out{};
    smc::ReturnCode code = transport_->call(connection, smc::kSMCSelector, in, out);
    if (code == smc::kReturnSuccess) output = SMCKeyData::fromRecord(out);
    return code;
}

std::optional<SMCKeyData> SMCConnection::callSMC(smc::ConnectionHandle connection,
                                                 const SMCKeyData& input) const {
    SMCKeyData output;
    if (call(connection, input, output) != smc::kReturnSuccess) return std::nullopt;
    return output;
}

std::optional<SMCReadResult> SMCConnection::readSMCBytes(smc::ConnectionHandle connection,
                                                         std::string_view key) const {
    SMCKeyData infoRequest;
    infoRequest.key = stringToFourCharCode(key);
    infoRequest.command = kSMCCommandReadKeyInfo;
    auto info = callSMC(connection, infoRequest);
    if (!info || info->dataSize == 0) return std::nullopt;

    SMCKeyData readRequest;
    readRequest.key = infoRequest.key;
    readRequest.dataSize = info->dataSize;
    readRequest.command = kSMCCommandReadBytes;
    auto value = callSMC(connection, readRequest);
    if (!value) return std::nullopt;

    const std::size_t count = std::min<std::size_t>(info->dataSize, kSMCMaxValueBytes);
    SMCReadResult result;
    result.bytes.assign(value->bytes.begin(), value->bytes.begin() + static_cast<std::ptrdiff_t>(count));
    result.dataSize = info->dataSize;
    result.dataType = info->dataType;
    return result;
}

bool SMCConnection::writeSMCBytes(smc::ConnectionHandle connection, std::string_view key,
                                  std::span<const std::uint8_t> bytes) const {
    const std::string name = keyText(key);
    SMCKeyData infoRequest;
    infoRequest.key = stringToFourCharCode(key);
    infoRequest.command = kSMCCommandReadKeyInfo;
    auto info = callSMC(connection, infoRequest);
    if (!info) {
        smcLog_.error(kLogKeyInfoFailed, name.c_str());
        return false;
    }
    if (info->dataSize == 0) {
        smcLog_.error(kLogZeroDataSize, name.c_str());
        return false;
    }

    const auto sent = bytes.first(std::min(bytes.size(), kSMCMaxValueBytes));
    smcLog_.debug(kLogWriteDetail, name.c_str(), fourCharCodeToString(info->dataType).c_str(),
                  static_cast<unsigned>(info->dataSize), lowerHex(info->attributes).c_str(),
                  decimalList(sent).c_str());

    SMCKeyData writeRequest;
    writeRequest.key = infoRequest.key;
    writeRequest.dataSize = info->dataSize;
    writeRequest.dataType = info->dataType;
    writeRequest.command = kSMCCommandWriteBytes;
    std::copy(sent.begin(), sent.end(), writeRequest.bytes.begin());

    SMCKeyData ignored;
    const smc::ReturnCode code = call(connection, writeRequest, ignored);
    if (code == smc::kReturnSuccess) {
        smcLog_.info(kLogWriteOK, name.c_str());
        return true;
    }
    smcLog_.error(kLogWriteIOKitError, name.c_str(), static_cast<int>(code),
                  lowerHex(static_cast<std::uint32_t>(code)).c_str());
    return false;
}

}  // namespace tessary
