/*
 * Gives tool handlers one way to take apart their JSON arguments, reporting unusable input through
 * empty or null results instead of exceptions.
 */
#include "app/toolkit/ToolArguments.hpp"

#include <cmath>

namespace tessary::app {

std::optional<nlohmann::json> argumentsObject(const nlohmann::json& arguments) {
    if (arguments.is_null()) return nlohmann::json::object();
    if (!arguments.is_object()) return std::nullopt;
    return arguments;
}

// The pointer leads into `arguments`, which must outlive its use.
const nlohmann::json* argumentMember(const nlohmann::json& arguments, const char* name) {
    if (!arguments.is_object()) return nullptr;
    auto found = arguments.find(name);
    return found == arguments.end() ? nullptr : &*found;
}

std::optional<std::int64_t> wholeNumber(const nlohmann::json& value, double magnitudeBelow) {
    double number = 0;
    // Unsigned is tested first because is_number_integer is true for unsigned values as well.
    if (value.is_number_unsigned()) {
        number = static_cast<double>(value.get<std::uint64_t>());
    } else if (value.is_number_integer()) {
        number = static_cast<double>(value.get<std::int64_t>());
    } else if (value.is_number_float()) {
        number = value.get<double>();
        if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // The negated test also guards the casts below, which need a limit no larger than the int64
    // range.
    if (!(std::fabs(number) < magnitudeBelow)) return std::nullopt;
    // Integers are read again from the JSON, since a double would turn 9007199254740993 into
    // 9007199254740992.
    if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return static_cast<std::int64_t>(number);
}

}  // namespace tessary::app
