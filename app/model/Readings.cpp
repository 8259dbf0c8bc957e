/*
 * Cleans a set of machine readings in place, names the pressure and drive states as text, and
 * picks the hottest temperature. Text and numbers go through two separate passes: one rewrites
 * strings through the UTF-8 decoder and the character filter, the other removes numbers outside
 * their plausible range. The passes touch different fields, so their order does not matter. The
 * hottest temperature is taken from whatever is present at the time of the call, so implausible
 * values have to be dropped before it is asked for. Nothing is kept between calls.
 */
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
    // Reached only by a value outside the enumerators, which then reads as nominal.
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

// Sensors at 48 and 61 with a CPU reading of 67 and no GPU reading give 67. With no sensors and
// neither reading the result is empty, not 0.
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

// An empty value stays empty, so a missing reading is never turned into a number.
void keepIf(std::optional<double>& value, PlausibleRange range) {
    if (value && !range.holds(*value)) value.reset();
}

template <typename T, typename Pred>
void eraseIf(std::vector<T>& items, Pred pred) {
    // remove_if only moves the kept items forward, in their old order; the erase then cuts off the
    // leftover tail.
    items.erase(std::remove_if(items.begin(), items.end(), pred), items.end());
}

PlausibleRange powerRange(PowerReading::Unit unit) {
    switch (unit) {
        case PowerReading::Unit::Volts:
            return kPlausibleVolts;
        case PowerReading::Unit::Amps:
            return kPlausibleAmps;
        case PowerReading::Unit::Watts:
            // Watts leaves the switch for the return below, which also serves a value outside the
            // enumerators.
            break;
    }
    return kPlausibleWatts;
}

// Length of the UTF-8 sequence at `at` and its code point; 0 when the bytes there are not one
// (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8Sequence(std::string_view text, std::size_t at, char32_t& codePoint) {
    // Plain char may be signed, and a byte such as 0xE2 would then be negative and fail the
    // comparisons below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t lowest = 0;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, codePoint = lead & 0x1F, lowest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, codePoint = lead & 0x0F, lowest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, codePoint = lead & 0x07, lowest = 0x10000;
    } else {
        return 0;
    }
    // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
    // is refused without reading past it.
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC starts as 0x02, becomes 0x82, then
        // 0x20AC.
        codePoint = (codePoint << 6) | (byte(at + i) & 0x3F);
    }
    // The bytes C0 AF decode to 0x2F, below the 0x80 a two-byte form must reach, so they are
    // refused as overlong.
    if (codePoint < lowest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return 0;
    return length;
}

// Besides the C0 and C1 controls and DEL, this covers the bidirectional embeddings, overrides and
// isolates, which can reorder the text shown around a name.
bool isControl(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

constexpr const char kNameCut[] = "\u2026";
constexpr char kUnreadable = '?';

}  // namespace

std::string readableName(std::string_view raw) { return readableText(raw, kMaxNameCharacters); }

std::string readableText(std::string_view raw, std::size_t maxCharacters) {
    std::string out;
    // A UTF-8 character takes at most four bytes.
    out.reserve(std::min(raw.size(), maxCharacters * 4));
    std::size_t characters = 0;
    std::size_t lastStart = 0;
    for (std::size_t at = 0; at < raw.size();) {
        // Tested only while input remains, so text of exactly the limit is kept whole. With a
        // limit of 3, "abcde" has "abc" in `out` and `lastStart` at 2, and becomes "ab" plus the
        // mark: still three characters.
        if (characters == maxCharacters) {
            out.resize(lastStart);  // the last character gives way to the mark that says more was cut
            out += kNameCut;
            return out;
        }
        lastStart = out.size();
        char32_t codePoint = 0;
        const std::size_t length = utf8Sequence(raw, at, codePoint);
        if (length == 0 || isControl(codePoint))
            out += kUnreadable;
        else
            out.append(raw.substr(at, length));
        // An undecodable byte is skipped alone so that decoding can resume at the next one: C3 28
        // gives "?(". A control character is skipped whole and gives one "?".
        at += length == 0 ? 1 : length;
        ++characters;
    }
    return out;
}

void makeNamesReadable(MachineReadings& r) {
    const auto clean = [](std::string& name) { name = readableName(name); };
    clean(r.cpu.modelName);
    for (auto& gpu : r.gpu.gpus) clean(gpu.name);
    for (auto& sensor : r.thermal.sensors) {
        clean(sensor.chip);
        clean(sensor.label);
    }
    for (auto& fan : r.thermal.fans) clean(fan.name);
    for (auto& power : r.thermal.power) clean(power.label);
    for (auto& device : r.battery.devices) {
        clean(device.name);
        clean(device.kind);
    }
    for (auto& volume : r.disks.volumes) {
        clean(volume.mountPoint);
        clean(volume.device);
        clean(volume.fileSystem);
    }
    for (auto& drive : r.disks.drives) {
        clean(drive.name);
        clean(drive.model);
    }
    for (auto& i : r.network.interfaces) {
        clean(i.name);
        for (auto& address : i.addresses) clean(address);
    }
    if (r.network.privateIP) clean(*r.network.privateIP);
    if (r.network.publicIP) clean(*r.network.publicIP);
}

// An optional reading is emptied and its owner stays, while a list entry whose main value is not
// optional is erased whole.
void dropImplausibleReadings(MachineReadings& r) {
    // The list holds pointers because a braced list of the optionals themselves would hold copies,
    // and the resets would be lost.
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
    // Only a negative count is refused; there is no upper limit.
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
