#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::app {

/// What one tool call answers: on success a text for the model and a JSON object, otherwise a
/// message for the user.
struct ToolReply {
    bool ok = false;
    std::string text;
    nlohmann::json json;
    std::string error;

    static ToolReply success(std::string text, nlohmann::json json);
    static ToolReply failure(std::string message);

    /// The reply line without its line feed: {"ok":true,"text":...,"json":...} or
    /// {"ok":false,"error":...}. Text that is not UTF-8 is replaced, never refused.
    std::string line() const;
};

/// A JSON number, or null for an empty reading.
nlohmann::json jsonOrNull(const std::optional<double>& value);
/// The value rounded to `decimals` places, so replies do not carry measuring noise.
double rounded(double value, int decimals);

/// "42%" / "42.5%" (one decimal under 10).
std::string percentText(double percent);
/// "56.3 °C".
std::string celsiusText(double celsius);
/// The 1024-based byte count ("1.5 GB").
std::string bytesText(double bytes);
/// "1.5 MB/s".
std::string rateText(double bytesPerSecond);
/// ISO 8601 of unix seconds, in UTC ("2026-12-16T21:40:00Z").
std::string isoText(std::int64_t unixSeconds);

}  // namespace tessary::app
