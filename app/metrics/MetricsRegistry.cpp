/*
 * Turns the newest machine readings into Prometheus metric families and their text form. `update`
 * replaces the one stored snapshot, and `Collect` builds the families afresh from it under the
 * same mutex, so a scrape never mixes two sets of readings. On the way, the local `Families`
 * groups series by metric name, drops absent values, repairs label bytes and keeps label sets
 * unique. `render` serialises what `Collect` returns; before the first `update` there are no
 * families at all.
 */
#include "app/metrics/MetricsRegistry.hpp"

#include <prometheus/text_serializer.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>

namespace tessary::app {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

// Label values come from the kernel and devices: any bytes. The format wants UTF-8, so a byte
// that does not start or continue a valid sequence becomes U+FFFD.
std::string validUtf8(const std::string& text) {
    // Walks the text one sequence at a time: the lead byte gives a length, the checks below
    // confirm the whole sequence, and it is then copied unchanged or its first byte replaced.
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the length: 0xC3 >> 5 is 0x6, so two bytes. A stray
        // continuation byte such as 0x82 matches no case and gets 0, which marks it as invalid.
        std::size_t length = c < 0x80           ? 1
                             : (c >> 5) == 0x6  ? 2
                             : (c >> 4) == 0xE  ? 3
                             : (c >> 3) == 0x1E ? 4
                                                : 0;
        // The bounds test has to come before the loops below read ahead. Lead bytes 0xC0 and 0xC1
        // could only encode ASCII in an overlong form, and those above 0xF4 lie past U+10FFFF, the
        // last code point.
        bool ok = length > 0 && i + length <= text.size() && !(length == 2 && c < 0xC2) && !(c > 0xF4);
        // Each following byte must have the form 10xxxxxx.
        for (std::size_t k = 1; ok && k < length; ++k)
            ok = (static_cast<unsigned char>(text[i + k]) >> 6) == 0x2;
        if (ok && length == 3) {
            const auto c1 = static_cast<unsigned char>(text[i + 1]);
            ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);  // overlong, surrogates
        }
        if (ok && length == 4) {
            const auto c1 = static_cast<unsigned char>(text[i + 1]);
            // After 0xF0, a second byte below 0x90 would be an overlong form of something under
            // U+10000; after 0xF4, one from 0x90 up would pass U+10FFFF.
            ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (ok) {
            out.append(text, i, length);
            i += length;
        } else {
            // Only one byte is skipped, so a valid character right after a broken sequence
            // survives. In "a\xE2\x82" followed by "b", 0xE2 wants three bytes but the third is
            // "b": 0xE2 and 0x82 each become U+FFFD and "b" is kept.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// Collects series by family for one `Collect` call. Families stay in the order they were first
// named, and series in the order they were added, so the output order is stable from scrape to
// scrape for the same readings.
class Families {
public:
    // A value that is not a finite number is left out like a missing one: "NaN" breaks
    // alerting rules and most dashboards.
    void gauge(const char* name, const char* help, std::optional<double> value, Labels labels = {}) {
        // Emptiness is tested first because the finite test dereferences the value.
        if (!value || !std::isfinite(*value)) return;
        ClientMetric metric;
        metric.gauge.value = *value;
        add(family(name, help, MetricType::Gauge), std::move(metric), std::move(labels));
    }
    // The kernel's cumulative counters are whole numbers; the text format writes a double with
    // all 17 digits, exact up to 2^53 bytes (8 PiB).
    void counter(const char* name, const char* help, std::optional<std::uint64_t> value, Labels labels = {}) {
        if (!value) return;
        ClientMetric metric;
        metric.counter.value = static_cast<double>(*value);
        add(family(name, help, MetricType::Counter), std::move(metric), std::move(labels));
    }
    // Moves the families out, so it has to be the last call on the object.
    std::vector<MetricFamily> take() {
        std::vector<MetricFamily> out;
        for (auto& f : families_)
            if (!f.metric.empty()) out.push_back(std::move(f));
        return out;
    }

private:
    // Two series of one family with the same labels would be refused by a scraper (two chips
    // may both call a sensor "Composite"), so a repeat gets " #2", " #3" on its last label.
    static void add(MetricFamily& family, ClientMetric metric, Labels labels) {
        // Repair comes before the comparison, because two different broken names can turn into the
        // same text: "\xFF" and "\xFE" both become U+FFFD.
        for (auto& label : labels) label.value = validUtf8(label.value);
        if (!labels.empty()) {
            // The untouched value is kept so that each try replaces the suffix instead of stacking
            // it. With "Composite" and "Composite #2" already present, a third "Composite" fails
            // with repeat 2 and is stored as "Composite #3". The lambda sees `labels` by reference
            // and so tests the current candidate.
            const std::string base = labels.back().value;
            for (int repeat = 2;
                 std::any_of(family.metric.begin(), family.metric.end(),
                             [&](const ClientMetric& other) { return other.label == labels; });
                 ++repeat)
                labels.back().value = base + " #" + std::to_string(repeat);
        }
        metric.label = std::move(labels);
        family.metric.push_back(std::move(metric));
    }

    // Finds the family by name or creates it; help and type are those of the first call. The
    // reference lasts only until the next family is created, as the vector may then move its
    // elements, so `add` must use it at once.
    MetricFamily& family(const char* name, const char* help, MetricType type) {
        for (auto& f : families_)
            if (f.name == name) return f;
        families_.push_back({name, help, type, {}});
        return families_.back();
    }
    std::vector<MetricFamily> families_;
};

// Readings hold percentages, Prometheus wants 0 to 1: 37.5 becomes 0.375. An absent value stays
// absent, so `gauge` can drop it; nothing is clamped.
std::optional<double> ratio(std::optional<double> percent) {
    if (!percent) return std::nullopt;
    return *percent / 100.0;
}

// Widens an optional number to the double `gauge` takes, keeping "absent" distinct from 0.
template <typename T>
std::optional<double> number(const std::optional<T>& value) {
    if (!value) return std::nullopt;
    return static_cast<double>(*value);
}

double flag(bool value) { return value ? 1.0 : 0.0; }

}  // namespace

void MetricsRegistry::update(const MachineReadings& readings) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Stores a copy, so the caller may reuse or change its own object afterwards.
    latest_ = readings;
}

std::vector<MetricFamily> MetricsRegistry::Collect() const {
    std::lock_guard<std::mutex> guard(mutex_);
    Families f;
    if (!latest_) return {};
    // A reference is enough because the guard holds the mutex until the function returns, so
    // `update` cannot replace the snapshot meanwhile.
    const MachineReadings& r = *latest_;

    // Scrapes between two updates repeat the same snapshot; this value shows how old it is.
    f.gauge("tessary_readings_timestamp_seconds", "When the readings were taken (Unix time).",
            static_cast<double>(r.takenAtUnixSeconds));

    // CPU
    f.gauge("tessary_cpu_usage_ratio", "CPU busy share over the last second, all logical CPUs.",
            ratio(r.cpu.totalPercent));
    f.gauge("tessary_cpu_user_ratio", "CPU share spent in user programs.", ratio(r.cpu.userPercent));
    f.gauge("tessary_cpu_system_ratio", "CPU share spent in the kernel.", ratio(r.cpu.systemPercent));
    for (const auto& core : r.cpu.cores)
        f.gauge("tessary_cpu_core_usage_ratio", "Busy share of one logical CPU.", ratio(core.percent),
                {{"core", std::to_string(core.id)}});
    f.gauge("tessary_cpu_performance_cores_usage_ratio",
            "Mean busy share of the performance cores (hybrid CPUs).", ratio(r.cpu.performanceCoresPercent));
    f.gauge("tessary_cpu_efficiency_cores_usage_ratio",
            "Mean busy share of the efficiency cores (hybrid CPUs).", ratio(r.cpu.efficiencyCoresPercent));
    // The clock is tested here because it is dereferenced for the conversion: 3400 MHz gives 3.4e9
    // Hz.
    if (r.cpu.frequencyMHz)
        f.gauge("tessary_cpu_frequency_hertz", "Mean CPU clock.", *r.cpu.frequencyMHz * 1e6);
    f.gauge("tessary_cpu_throttled", "1 while the CPU is throttled.", flag(r.cpu.throttled));
    // A count of 0 is taken as not known and left out.
    if (r.cpu.logicalCpuCount > 0)
        f.gauge("tessary_cpu_logical_cpus", "Online logical CPUs.",
                static_cast<double>(r.cpu.logicalCpuCount));

    // Memory
    const auto& m = r.memory;
    f.gauge("tessary_memory_total_bytes", "Physical memory.", number(m.totalBytes));
    f.gauge("tessary_memory_used_bytes", "Memory in use.", number(m.usedBytes));
    f.gauge("tessary_memory_used_ratio", "Share of memory in use.", ratio(m.usedPercent));
    f.gauge("tessary_memory_app_bytes", "Memory of programs (anonymous pages).", number(m.appBytes));
    f.gauge("tessary_memory_wired_bytes", "Memory the kernel holds.", number(m.wiredBytes));
    f.gauge("tessary_memory_compressed_bytes", "Memory held compressed (zswap).", number(m.compressedBytes));
    f.gauge("tessary_memory_cached_bytes", "File cache.", number(m.cachedBytes));
    f.gauge("tessary_memory_free_bytes", "Unused memory.", number(m.freeBytes));
    f.gauge("tessary_swap_used_bytes", "Swap in use.", number(m.swapUsedBytes));
    f.gauge("tessary_swap_total_bytes", "Swap space.", number(m.swapTotalBytes));
    // One series per level, with the current one at 1: Warning gives 0, 1, 0. Without a pressure
    // reading none of the three appears, rather than three zeros.
    if (m.pressure) {
        for (auto level : {MemoryPressure::Nominal, MemoryPressure::Warning, MemoryPressure::Critical})
            f.gauge("tessary_memory_pressure", "1 for the current memory pressure level, 0 for the others.",
                    flag(*m.pressure == level), {{"level", memoryPressureName(level)}});
    }

    // GPUs
    for (std::size_t i = 0; i < r.gpu.gpus.size(); ++i) {
        const auto& gpu = r.gpu.gpus[i];
        // The position in the list keeps two cards of the same model apart. It is not a fixed
        // identity: a card's index changes if the order of the list does.
        Labels labels = {{"gpu", std::to_string(i)}, {"name", gpu.name}};
        f.gauge("tessary_gpu_usage_ratio", "GPU busy share.", ratio(gpu.utilizationPercent), labels);
        f.gauge("tessary_gpu_memory_used_bytes", "GPU memory in use.", number(gpu.memoryUsedBytes), labels);
        f.gauge("tessary_gpu_memory_total_bytes", "GPU memory.", number(gpu.memoryTotalBytes), labels);
        f.gauge("tessary_gpu_temperature_celsius", "GPU temperature.", gpu.temperatureCelsius, labels);
    }

    // Temperatures, fans, power
    const auto& t = r.thermal;
    // `sensor` has to stay the last label, since that is the one `add` numbers when a chip and
    // sensor pair repeats.
    for (const auto& sensor : t.sensors)
        f.gauge("tessary_temperature_celsius", "One temperature sensor.", sensor.celsius,
                {{"chip", sensor.chip}, {"sensor", sensor.label}});
    f.gauge("tessary_cpu_temperature_celsius", "CPU temperature.", t.cpuTemperatureCelsius);
    for (const auto& fan : t.fans) {
        Labels labels = {{"fan", std::to_string(fan.id)}, {"name", fan.name}};
        f.gauge("tessary_fan_speed_rpm", "Fan speed.", fan.rpm, labels);
        f.gauge("tessary_fan_min_rpm", "Lowest speed of the fan.", fan.minRpm, labels);
        f.gauge("tessary_fan_max_rpm", "Highest speed of the fan.", fan.maxRpm, labels);
        if (fan.manual)
            f.gauge("tessary_fan_manual", "1 while the fan is under manual control.", flag(*fan.manual),
                    labels);
    }
    for (const auto& power : t.power) {
        Labels labels = {{"sensor", power.label}};
        // The unit picks the family, since a metric name promises a single unit. Readings with the
        // same label but different units land in different families and so are not numbered as
        // repeats.
        switch (power.unit) {
            case PowerReading::Unit::Watts:
                f.gauge("tessary_power_watts", "Power sensor.", power.value, labels);
                break;
            case PowerReading::Unit::Volts:
                f.gauge("tessary_voltage_volts", "Voltage sensor.", power.value, labels);
                break;
            case PowerReading::Unit::Amps:
                f.gauge("tessary_current_amperes", "Current sensor.", power.value, labels);
                break;
        }
    }

    // Battery
    const auto& b = r.battery;
    // Written in both cases, so 0 states that there is no battery, while the details below appear
    // only with one.
    f.gauge("tessary_battery_present", "1 when the machine has a battery.", flag(b.hasBattery));
    if (b.hasBattery) {
        f.gauge("tessary_battery_charge_ratio", "Battery charge.", ratio(b.percent));
        if (b.charging) f.gauge("tessary_battery_charging", "1 while charging.", flag(*b.charging));
        if (b.pluggedIn) f.gauge("tessary_power_plugged_in", "1 on mains power.", flag(*b.pluggedIn));
        // Minutes become seconds, the base unit: 90 gives 5400.
        if (b.timeRemainingMinutes)
            f.gauge("tessary_battery_time_remaining_seconds", "Time to empty or full.",
                    *b.timeRemainingMinutes * 60);
        f.gauge("tessary_battery_cycles", "Charge cycles so far.", number(b.cycleCount));
        f.gauge("tessary_battery_capacity_ratio", "Full-charge capacity against the design capacity.",
                ratio(b.maximumCapacityPercent));
        f.gauge("tessary_battery_temperature_celsius", "Battery temperature.", b.temperatureCelsius);
    }
    // Outside the battery block on purpose: a desktop without a battery can still have a wireless
    // mouse or headset that reports its charge.
    for (const auto& device : b.devices)
        f.gauge("tessary_device_battery_charge_ratio", "Battery charge of a connected device.",
                ratio(device.percent), {{"device", device.name}, {"kind", device.kind}});

    // Disks
    for (const auto& volume : r.disks.volumes) {
        Labels labels = {
            {"mountpoint", volume.mountPoint}, {"device", volume.device}, {"fstype", volume.fileSystem}};
        f.gauge("tessary_filesystem_size_bytes", "Size of the file system.",
                static_cast<double>(volume.totalBytes), labels);
        f.gauge("tessary_filesystem_avail_bytes", "Space free for unprivileged users.",
                static_cast<double>(volume.freeBytes), labels);
    }
    for (const auto& drive : r.disks.drives) {
        // As with memory pressure, each drive gets one series per status, and the matching one is
        // 1. A change of status therefore flips values between existing series instead of starting
        // a new one.
        for (auto status : {SmartStatus::Verified, SmartStatus::Failing, SmartStatus::Unknown})
            f.gauge("tessary_drive_smart_status", "1 for the drive's SMART health status, 0 for the others.",
                    flag(drive.smartStatus == status),
                    {{"drive", drive.name}, {"model", drive.model}, {"status", smartStatusName(status)}});
    }
    for (const auto& drive : r.disks.drives) {
        // The same drive name is labelled `device` here and `drive` in the status series above, so
        // a query joining the two must map one label to the other.
        Labels labels = {{"device", drive.name}};
        f.counter("tessary_disk_read_bytes_total",
                  "Bytes read from the disk since boot (the kernel's count).", drive.readBytes, labels);
        f.counter("tessary_disk_written_bytes_total",
                  "Bytes written to the disk since boot (the kernel's count).", drive.writtenBytes, labels);
    }

    // Network
    f.gauge("tessary_network_online", "1 when an interface is up with a default route.",
            flag(r.network.online));
    // Interfaces that are down are listed too, with `tessary_network_up` at 0, so their series do
    // not vanish.
    for (const auto& interface : r.network.interfaces) {
        Labels labels = {{"interface", interface.name}};
        f.gauge("tessary_network_up", "1 while the interface is up.", flag(interface.up), labels);
        f.counter("tessary_network_receive_bytes_total",
                  "Bytes received by the interface (the kernel's count).", interface.receivedBytes, labels);
        f.counter("tessary_network_transmit_bytes_total", "Bytes sent by the interface (the kernel's count).",
                  interface.transmittedBytes, labels);
    }
    return f.take();
}

std::string MetricsRegistry::render() const {
    std::ostringstream out;
    // `Collect` takes the mutex itself. It must not be held here, because std::mutex cannot be
    // locked twice by one thread.
    prometheus::TextSerializer().Serialize(out, Collect());
    return out.str();
}

}  // namespace tessary::app
