/*
 * Turns sysfs temperature, fan, power and energy files into one set of readings per sample() call.
 * The plan of chips, paths, labels and limits is kept between samples and rebuilt when files_
 * reports another layout, while the measured values are read anew. The hwmon pass runs first, the
 * thermal zones then fill in what it left empty, and the powercap pass compares its counters with
 * those stored by the previous sample. RAPL power therefore needs repeated calls on the same
 * object.
 */
#include "app/collectors/ThermalCollector.hpp"

#include <algorithm>

namespace tessary::app {

namespace {

// Numbered inputs of one kind in a hwmon folder: "temp" finds temp1_input, temp2_input, ...
std::vector<std::string> inputsOf(const std::vector<std::string>& files, const std::string& kind) {
    std::vector<std::string> indexes;
    for (const auto& file : files) {
        if (file.rfind(kind, 0) != 0) continue;
        auto underscore = file.find('_');
        if (underscore == std::string::npos || underscore == kind.size()) continue;
        std::string suffix = file.substr(underscore);
        std::string index = file.substr(kind.size(), underscore - kind.size());
        // The text between the kind and the first underscore must be a number, because a short
        // kind is also a prefix of other names: for "in", "in0_input" gives "0", but
        // "intrusion0_alarm" gives "trusion0" and is dropped.
        if (!parseInteger(index)) continue;
        // A power input may offer only an average, so either file is enough to list its index;
        // readHwmon() then tries them in that order.
        if (suffix == "_input" || (kind == "power" && suffix == "_average")) {
            // With both power1_input and power1_average present, index "1" turns up twice but must
            // be listed once, or the same power would be reported twice.
            if (std::find(indexes.begin(), indexes.end(), index) == indexes.end()) indexes.push_back(index);
        }
    }
    std::sort(indexes.begin(), indexes.end(), naturalLess);
    return indexes;
}

// Drivers whose first readable temperature stands for the GPU in readHwmon().
bool isGpuChip(const std::string& chip) { return chip == "amdgpu" || chip == "nouveau" || chip == "radeon"; }

// A substring match, so "cpu-thermal" and "soc_thermal" count, while "acpitz" does not.
bool isCpuZone(const std::string& type) {
    return type == "x86_pkg_temp" || type.find("cpu") != std::string::npos ||
           type.find("soc") != std::string::npos || type.find("SOC") != std::string::npos;
}

}  // namespace

ThermalCollector::ThermalCollector(SourceRoots roots, const Clock& clock)
    : roots_(std::move(roots)), clock_(clock), log_("thermal"), files_(clock) {}

const std::vector<std::string>& ThermalCollector::inputsOf(const std::string& folder, const char* kind) {
    // One layout number covers the whole cache: when it changes, the indexes of every folder are
    // dropped together and found again on demand.
    if (inputsLayout_ != files_.layouts()) {
        inputs_.clear();
        inputsLayout_ = files_.layouts();
    }
    std::string key = folder + "/" + kind;
    auto it = inputs_.find(key);
    // The qualified name is needed because this member hides the free function that does the
    // matching. References into the map stay valid while other keys are added, and end when a new
    // layout clears it.
    if (it == inputs_.end()) it = inputs_.emplace(key, app::inputsOf(files_.list(folder), kind)).first;
    return it->second;
}

ThermalReadings ThermalCollector::sample() {
    files_.beginSample();
    ThermalReadings readings;
    readHwmon(readings);
    // Must follow readHwmon(): zones are listed as sensors only when no chip gave a temperature,
    // and they supply the CPU temperature only if it is still unset.
    readThermalZones(readings, readings.sensors.empty());
    readRapl(readings);
    return readings;
}

void ThermalCollector::planChips() {
    // chipsLayout_ starts empty and so equals no layout number, which makes the first call plan in
    // any case.
    if (chipsLayout_ == files_.layouts()) return;
    chipsLayout_ = files_.layouts();
    chips_.clear();
    std::string root = roots_.sys("class/hwmon");
    const auto& chips = files_.list(root);
    if (chips.empty()) log_.missing(root, "missing or without chips");
    for (const auto& folderName : chips) {
        ChipPlan plan;
        plan.folder = root + "/" + folderName;
        plan.chip = files_.fixedLine(plan.folder + "/name").value_or(folderName);
        // A limit that is absent or not a number becomes an empty optional, so the input itself is
        // still planned.
        auto fixedNumber = [&](const std::string& path) -> std::optional<double> {
            if (const auto& text = files_.fixedLine(path)) return parseNumber(*text);
            return std::nullopt;
        };
        for (const auto& index : inputsOf(plan.folder, "temp")) {
            const std::string prefix = plan.folder + "/temp" + index;
            const auto& text = files_.fixedLine(prefix + "_label");
            // An empty label file counts as no label, and the sensor is then named by its index,
            // as in "temp1". Fans also get the chip's name in front, as in "nct6775 fan2".
            plan.temperatures.push_back({prefix + "_input", text && !text->empty() ? *text : "temp" + index,
                                         fixedNumber(prefix + "_crit")});
        }
        for (const auto& index : inputsOf(plan.folder, "fan")) {
            const std::string prefix = plan.folder + "/fan" + index;
            const auto& text = files_.fixedLine(prefix + "_label");
            // Limits: set by the driver or the user, read with the layout.
            plan.fans.push_back({prefix + "_input",
                                 text && !text->empty() ? *text : plan.chip + " fan" + index,
                                 fixedNumber(prefix + "_min"), fixedNumber(prefix + "_max")});
        }
        chips_.push_back(std::move(plan));
    }
}

void ThermalCollector::readHwmon(ThermalReadings& readings) {
    planChips();
    // Counts across all chips, and also counts fans whose speed can't be read, so a failed read
    // doesn't shift the ids of the fans after it.
    int fanId = 0;
    for (const auto& plan : chips_) {
        const std::string& folder = plan.folder;
        const std::string& chip = plan.chip;
        auto label = [&](const std::string& kind, const std::string& index) {
            const auto& text = files_.fixedLine(folder + "/" + kind + index + "_label");
            return text && !text->empty() ? *text : kind + index;
        };

        for (const auto& temperature : plan.temperatures) {
            auto milli = files_.readNumber(temperature.input);
            if (!milli) continue;
            // The kernel gives millidegrees: 45500 becomes 45.5.
            double celsius = *milli / 1000.0;
            const std::string& name = temperature.label;
            readings.sensors.push_back({chip, name, celsius});
            const auto& critical = temperature.critical;
            bool cpuSource =
                (chip == "coretemp" && name == "Package id 0") || (chip == "k10temp" && name == "Tctl");
            // The first matching sensor wins, and the critical limit is taken from that same
            // sensor so the two values belong together. A limit of zero or less is treated as not
            // given.
            if (cpuSource && !readings.cpuTemperatureCelsius) {
                readings.cpuTemperatureCelsius = celsius;
                if (critical && *critical > 0) readings.cpuCriticalCelsius = *critical / 1000.0;
            }
            if (isGpuChip(chip) && !readings.gpuTemperatureCelsius) readings.gpuTemperatureCelsius = celsius;
        }
        for (const auto& planned : plan.fans) {
            FanReading fan;
            fan.id = fanId++;
            fan.name = planned.name;
            // Unlike a temperature, a fan without a readable speed is kept, with rpm empty and its
            // name and limits intact.
            fan.rpm = files_.readNumber(planned.input);
            fan.minRpm = planned.minRpm;
            fan.maxRpm = planned.maxRpm;
            readings.fans.push_back(std::move(fan));
        }
        for (const auto& index : inputsOf(folder, "power")) {
            auto micro = files_.readNumber(folder + "/power" + index + "_input");
            // The average is read only when the instantaneous value can't be. Both are in
            // microwatts, so 15000000 becomes 15 W.
            if (!micro) micro = files_.readNumber(folder + "/power" + index + "_average");
            if (micro)
                readings.power.push_back(
                    {chip + " " + label("power", index), PowerReading::Unit::Watts, *micro / 1e6});
        }
        for (const auto& index : inputsOf(folder, "in")) {
            // Voltages come in millivolts and the currents below in milliamps: 12000 becomes 12 V.
            if (auto milli = files_.readNumber(folder + "/in" + index + "_input"))
                readings.power.push_back(
                    {chip + " " + label("in", index), PowerReading::Unit::Volts, *milli / 1000.0});
        }
        for (const auto& index : inputsOf(folder, "curr")) {
            if (auto milli = files_.readNumber(folder + "/curr" + index + "_input"))
                readings.power.push_back(
                    {chip + " " + label("curr", index), PowerReading::Unit::Amps, *milli / 1000.0});
        }
    }
}

void ThermalCollector::readThermalZones(ThermalReadings& readings, bool addSensors) {
    std::string root = roots_.sys("class/thermal");
    for (const auto& zone : files_.list(root)) {
        // The folder also holds cooling devices, which have no place here.
        if (zone.rfind("thermal_zone", 0) != 0) continue;
        std::string folder = root + "/" + zone;
        auto milli = files_.readNumber(folder + "/temp");
        if (!milli) continue;
        std::string type = files_.fixedLine(folder + "/type").value_or(zone);
        double celsius = *milli / 1000.0;
        if (addSensors) readings.sensors.push_back({"thermal_zone", type, celsius});
        // This runs even when addSensors is false: a machine whose hwmon chips give no CPU
        // temperature still gets one from the first matching zone.
        if (!readings.cpuTemperatureCelsius && isCpuZone(type)) {
            readings.cpuTemperatureCelsius = celsius;
            for (int trip = 0; trip < 32; ++trip) {
                std::string prefix = folder + "/trip_point_" + std::to_string(trip);
                const auto& kind = files_.fixedLine(prefix + "_type");
                // Trip points are numbered from 0 without gaps, so the first missing type file
                // ends the search; the bound of 32 limits it in any case.
                if (!kind) break;
                if (*kind != "critical") continue;
                const auto& criticalText = files_.fixedLine(prefix + "_temp");
                if (auto critical = criticalText ? parseNumber(*criticalText) : std::nullopt;
                    critical && *critical > 0)
                    readings.cpuCriticalCelsius = *critical / 1000.0;
                // Only the first critical trip point is considered, even if its temperature turns
                // out to be unusable.
                break;
            }
        }
    }
}

void ThermalCollector::readRapl(ThermalReadings& readings) {
    std::string root = roots_.sys("class/powercap");
    auto now = clock_.now();
    // Collects just the zones read in this sample. It replaces previousEnergy_ at the end, so a
    // zone that vanished or failed is forgotten and needs a new baseline before it reports power
    // again.
    std::map<std::string, Energy> current;
    for (const auto& zone : files_.list(root)) {
        // intel-rapl:0, intel-rapl:0:1, ... (the bare "intel-rapl" is the control type)
        if (zone.find(':') == std::string::npos) continue;
        std::string folder = root + "/" + zone;
        auto energy = files_.readInteger(folder + "/energy_uj");
        if (!energy || *energy < 0) {
            log_.missing(folder + "/energy_uj", "unreadable (root only on this kernel)");
            continue;
        }
        Energy reading{static_cast<std::uint64_t>(*energy), now};
        // Stored before the checks below, so a zone that yields no power this time still serves as
        // the baseline for the next sample.
        current[zone] = reading;
        auto before = previousEnergy_.find(zone);
        if (before == previousEnergy_.end()) continue;
        auto seconds = std::chrono::duration<double>(now - before->second.at).count();
        // Without elapsed time there is no rate, and the division below would fail.
        if (seconds <= 0) continue;
        std::uint64_t delta = 0;
        if (reading.microjoules >= before->second.microjoules) {
            delta = reading.microjoules - before->second.microjoules;
        } else {
            const auto& rangeText = files_.fixedLine(folder + "/max_energy_range_uj");
            auto range = rangeText ? parseInteger(*rangeText) : std::nullopt;
            // A range below the old counter can't explain a wrap, and the unsigned subtraction
            // below would underflow, so the zone is skipped for this sample.
            if (!range || static_cast<std::uint64_t>(*range) < before->second.microjoules) continue;
            // The counter wrapped: the rest up to the range plus what was counted since. With a
            // range of 1000, 900 before and 50 now, delta is 1000 - 900 + 50 = 150.
            delta = static_cast<std::uint64_t>(*range) - before->second.microjoules + reading.microjoules;
        }
        std::string name = files_.fixedLine(folder + "/name").value_or(zone);
        // Microjoules to joules, then per second: 30000000 over 2 seconds is 15 W.
        readings.power.push_back(
            {"RAPL " + name, PowerReading::Unit::Watts, static_cast<double>(delta) / 1e6 / seconds});
    }
    previousEnergy_ = std::move(current);
}

}  // namespace tessary::app
