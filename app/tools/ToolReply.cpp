/*
 * Builds the answer to one tool call and writes it as a single JSON line, and turns raw readings
 * into the rounded numbers, units and timestamps such answers carry. Either factory sets `ok`, and
 * line() goes by that flag alone when it chooses which members to send.
 */
#include "app/tools/ToolReply.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/foundation/ByteCountFormatter.hpp"
#include "platform/foundation/ISO8601DateFormatter.hpp"

namespace tessary::app {

ToolReply ToolReply::success(std::string text, nlohmann::json json) {
    return ToolReply{true, std::move(text), std::move(json), {}};
}

ToolReply ToolReply::failure(std::string message) {
    return ToolReply{false, {}, nullptr, std::move(message)};
}

// Indent -1 keeps the object on one line and line feeds inside strings are escaped, so a line feed
// can mark the end of the reply.
std::string ToolReply::line() const {
    nlohmann::json reply = nlohmann::json::object();
    reply["ok"] = ok;
    if (ok) {
        reply["text"] = text;
        reply["json"] = json;
    } else {
        reply["error"] = error;
    }
    // Names from the machine (labels, process names) are not always UTF-8.
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json jsonOrNull(const std::optional<double>& value) {
    if (!value || !std::isfinite(*value)) return nullptr;
    return *value;
}

double rounded(double value, int decimals) {
    // With one decimal, 56.349 scales to 563.49, rounds to 563 and comes back as 56.3; halves
    // round away from zero.
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

std::string percentText(double percent) {
    char text[32];
    std::snprintf(text, sizeof text, percent < 10 && percent != 0 ? "%.1f%%" : "%.0f%%", percent);
    return text;
}

std::string celsiusText(double celsius) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f °C", celsius);
    return text;
}

std::string bytesText(double bytes) {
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
