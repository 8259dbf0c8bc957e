#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::smcsim {

/// Exit statuses of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

inline constexpr const char* kProgramName = "tessary-smc-sim";

/// The whole usage text, printed for --help and after a usage error.
extern const char* const kUsage;

/// A number written in full (no trailing text) and finite; nothing otherwise.
std::optional<double> parseNumber(std::string_view text);
/// A whole number in decimal.
std::optional<std::int64_t> parseInteger(std::string_view text);
/// A 32-bit return code: signed decimal (-536870207) or hexadecimal (0xe00002c1).
std::optional<std::int32_t> parseReturnCode(std::string_view text);

/// Prints "tessary-smc-sim: MESSAGE" and the usage hint on stderr; returns kExitUsage.
int usageError(const std::string& message);

}  // namespace tessary::smcsim
