#pragma once

// Reading the arguments of a tool call, the same way for every tool.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

namespace tessary::app {

/// What a tool answers when its arguments are not an object.
inline constexpr const char* kArgumentsNotAnObject = "The arguments must be a JSON object.";

/// The magnitude below which a whole number is taken as written: anything a 64-bit integer holds,
/// so a number out of a tool's range is named as such rather than as no whole number.
inline constexpr double kAnyWholeNumber = 9.0e18;

/// The arguments object; a missing one (null) counts as empty, anything else but an object is
/// refused.
std::optional<nlohmann::json> argumentsObject(const nlohmann::json& arguments);

/// The member `name` of `arguments`, null when it is absent (or `arguments` is not an object).
const nlohmann::json* argumentMember(const nlohmann::json& arguments, const char* name);

/// The integer in `value` when it is a whole JSON number (5 and 5.0 both are; 1.5, "1" and true
/// are not) whose magnitude is below `magnitudeBelow`; each caller names the largest magnitude
/// it can take.
std::optional<std::int64_t> wholeNumber(const nlohmann::json& value, double magnitudeBelow);

}  // namespace tessary::app
