#pragma once

// The system battery and the batteries of attached devices, from /sys/class/power_supply.

#include <optional>
#include <string>
#include <vector>

#include "app/collectors/SourceFiles.hpp"
#include "app/collectors/SourceRoots.hpp"
#include "app/model/Readings.hpp"

namespace tessary::app {

/// "mouse", "keyboard", "headset", "game controller", "pen" or "device", guessed from a name.
std::string guessDeviceKind(const std::string& name);

class BatteryCollector {
public:
    explicit BatteryCollector(SourceRoots roots);
    BatteryReadings sample();

private:
    struct SystemBattery {
        BatteryReadings readings;  // as if it were the only one
        bool energy = false;       // counters in µWh / µW, else µAh / µA
        std::optional<double> now, full, design, rate;
        std::string status;
    };
    static SystemBattery readSystemBattery(const std::string& folder);
    static BatteryReadings combine(const std::vector<SystemBattery>& batteries);

    SourceRoots roots_;
    MissingSourceLog log_;
};

}  // namespace tessary::app
