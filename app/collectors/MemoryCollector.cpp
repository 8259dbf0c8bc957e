/*
 * Turns the kernel's memory counters into one reading in bytes and percent, plus a pressure level.
 * sample() parses the meminfo text into a map first, then derives its figures from that map, so
 * the order of the fields does not matter. Without a usable total the reading ends early; other
 * absent fields leave a figure empty or count as zero in a sum. Pressure comes from stall averages
 * when they can be read, otherwise from the share of memory still available.
 */
#include "app/collectors/MemoryCollector.hpp"

#include <map>
#include <string_view>

namespace tessary::app {

namespace {

// Values in bytes, keyed by field name ("MemTotal").
std::map<std::string, std::uint64_t> parseMeminfo(std::string_view text) {
    // Lines without a colon or a non-negative integer are skipped, so one odd line does not spoil
    // the rest. A repeated name keeps its last value.
    std::map<std::string, std::uint64_t> fields;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        std::string_view line(text.data() + pos, (end == std::string::npos ? text.size() : end) - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto words = splitWhitespace(line.substr(colon + 1));
        if (words.empty()) continue;
        auto value = parseInteger(words[0]);
        if (!value || *value < 0) continue;
        // Fields such as HugePages_Total are plain counts without a unit and stay unscaled, while
        // "MemFree: 2 kB" becomes 2048.
        std::uint64_t scale = (words.size() > 1 && words[1] == "kB") ? 1024 : 1;
        fields[std::string(line.substr(0, colon))] = static_cast<std::uint64_t>(*value) * scale;
    }
    return fields;
}

std::optional<double> psiAverage(std::string_view text, std::string_view kind) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        std::string_view line(text.data() + pos, (end == std::string::npos ? text.size() : end) - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        auto words = splitWhitespace(line);
        if (words.empty() || words[0] != kind) continue;
        for (const auto& word : words) {
            if (word.rfind("avg10=", 0) == 0) return parseNumber(std::string_view(word).substr(6));
        }
    }
    return std::nullopt;
}

// Plain unsigned subtraction would wrap to an enormous byte count when b is the larger.
std::uint64_t saturatingSub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

MemoryPressure pressureFromStallPercents(double someAvg10, double fullAvg10) {
    // Critical has to be tested first, since its values also pass the Warning test. Stalls of some
    // 12 and full 0 give Warning; some 12 and full 10 give Critical.
    if (fullAvg10 >= 10 || someAvg10 >= 40) return MemoryPressure::Critical;
    if (fullAvg10 >= 2 || someAvg10 >= 10) return MemoryPressure::Warning;
    return MemoryPressure::Nominal;
}

MemoryPressure pressureFromAvailable(double availablePercent) {
    if (availablePercent < 5) return MemoryPressure::Critical;
    if (availablePercent < 15) return MemoryPressure::Warning;
    return MemoryPressure::Nominal;
}

// Neither file comes or goes while the machine runs, so the layout never needs finding again
// on a schedule of its own: the steady clock serves.
MemoryCollector::MemoryCollector(SourceRoots roots)
    : roots_(std::move(roots)), log_("memory"), files_(SteadyClock::instance()) {}

MemoryReadings MemoryCollector::sample() {
    files_.beginSample();
    MemoryReadings readings;
    auto text = files_.read(roots_.proc("meminfo"));
    if (!text) {
        log_.missing(roots_.proc("meminfo"));
        return readings;
    }
    auto fields = parseMeminfo(*text);
    auto get = [&](const char* name) -> std::optional<std::uint64_t> {
        auto it = fields.find(name);
        if (it == fields.end()) return std::nullopt;
        return it->second;
    };
    auto orZero = [&](const char* name) { return get(name).value_or(0); };

    auto total = get("MemTotal");
    // The total is the divisor of the percentages below, so zero is treated like a missing field.
    if (!total || *total == 0) {
        log_.missing(roots_.proc("meminfo") + " MemTotal");
        return readings;
    }
    readings.totalBytes = total;
    readings.freeBytes = get("MemFree");

    // The kernel counts shared memory within Cached although it cannot simply be dropped, so it is
    // taken out here and added to appBytes below. Buffers 200, Cached 3000, SReclaimable 300 and
    // Shmem 500 leave 3000.
    std::uint64_t cached =
        saturatingSub(orZero("Buffers") + orZero("Cached") + orZero("SReclaimable"), orZero("Shmem"));
    readings.cachedBytes = cached;

    std::optional<std::uint64_t> available = get("MemAvailable");
    if (!available && readings.freeBytes) available = *readings.freeBytes + cached;  // kernels before 3.14
    if (available) {
        readings.usedBytes = saturatingSub(*total, *available);
        readings.usedPercent = 100.0 * static_cast<double>(*readings.usedBytes) / static_cast<double>(*total);
    }
    // Without AnonPages the figure stays empty, as shared memory alone would pass for a far too
    // small total.
    if (get("AnonPages")) readings.appBytes = orZero("AnonPages") + orZero("Shmem");
    if (get("SUnreclaim") || get("KernelStack") || get("PageTables"))
        readings.wiredBytes =
            orZero("SUnreclaim") + orZero("KernelStack") + orZero("PageTables") + orZero("SecPageTables");
    readings.compressedBytes = get("Zswap");
    readings.swapTotalBytes = get("SwapTotal");
    if (auto swapFree = get("SwapFree"); readings.swapTotalBytes && swapFree)
        readings.swapUsedBytes = saturatingSub(*readings.swapTotalBytes, *swapFree);

    auto psi = files_.read(roots_.proc("pressure/memory"));
    std::optional<double> some, full;
    if (psi) {
        some = psiAverage(*psi, "some");
        full = psiAverage(*psi, "full");
    }
    // The "some" average decides whether PSI is used at all; a missing "full" counts as no full
    // stall.
    if (some) {
        readings.pressure = pressureFromStallPercents(*some, full.value_or(0));
    } else {
        log_.missing(roots_.proc("pressure/memory"),
                     "missing (kernel without PSI); pressure comes from available memory");
        if (available)
            readings.pressure =
                pressureFromAvailable(100.0 * static_cast<double>(*available) / static_cast<double>(*total));
    }
    return readings;
}

}  // namespace tessary::app
