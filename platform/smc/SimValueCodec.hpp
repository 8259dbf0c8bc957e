#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tessary::smc {

/// The simulator's own handling of the few SMC value types it models, so it can show and
/// change values as numbers: "flt " (little-endian float), "fpe2" (unsigned 14.2, big-endian),
/// "sp78" (signed 8.8, big-endian), "ui8 ", "ui16", "ui32" (unsigned, big-endian) and "flag".
/// This is not the helper's fan-speed codec; it only serves the model and its control tool.
namespace simvalue {

/// The natural size of a known type; nothing for a type the simulator does not model.
std::optional<std::uint32_t> naturalSize(std::string_view type);

/// `value` in `type`, filling `size` bytes (zero-padded beyond the natural size). Values are
/// rounded and saturated to what the type can hold. Nothing for an unknown type, a size below
/// the natural size, or a value that is not finite.
std::optional<std::vector<std::uint8_t>> encode(std::string_view type, std::uint32_t size, double value);

/// The number held in `bytes` under `type`; nothing for an unknown type or too few bytes.
std::optional<double> decode(std::string_view type, std::span<const std::uint8_t> bytes);

}  // namespace simvalue
}  // namespace tessary::smc
