#include "helper/FanCurve.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace tessary {

namespace {

constexpr const char* kKeyName = "name";
constexpr const char* kKeyPoints = "points";
constexpr const char* kKeyTemperature = "temperatureC";
constexpr const char* kKeyPercent = "rpmPercent";

// Without points the fans run at the middle of their range.
constexpr double kPercentWithoutPoints = 50.0;

std::optional<double> finiteNumber(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_number()) return std::nullopt;
    double value = found->get<double>();
    // A number the JSON text wrote too large for a double has no faithful value.
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

bool byTemperature(const FanCurvePointData& a, const FanCurvePointData& b) {
    return a.temperatureC < b.temperatureC;
}

double interpolateSorted(const std::vector<FanCurvePointData>& p, double t) {
    const std::size_t n = p.size();
    if (n == 0) return kPercentWithoutPoints;
    if (n == 1) return p[0].rpmPercent;
    if (t <= p[0].temperatureC) return p[0].rpmPercent;
    if (t >= p[n - 1].temperatureC) return p[n - 1].rpmPercent;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (p[i].temperatureC <= t && t <= p[i + 1].temperatureC) {
            return p[i].rpmPercent + (t - p[i].temperatureC) / (p[i + 1].temperatureC - p[i].temperatureC) *
                                         (p[i + 1].rpmPercent - p[i].rpmPercent);
        }
    }
    return p[n - 1].rpmPercent;
}

}  // namespace

std::optional<FanCurveData> FanCurveData::decode(std::span<const std::uint8_t> json) {
    const auto document =
        nlohmann::json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;

    auto name = document.find(kKeyName);
    auto points = document.find(kKeyPoints);
    if (name == document.end() || !name->is_string()) return std::nullopt;
    if (points == document.end() || !points->is_array()) return std::nullopt;

    FanCurveData curve;
    curve.name = name->get<std::string>();
    curve.points.reserve(points->size());
    for (const auto& point : *points) {
        if (!point.is_object()) return std::nullopt;
        auto temperature = finiteNumber(point, kKeyTemperature);
        auto percent = finiteNumber(point, kKeyPercent);
        if (!temperature || !percent) return std::nullopt;
        curve.points.push_back({*temperature, *percent});
    }
    // Sorted once here rather than on every tick; stable, so equal temperatures keep the order
    // the client gave them.
    std::stable_sort(curve.points.begin(), curve.points.end(), byTemperature);
    return curve;
}

double FanCurveData::interpolate(double temperatureC) const {
    // Decoded curves arrive sorted, so a tick only checks; a curve built by hand is sorted here.
    if (std::is_sorted(points.begin(), points.end(), byTemperature))
        return interpolateSorted(points, temperatureC);
    std::vector<FanCurvePointData> sorted = points;
    std::stable_sort(sorted.begin(), sorted.end(), byTemperature);
    return interpolateSorted(sorted, temperatureC);
}

}  // namespace tessary
