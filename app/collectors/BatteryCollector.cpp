/*
 * Turns the kernel's power supply folders into one battery summary plus a list of attached
 * devices. Each sample lists the folders afresh and sorts them by their type and scope files into
 * system batteries, device batteries and external power. System batteries are read one at a time
 * and then merged, and only after that is external power applied, since it can overrule what a
 * battery's own status suggested. Apart from the log for missing sources, no state is carried from
 * one sample to the next.
 */
#include "app/collectors/BatteryCollector.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace tessary::app {

namespace {

std::optional<double> positive(std::optional<double> value) {
    if (value && *value > 0) return value;
    return std::nullopt;
}

double clampPercent(double value) { return std::clamp(value, 0.0, 100.0); }

}  // namespace

// The first word found in table order decides, so "Keyboard with Touchpad" is a keyboard.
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
    // The leading blank lets " pen" match a name that starts with "Pen", while a word such as
    // "Open" still does not match.
    std::string text = " " + asciiLower(name);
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
    std::vector<SystemBattery> systems;
    for (const auto& supply : supplies) {
        std::string folder = root + "/" + supply;
        std::string type = readLine(folder + "/type").value_or("");
        std::string scope = readLine(folder + "/scope").value_or("");
        if (type == "Battery" && scope != "Device") {
            systems.push_back(readSystemBattery(folder));
        } else if (type == "Battery" && scope == "Device") {
            DeviceBattery device;
            auto model = readLine(folder + "/model_name");
            device.name = model && !model->empty() ? *model : supply;
            device.kind = guessDeviceKind(device.name);
            if (auto capacity = readNumber(folder + "/capacity")) device.percent = clampPercent(*capacity);
            readings.devices.push_back(std::move(device));
        } else if (type == "Mains" || type.rfind("USB", 0) == 0) {
            // A supply with Device scope powers an accessory, so it must not make the computer
            // itself look plugged in.
            if (scope == "Device") continue;
            sawExternal = true;
            // One online supply is enough, and a missing or unreadable online file counts as
            // offline.
            if (readInteger(folder + "/online").value_or(0) == 1) externalOnline = true;
        }
    }
    if (!systems.empty()) {
        // The assignment from combine() replaces the whole struct, so the devices gathered so far
        // are set aside first and put back afterwards.
        auto devices = std::move(readings.devices);
        readings = combine(systems);
        readings.devices = std::move(devices);
        if (sawExternal) readings.pluggedIn = externalOnline;
        // This comes after the external supplies on purpose: a charging battery proves there is
        // power even when every listed supply reads offline.
        if (readings.charging && *readings.charging) readings.pluggedIn = true;
    } else if (sawExternal) {
        readings.pluggedIn = externalOnline;
    }
    return readings;
}

BatteryCollector::SystemBattery BatteryCollector::readSystemBattery(const std::string& folder) {
    SystemBattery battery;
    BatteryReadings& readings = battery.readings;
    readings.hasBattery = true;
    auto read = [&](const char* name) { return readNumber(folder + "/" + name); };

    // Energy (µWh, µW) where the firmware reports it, else charge (µAh, µA).
    auto now = read("energy_now");
    auto full = read("energy_full");
    auto design = read("energy_full_design");
    auto rate = read("power_now");
    // Energy is used only when both the present and the full value exist. Otherwise all four
    // counters are read again as charge, so the two units never mix within one battery.
    battery.energy = now && full;
    if (!battery.energy) {
        now = read("charge_now");
        full = read("charge_full");
        design = read("charge_full_design");
        rate = read("current_now");
    }
    // The firmware's own percentage wins. The ratio of the counters is only a fallback and needs a
    // full value above zero to divide by.
    if (auto capacity = read("capacity")) {
        readings.percent = clampPercent(*capacity);
    } else if (now && positive(full)) {
        readings.percent = clampPercent(100.0 * *now / *full);
    }

    auto status = readLine(folder + "/status").value_or("Unknown");
    if (status == "Charging") {
        readings.charging = true;
    } else if (status == "Discharging" || status == "Not charging" || status == "Full") {
        // Any other status, including a missing file read as "Unknown", leaves charging unset
        // rather than false.
        readings.charging = false;
    }
    if (status == "Discharging") readings.pluggedIn = false;

    if (rate) rate = std::abs(*rate);  // some firmware reports a negative rate while discharging
    // The units cancel out, so the same formula serves energy and charge: 30,000,000 µWh left at
    // 10,000,000 µW is 3 hours, or 180 minutes. A zero rate gives no estimate here.
    if (positive(rate) && now) {
        if (status == "Discharging") {
            readings.timeRemainingMinutes = *now / *rate * 60.0;
        } else if (status == "Charging" && full && *full > *now) {
            readings.timeRemainingMinutes = (*full - *now) / *rate * 60.0;
        }
    }
    // Without an estimate from the counters, the firmware's own one is used. These files hold
    // seconds, so 5400 becomes 90 minutes, and zero counts as no answer.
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
    // The file counts tenths of a degree, so 312 is 31.2 °C.
    if (auto tenths = read("temp")) readings.temperatureCelsius = *tenths / 10.0;
    battery.now = now;
    battery.full = full;
    battery.design = design;
    battery.rate = rate;
    battery.status = status;
    return battery;
}

