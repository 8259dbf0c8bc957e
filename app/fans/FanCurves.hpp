#pragma once

// The fan curves the application offers: four built-in presets and the user's own curves from
// the settings. Every curve here is sound before it reaches the helper (the helper itself takes
// any curve that decodes), so a typo in the settings never drives the fans.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/Logger.hpp"

namespace tessary::app {

struct CurvePoint {
    double temperatureC = 0;  ///< CPU temperature
    double rpmPercent = 0;    ///< percent of the range between each fan's minimum and maximum
    bool operator==(const CurvePoint&) const = default;
};

struct FanCurve {
    std::string id;    ///< "balanced", or the user's id
    std::string name;  ///< "Balanced", or the user's name
    bool builtIn = false;
    std::vector<CurvePoint> points;  ///< ascending temperatures

    /// {"id", "name", "builtIn", "points": [{"temperatureC", "rpmPercent"}]}, as get_fan_status lists it.
    nlohmann::json toJSON() const;
    /// The curve in the helper's format: {"name": ..., "points": [{"temperatureC", "rpmPercent"}]}.
    std::vector<std::uint8_t> helperJSON() const;
};

/// Limits a custom curve must keep (the built-in ones keep them too).
inline constexpr std::size_t kMaxCurvePoints = 32;
inline constexpr std::size_t kMaxCurveIdLength = 64;
inline constexpr std::size_t kMaxCurveNameLength = 64;
inline constexpr double kMinCurveTemperatureC = 0;
inline constexpr double kMaxCurveTemperatureC = 110;

/// Silent, Balanced, Performance, Full Speed (docs/fan-tools.md gives their points).
const std::vector<FanCurve>& builtInCurves();

/// Checks one custom curve as the settings hold it ({"id", "name", "points"}); the reason when
/// it is refused. `taken` are the ids and names already in use (compared case-insensitively).
struct CurveCheck {
    std::optional<FanCurve> curve;
    std::string label;   ///< what to call the curve in a log line: its name, else its id, else its position
    std::string reason;  ///< why it was refused
};
CurveCheck checkCustomCurve(const nlohmann::json& entry, std::size_t position,
                            const std::vector<FanCurve>& taken);

/// The built-in curves followed by every sound custom curve of `fanCurves` (the settings' value:
/// an array, or a text holding one). Each refused entry is logged at error level with its name
/// and the reason; a value that is not an array at all is logged once.
std::vector<FanCurve> loadCurves(const nlohmann::json& fanCurves, const log::Logger& logger);

/// The curve whose id or name matches `wanted` (case-insensitive, surrounding blanks ignored).
const FanCurve* findCurve(const std::vector<FanCurve>& curves, std::string_view wanted);

}  // namespace tessary::app
