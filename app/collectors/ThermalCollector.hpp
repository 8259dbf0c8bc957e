#pragma once

// Temperatures, fans and power from every hwmon chip, thermal zones when hwmon has no
// temperature, and RAPL energy counters (powercap) turned into watts between two samples.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/collectors/KeptSources.hpp"
#include "app/collectors/SourceFiles.hpp"
#include "app/collectors/SourceRoots.hpp"
#include "app/model/Readings.hpp"
#include "platform/base/Time.hpp"

namespace tessary::app {

class ThermalCollector {
public:
    ThermalCollector(SourceRoots roots, const Clock& clock);
    ThermalReadings sample();

private:
    void readHwmon(ThermalReadings& readings);
    void readThermalZones(ThermalReadings& readings, bool addSensors);
    void readRapl(ThermalReadings& readings);

    /// What one hwmon chip offers, found once per layout: its inputs' paths, with their labels
    /// and limits.
    struct ChipPlan {
        struct Temperature {
            std::string input, label;
            std::optional<double> critical;
        };
        struct Fan {
            std::string input, name;
            std::optional<double> minRpm, maxRpm;
        };
        std::string folder, chip;
        std::vector<Temperature> temperatures;
        std::vector<Fan> fans;
    };
    void planChips();

    /// The numbered inputs of one kind in a hwmon folder, found once per layout.
    const std::vector<std::string>& inputsOf(const std::string& folder, const char* kind);

    SourceRoots roots_;
    const Clock& clock_;
    MissingSourceLog log_;
    KeptSources files_;
    std::uint64_t inputsLayout_ = 0;                          // the layout inputs_ were found in
    std::map<std::string, std::vector<std::string>> inputs_;  // folder + kind -> indexes
    std::optional<std::uint64_t> chipsLayout_;                // the layout chips_ were planned in
    std::vector<ChipPlan> chips_;
    struct Energy {
        std::uint64_t microjoules = 0;
        Clock::TimePoint at;
    };
    std::map<std::string, Energy> previousEnergy_;  // powercap zone -> last counter
};

}  // namespace tessary::app
