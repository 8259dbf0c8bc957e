/*
 * Turns numbers into the raw bytes of seven four-character value types and back again. Both
 * directions first ask naturalSize whether the type is known and how many bytes carry its value,
 * then branch on the type, with the last branch taking the plain integers that are left. Floats
 * are laid out least significant byte first, the rest most significant first. No state is kept
 * between calls.
 */
#include "platform/smc/SimValueCodec.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace tessary::smc::simvalue {
namespace {

constexpr std::string_view kFloat = "flt ";
constexpr std::string_view kFPE2 = "fpe2";
constexpr std::string_view kSP78 = "sp78";
constexpr std::string_view kUInt8 = "ui8 ";
constexpr std::string_view kUInt16 = "ui16";
constexpr std::string_view kUInt32 = "ui32";
constexpr std::string_view kFlag = "flag";

// The range is tested while the value is still a double, because casting an out-of-range double to
// an integer is undefined. Halves round away from zero: with a max of 255, 2.5 gives 3 and 300
// gives 255.
std::uint64_t saturateUnsigned(double value, std::uint64_t max) {
    const double rounded = std::round(value);
    if (rounded <= 0.0) return 0;
    if (rounded >= static_cast<double>(max)) return max;
    return static_cast<std::uint64_t>(rounded);
}

void putBigEndian(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

std::uint64_t getBigEndian(std::span<const std::uint8_t> bytes, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value << 8 | bytes[i];
    return value;
}

}  // namespace

std::optional<std::uint32_t> naturalSize(std::string_view type) {
    if (type == kFloat || type == kUInt32) return 4;
    if (type == kFPE2 || type == kSP78 || type == kUInt16) return 2;
    if (type == kUInt8 || type == kFlag) return 1;
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> encode(std::string_view type, std::uint32_t size, double value) {
    const auto natural = naturalSize(type);
    // NaN has to stop here: it fails both range comparisons in saturateUnsigned and would reach
    // the cast.
    if (!natural || size < *natural || !std::isfinite(value)) return std::nullopt;
    std::vector<std::uint8_t> out(size, 0);
    if (type == kFloat) {
        const double clamped = std::clamp(value, -static_cast<double>(std::numeric_limits<float>::max()),
                                          static_cast<double>(std::numeric_limits<float>::max()));
        const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(clamped));
        for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    } else if (type == kFPE2) {
        // The two fraction bits are quarters: 1200.3 becomes 4801.2, is stored as 4801 (12 C1) and
        // reads back as 1200.25.
        putBigEndian(out, saturateUnsigned(value * 4.0, 0xFFFF), 2);
    } else if (type == kSP78) {
        const double scaled = std::clamp(std::round(value * 256.0), -32768.0, 32767.0);
        putBigEndian(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(scaled)), 2);
    } else if (type == kUInt16) {
        putBigEndian(out, saturateUnsigned(value, 0xFFFF), 2);
    } else if (type == kUInt32) {
        putBigEndian(out, saturateUnsigned(value, 0xFFFFFFFF), 4);
    } else {
        out[0] = static_cast<std::uint8_t>(saturateUnsigned(value, 0xFF));
    }
    return out;
}

std::optional<double> decode(std::string_view type, std::span<const std::uint8_t> bytes) {
    const auto natural = naturalSize(type);
    if (!natural || bytes.size() < *natural) return std::nullopt;
    if (type == kFloat) {
        std::uint32_t bits = 0;
        for (std::size_t i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
        // A stored NaN or infinity comes back unchanged, although encode would refuse to write
        // one.
        return static_cast<double>(std::bit_cast<float>(bits));
    }
    if (type == kFPE2) return static_cast<double>(getBigEndian(bytes, 2)) / 4.0;
    // The cast to a signed 16-bit value restores the sign: FF 80 is -128, which gives -0.5.
    if (type == kSP78) return static_cast<double>(static_cast<std::int16_t>(getBigEndian(bytes, 2))) / 256.0;
    return static_cast<double>(getBigEndian(bytes, *natural));
}

}  // namespace tessary::smc::simvalue
