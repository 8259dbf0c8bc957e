#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessary {

/// One point of a fan curve: a CPU temperature and the fan speed wanted there, in percent of
/// the range between each fan's minimum and maximum.
struct FanCurvePointData {
    double temperatureC = 0.0;
    double rpmPercent = 0.0;

    bool operator==(const FanCurvePointData&) const = default;
};

/// A fan curve as the client sends it. Points come in any order; nothing beyond the decoding
/// is checked (count, ranges, duplicates are all accepted). Decoding sorts the points by
/// temperature (stable: equal temperatures keep the order given).
struct FanCurveData {
    std::string name;
    std::vector<FanCurvePointData> points;

    /// Decodes one JSON object {"name": string, "points": [{"temperatureC": number,
    /// "rpmPercent": number}, ...]}; other keys are ignored. Nothing for malformed JSON, a
    /// missing key, a value of another type, or a number too large to be a double. The points
    /// come back sorted by temperature.
    static std::optional<FanCurveData> decode(std::span<const std::uint8_t> json);

    /// The speed percentage at `temperatureC`: 50 without points, the single point's value
    /// with one, the end values outside the range, linear between the two points around it.
    /// Points of equal temperature keep their order, so the first one given wins. Points out
    /// of order (a curve built by hand) are sorted on a copy.
    double interpolate(double temperatureC) const;
};

}  // namespace tessary
