#pragma once

// Fan speeds and four-character codes as the SMC stores them. One codec for everything that
// reads or writes SMC values, so what the helper decodes is what a transport encoded.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

/// Packs a key or type name into its code, first character in the most significant byte.
/// Only the first four UTF-8 bytes count; a shorter name is left-aligned ("ab" → 0x61620000).
std::uint32_t stringToFourCharCode(std::string_view name);

/// The four characters of a code. Empty when any byte is 0x80 or above; zero bytes stay as NULs.
std::string fourCharCodeToString(std::uint32_t code);

/// The IEEE float in the first four bytes, least significant byte first, as `"flt "` keys hold
/// it. `bytes` must hold at least four.
float littleEndianFloat(std::span<const std::uint8_t> bytes);

/// Decodes a fan speed read from the SMC under its type (`"flt "`, `"fpe2"` or another).
/// `size` is the key's reported size, `bytes` what was read. A float that is not finite,
/// not representable as a 64-bit integer, or negative reads as 0 under `"flt "`; under any
/// other type such a float is not a plausible speed and the 14.2 fixed-point reading is used.
std::int64_t parseRPMValue(std::span<const std::uint8_t> bytes, std::uint32_t size, std::uint32_t dataType);

/// Decodes a temperature (°C) read from the SMC under its type: `"sp78"` (signed 8.8, most
/// significant byte first), `"flt "`, and for any other type the sp78 rule below a size of 4,
/// else the float rule. Nothing when too few bytes came back for the rule.
std::optional<double> parseTemperatureValue(std::span<const std::uint8_t> bytes, std::uint32_t size,
                                            std::uint32_t dataType);

/// Encodes a fan speed in the key's own type: 4 little-endian float bytes for `"flt "`
/// (and any other type of size 4 or more), otherwise fpe2. A negative speed is written as 0.
std::vector<std::uint8_t> encodeRPMValue(std::int64_t rpm, std::uint32_t dataType, std::uint32_t dataSize);

/// Unsigned 14.2 fixed point, most significant byte first. Saturates: below 0 gives 00 00,
/// above 16383 gives FF FC (16383.75, the largest speed the type carries).
std::array<std::uint8_t, 2> encodeFPE2(std::int64_t value);

}  // namespace tessary
