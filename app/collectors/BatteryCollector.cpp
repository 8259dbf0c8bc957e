#include "app/collectors/BatteryCollector.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace tessary::app {

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::optional<double> positive(std::optional<double> value) {
    if (value && *value > 0) return value;
    return std::nullopt;
}

double clampPercent(double value) { return std::clamp(value, 0.0, 100.0); }

}  // namespace

std::string guessDeviceKind(const std::string& name) {
    static const std::pair<const char*, const char*> kWords[] = {
        {"mouse", "mouse"},
        {"trackball", "mouse"},
        {"keyboard", "keyboard"},
        {"headset", "headset"},
        {"headphone", "headset"},
        {"earbud", "headset"},
        {"buds", "headset"},
        {"airpods", "headset"},
        {"controller", "game controller"},
        {"gamepad", "game controller"},
        {"joy-con", "game controller"},
        {" pen", "pen"},
        {"stylus", "pen"},
        {"trackpad", "trackpad"},
        {"touchpad", "trackpad"},
    };
    std::string text = " " + lower(name);
    for (const auto& [word, kind] : kWords) {
        if (text.find(word) != std::string::npos) return kind;
    }
    return "device";
}

BatteryCollector::BatteryCollector(SourceRoots roots) : roots_(std::move(roots)), log_("battery") {}

BatteryReadings BatteryCollector::sample() {
    BatteryReadings readings;
    std::string root = roots_.sys("class/power_supply");
    auto supplies = listFolder(root);
    if (supplies.empty()) log_.missing(root, "missing or empty");
    bool sawExternal = false;
    bool externalOnline = false;
    for (const auto& supply : supplies) {
        std::string folder = root + "/" + supply;
        std::string type = readLine(folder + "/type").value_or("");
        std::string scope = readLine(folder + "/scope").value_or("");
        if (type == "Battery" && scope != "Device") {
            if (!readings.hasBattery) readSystemBattery(folder, readings);  // the first system battery
        } else if (type == "Battery" && scope == "Device") {
            DeviceBattery device;
            auto model = readLine(folder + "/model_name");
            device.name = model && !model->empty() ? *model : supply;
            device.kind = guessDeviceKind(device.name);
            if (auto capacity = readNumber(folder + "/capacity")) device.percent = clampPercent(*capacity);
            readings.devices.push_back(std::move(device));
        } else if (type == "Mains" || type.rfind("USB", 0) == 0) {
            if (scope == "Device") continue;
            sawExternal = true;
            if (readInteger(folder + "/online").value_or(0) == 1) externalOnline = true;
        }
    }
    if (readings.hasBattery) {
        if (sawExternal) readings.pluggedIn = externalOnline;
        if (readings.charging && *readings.charging) readings.pluggedIn = true;
    } else if (sawExternal) {
        readings.pluggedIn = externalOnline;
    }
    return readings;
}

void BatteryCollector::readSystemBattery(const std::string& folder, BatteryReadings& readings) {
    readings.hasBattery = true;
    auto read = [&](const char* name) { return readNumber(folder + "/" + name); };

    // Energy (µWh, µW) where the firmware reports it, else charge (µAh, µA).
    auto now = read("energy_now");
    auto full = read("energy_full");
    auto design = read("energy_full_design");
    auto rate = read("power_now");
    if (!now || !full) {
        now = read("charge_now");
        full = read("charge_full");
        design = read("charge_full_design");
        rate = read("current_now");
    }
    if (auto capacity = read("capacity")) {
        readings.percent = clampPercent(*capacity);
    } else if (now && positive(full)) {
        readings.percent = clampPercent(100.0 * *now / *full);
    }

    auto status = readLine(folder + "/status").value_or("Unknown");
    if (status == "Charging") {
        readings.charging = true;
    } else if (status == "Discharging" || status == "Not charging" || status == "Full") {
        readings.charging = false;
    }
    if (status == "Discharging") readings.pluggedIn = false;

    if (rate) rate = std::abs(*rate);  // some firmware reports a negative rate while discharging
    if (positive(rate) && now) {
        if (status == "Discharging") {
            readings.timeRemainingMinutes = *now / *rate * 60.0;
        } else if (status == "Charging" && full && *full > *now) {
            readings.timeRemainingMinutes = (*full - *now) / *rate * 60.0;
        }
    }
    if (!readings.timeRemainingMinutes) {
        const char* file = status == "Charging"      ? "time_to_full_now"
                           : status == "Discharging" ? "time_to_empty_now"
                                                     : nullptr;
        if (file != nullptr) {
            if (auto seconds = positive(read(file))) readings.timeRemainingMinutes = *seconds / 60.0;
        }
    }

    if (auto cycles = readInteger(folder + "/cycle_count"); cycles && *cycles >= 0)
        readings.cycleCount = static_cast<int>(*cycles);
    if (positive(full) && positive(design)) readings.maximumCapacityPercent = 100.0 * *full / *design;
    if (auto tenths = read("temp")) readings.temperatureCelsius = *tenths / 10.0;
}

}  // namespace tessary::app
