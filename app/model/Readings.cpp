#include "app/model/Readings.hpp"

namespace tessary::app {

const char* memoryPressureName(MemoryPressure pressure) {
    switch (pressure) {
        case MemoryPressure::Nominal:
            return "nominal";
        case MemoryPressure::Warning:
            return "warning";
        case MemoryPressure::Critical:
            return "critical";
    }
    return "nominal";
}

const char* smartStatusName(SmartStatus status) {
    switch (status) {
        case SmartStatus::Verified:
            return "Verified";
        case SmartStatus::Failing:
            return "Failing";
        case SmartStatus::Unknown:
            return "Unknown";
    }
    return "Unknown";
}

std::optional<double> ThermalReadings::hottestCelsius() const {
    std::optional<double> hottest;
    for (const auto& sensor : sensors) {
        if (!hottest || sensor.celsius > *hottest) hottest = sensor.celsius;
    }
    for (const auto reading : {cpuTemperatureCelsius, gpuTemperatureCelsius}) {
        if (reading && (!hottest || *reading > *hottest)) hottest = reading;
    }
    return hottest;
}

}  // namespace tessary::app
