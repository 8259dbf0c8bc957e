#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::app {

// How the tools write numbers, sizes and times in their texts and JSON.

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
