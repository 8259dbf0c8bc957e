#include "platform/smc/SMCValueCodec.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

namespace tessary {

namespace {

constexpr std::string_view kTypeFlt = "flt ";
constexpr std::string_view kTypeFpe2 = "fpe2";

// The largest whole speed 14.2 fixed point carries (16383.75 with the fraction).
constexpr std::int64_t kFPE2MaxWholeRPM = 16383;

// Speeds outside this window are not taken at face value from an untyped float key.
constexpr std::int64_t kPlausibleFloatRPMLow = 1;
constexpr std::int64_t kPlausibleFloatRPMHigh = 19999;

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

float littleEndianFloat(std::span<const std::uint8_t> bytes) {
    std::uint32_t bits = static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
                         (static_cast<std::uint32_t>(bytes[2]) << 16) |
                         (static_cast<std::uint32_t>(bytes[3]) << 24);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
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

std::optional<double> parseTemperatureValue(std::span<const std::uint8_t> bytes, std::uint32_t size,
                                            std::uint32_t dataType) {
    if (size < 2 || bytes.size() < 2) return std::nullopt;
    const std::string type = fourCharCodeToString(dataType);
    const bool asFloat = type == "flt " || (type != "sp78" && size >= 4);
    if (asFloat) {
        if (size < 4 || bytes.size() < 4) return std::nullopt;
        return littleEndianFloat(bytes);
    }
    const auto raw = static_cast<std::int16_t>(static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]));
    return raw / 256.0;
}

}  // namespace tessary
