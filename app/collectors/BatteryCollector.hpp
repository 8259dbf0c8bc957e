#pragma once

// The system battery and the batteries of attached devices, from /sys/class/power_supply.

#include <string>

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
    void readSystemBattery(const std::string& folder, BatteryReadings& readings);

    SourceRoots roots_;
    MissingSourceLog log_;
};

}  // namespace tessary::app
