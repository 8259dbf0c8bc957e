/*
 * Formats readings for tool answers: a missing or non-finite number becomes JSON null, while text
 * gets its unit. Rates go through the byte formatter, so sizes and rates read alike.
 */
#include "app/tools/ToolText.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/foundation/ByteCountFormatter.hpp"
#include "platform/foundation/ISO8601DateFormatter.hpp"

namespace tessary::app {

nlohmann::json jsonOrNull(const std::optional<double>& value) {
    if (!value || !std::isfinite(*value)) return nullptr;
    return *value;
}

double rounded(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

std::string percentText(double percent) {
    char text[32];
    // The format is chosen before rounding, so 9.96 prints as "10.0%" but 10 as "10%"; zero gets
    // no decimal.
    std::snprintf(text, sizeof text, percent < 10 && percent != 0 ? "%.1f%%" : "%.0f%%", percent);
    return text;
}

std::string celsiusText(double celsius) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f °C", celsius);
    return text;
}

std::string bytesText(double bytes) {
    // NaN would pass through the clamp unchanged and has no integer value, so it counts as 0
    // bytes, as do the infinities.
    if (!std::isfinite(bytes)) bytes = 0;
    const double limit = static_cast<double>(std::numeric_limits<std::int64_t>::max());
    return foundation::formatByteCountMemoryStyle(
        static_cast<std::int64_t>(std::clamp(bytes, -limit, limit)));
}

std::string rateText(double bytesPerSecond) { return bytesText(bytesPerSecond) + "/s"; }

std::string isoText(std::int64_t unixSeconds) {
    foundation::Date date{std::chrono::seconds(unixSeconds)};
    return foundation::formatISO8601(date).value_or("");
}

}  // namespace tessary::app
