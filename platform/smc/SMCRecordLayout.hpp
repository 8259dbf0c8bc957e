#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/smc/SMCTransport.hpp"

namespace tessary::smc {

/// Byte offsets of the fields the SMC user client reads and fills in a Record. Fields are
/// little-endian (host order on every machine the helper runs on); everything else is reserved.
inline constexpr std::size_t kKeyOffset = 0;
inline constexpr std::size_t kDataSizeOffset = 28;
inline constexpr std::size_t kDataTypeOffset = 32;
inline constexpr std::size_t kAttributesOffset = 36;
inline constexpr std::size_t kCommandOffset = 42;
inline constexpr std::size_t kBytesOffset = 48;
/// Most value bytes one record carries.
inline constexpr std::size_t kMaxValueBytes = 32;

/// The command byte values the SMC understands here.
inline constexpr std::uint8_t kCommandReadBytes = 5;
inline constexpr std::uint8_t kCommandWriteBytes = 6;
inline constexpr std::uint8_t kCommandReadKeyInfo = 9;

/// Attribute bits of a key: readable, writable; the rest are carried but not interpreted.
inline constexpr std::uint8_t kAttributeRead = 0x80;
inline constexpr std::uint8_t kAttributeWrite = 0x40;
/// What a typical writable key (fan target, mode) and a sensor report.
inline constexpr std::uint8_t kAttributesReadWrite = 0xD4;
inline constexpr std::uint8_t kAttributesReadOnly = 0x90;

/// Little-endian 32-bit field access at a fixed offset.
inline std::uint32_t loadField32(const Record& record, std::size_t offset) {
    return static_cast<std::uint32_t>(record[offset]) | static_cast<std::uint32_t>(record[offset + 1]) << 8 |
           static_cast<std::uint32_t>(record[offset + 2]) << 16 |
           static_cast<std::uint32_t>(record[offset + 3]) << 24;
}

inline void storeField32(Record& record, std::size_t offset, std::uint32_t value) {
    record[offset] = static_cast<std::uint8_t>(value);
    record[offset + 1] = static_cast<std::uint8_t>(value >> 8);
    record[offset + 2] = static_cast<std::uint8_t>(value >> 16);
    record[offset + 3] = static_cast<std::uint8_t>(value >> 24);
}

/// Packs a four-character name (key or type) into its code, first character in the most
/// significant byte; shorter names are left-aligned, longer ones cut after four bytes.
constexpr std::uint32_t fourCharCode(std::string_view name) {
    std::uint32_t code = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto byte = i < name.size() ? static_cast<std::uint8_t>(name[i]) : std::uint8_t{0};
        code |= static_cast<std::uint32_t>(byte) << (24 - 8 * i);
    }
    return code;
}

/// The four characters of a code, as they are (NULs kept).
inline std::string fourCharName(std::uint32_t code) {
    std::string name(4, '\0');
    for (std::size_t i = 0; i < 4; ++i) name[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
    return name;
}

}  // namespace tessary::smc