// Needs at least one battery, because the front one is the starting point. The loop and the steps
// after it then replace its values with ones that hold for the whole set.
BatteryReadings BatteryCollector::combine(const std::vector<SystemBattery>& batteries) {
    BatteryReadings readings = batteries.front().readings;
    if (batteries.size() == 1) return readings;
    // Several batteries (some laptops have two) read as one: the sums of their counters.
    double now = 0, full = 0, design = 0, rate = 0;
    bool counters = true, designs = true, rates = true, anyCharging = false, allDischarging = true;
    for (const auto& b : batteries) {
        // Once a battery lacks a counter or uses the other unit, this stays false for the rest of
        // the loop. The sums are then incomplete, and the branch that uses them is not taken.
        counters = counters && b.energy == batteries.front().energy && b.now && positive(b.full);
        designs = designs && positive(b.design);
        rates = rates && b.rate;
        if (counters) {
            now += *b.now;
            full += *b.full;
        }
        if (designs) design += *b.design;
        if (rates) rate += *b.rate;
        anyCharging = anyCharging || b.status == "Charging";
        allDischarging =
            allDischarging && (b.status == "Discharging" || b.status == "Full" || b.status == "Not charging");
        // Wear is not additive, so the highest cycle count stands for the set, and likewise the
        // highest temperature below.
        if (b.readings.cycleCount && (!readings.cycleCount || *b.readings.cycleCount > *readings.cycleCount))
            readings.cycleCount = b.readings.cycleCount;
        if (b.readings.temperatureCelsius &&
            (!readings.temperatureCelsius || *b.readings.temperatureCelsius > *readings.temperatureCelsius))
            readings.temperatureCelsius = b.readings.temperatureCelsius;
    }
    // One charging battery makes the set charging. It is false only when each battery is known not
    // to be charging; a single unknown status otherwise leaves it unset.
    readings.charging = anyCharging ? std::optional<bool>(true)
                                    : (allDischarging ? std::optional<bool>(false) : std::nullopt);
    readings.pluggedIn.reset();
    if (!anyCharging && batteries.front().status == "Discharging") readings.pluggedIn = false;
    readings.timeRemainingMinutes.reset();
    if (counters) {
        // Summing before dividing weights each battery by its size: 10 of 20 Wh and 72 of 80 Wh
        // give 82%, where the mean of 50% and 90% would be 70%.
        readings.percent = clampPercent(100.0 * now / full);
        if (designs) readings.maximumCapacityPercent = 100.0 * full / design;
        if (rates && rate > 0) {
            bool discharging =
                !anyCharging && std::any_of(batteries.begin(), batteries.end(),
                                            [](const SystemBattery& b) { return b.status == "Discharging"; });
            // An idle battery adds a rate of zero but its charge still counts, so the estimate
            // covers draining or filling the whole set.
            if (discharging)
                readings.timeRemainingMinutes = now / rate * 60.0;
            else if (anyCharging && full > now)
                readings.timeRemainingMinutes = (full - now) / rate * 60.0;
        }
    } else {
        // The value copied from the front battery would pass for the whole set, so it is dropped.
        // The percentage falls back to a plain mean of the batteries that have one.
        readings.maximumCapacityPercent.reset();
        double sum = 0;
        int count = 0;
        for (const auto& b : batteries) {
            if (b.readings.percent) {
                sum += *b.readings.percent;
                ++count;
            }
        }
        readings.percent = count ? std::optional<double>(sum / count) : std::nullopt;
    }
    return readings;
}

}  // namespace tessary::app
