#include "app/model/Readings.hpp"

#include <algorithm>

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

namespace {

void keepIf(std::optional<double>& value, PlausibleRange range) {
    if (value && !range.holds(*value)) value.reset();
}

template <typename T, typename Pred>
void eraseIf(std::vector<T>& items, Pred pred) {
    items.erase(std::remove_if(items.begin(), items.end(), pred), items.end());
}

PlausibleRange powerRange(PowerReading::Unit unit) {
    switch (unit) {
        case PowerReading::Unit::Volts:
            return kPlausibleVolts;
        case PowerReading::Unit::Amps:
            return kPlausibleAmps;
        case PowerReading::Unit::Watts:
            break;
    }
    return kPlausibleWatts;
}

}  // namespace

void dropImplausibleReadings(MachineReadings& r) {
    for (auto* percent :
         {&r.cpu.totalPercent, &r.cpu.userPercent, &r.cpu.systemPercent, &r.cpu.performanceCoresPercent,
          &r.cpu.efficiencyCoresPercent, &r.memory.usedPercent})
        keepIf(*percent, kPlausiblePercent);
    eraseIf(r.cpu.cores, [](const CoreLoad& core) { return !kPlausiblePercent.holds(core.percent); });
    keepIf(r.cpu.frequencyMHz, kPlausibleMHz);

    for (auto& gpu : r.gpu.gpus) {
        keepIf(gpu.utilizationPercent, kPlausiblePercent);
        keepIf(gpu.temperatureCelsius, kPlausibleCelsius);
    }

    auto& t = r.thermal;
    eraseIf(t.sensors, [](const TemperatureSensor& s) { return !kPlausibleCelsius.holds(s.celsius); });
    keepIf(t.cpuTemperatureCelsius, kPlausibleCelsius);
    keepIf(t.gpuTemperatureCelsius, kPlausibleCelsius);
    keepIf(t.cpuCriticalCelsius, kPlausibleCelsius);
    for (auto& fan : t.fans) {
        keepIf(fan.rpm, kPlausibleRpm);
        keepIf(fan.minRpm, kPlausibleRpm);
        keepIf(fan.maxRpm, kPlausibleRpm);
    }
    eraseIf(t.power, [](const PowerReading& p) { return !powerRange(p.unit).holds(p.value); });

    auto& b = r.battery;
    keepIf(b.percent, kPlausiblePercent);
    keepIf(b.timeRemainingMinutes, kPlausibleMinutes);
    keepIf(b.maximumCapacityPercent, kPlausibleCapacityPercent);
    keepIf(b.temperatureCelsius, kPlausibleCelsius);
    if (b.cycleCount && *b.cycleCount < 0) b.cycleCount.reset();
    for (auto& device : b.devices) keepIf(device.percent, kPlausiblePercent);

    eraseIf(r.disks.volumes, [](const Volume& v) { return !kPlausiblePercent.holds(v.usedPercent); });
    keepIf(r.disks.readBytesPerSec, kPlausibleRate);
    keepIf(r.disks.writeBytesPerSec, kPlausibleRate);
    keepIf(r.network.downloadBytesPerSec, kPlausibleRate);
    keepIf(r.network.uploadBytesPerSec, kPlausibleRate);
    for (auto& i : r.network.interfaces) {
        keepIf(i.downloadBytesPerSec, kPlausibleRate);
        keepIf(i.uploadBytesPerSec, kPlausibleRate);
    }
}

}  // namespace tessary::app
