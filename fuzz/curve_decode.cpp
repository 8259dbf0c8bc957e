// Curve JSON arrives from the client over the service connection: decode it and, when it is a
// curve, evaluate it across and beyond the temperatures a sensor can report.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "helper/FanCurve.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto curve = tessary::FanCurveData::decode(std::span<const std::uint8_t>(data, size));
    if (!curve) return 0;
    for (const auto& point : curve->points) {
        if (!std::isfinite(point.temperatureC) || !std::isfinite(point.rpmPercent)) std::abort();
    }
    for (double t : {-1e308, -40.0, 0.0, 0.5, 45.5, 95.0, 95.5, 149.9, 1e308}) {
        volatile double percent = curve->interpolate(t);
        (void)percent;
    }
    return 0;
}
