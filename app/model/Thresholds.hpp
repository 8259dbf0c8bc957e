#pragma once

#include <optional>
#include <string>

#include "app/model/Readings.hpp"

// The marks more than one part of the application judges readings by, written once.

namespace tessary::app {

/// The helper's thermal watchdog: above this CPU temperature an active fan curve gives way to
/// full speed. Also where a temperature counts as critical (the widget's thermal state, the
/// insights).
inline constexpr double kCriticalCelsius = 95.0;
/// From here a temperature is a warning (the widget's thermal state, the insights).
inline constexpr double kWarningCelsius = 85.0;
/// From here the widget's thermal state is "Fair" rather than "Nominal".
inline constexpr double kFairCelsius = 70.0;

/// Battery health from maximum capacity, in percent of design: "Good" from the first mark, "Fair"
/// from the second, "Service Recommended" below (the insights warn and turn critical there).
inline constexpr double kBatteryHealthGoodPercent = 80.0;
inline constexpr double kBatteryHealthFairPercent = 60.0;

/// Battery health from maximum capacity: "Good", "Fair" or "Service Recommended" by the marks
/// above; nothing when the capacity is unknown.
inline std::optional<std::string> batteryHealthLabel(const BatteryReadings& battery) {
    if (!battery.hasBattery || !battery.maximumCapacityPercent) return std::nullopt;
    if (*battery.maximumCapacityPercent >= kBatteryHealthGoodPercent) return "Good";
    if (*battery.maximumCapacityPercent >= kBatteryHealthFairPercent) return "Fair";
    return "Service Recommended";
}

}  // namespace tessary::app
