/*
 * Reads, writes and formats the snapshot record that the widgets draw. Loading finds the file in
 * the application support folder, reads it with a size limit and decodes it strictly; a failure at
 * any step is logged and replaced by the placeholder record, so callers always get something to
 * draw. Encoding is the counterpart, using the same key constants and refusing values the decoder
 * could not read back. The remaining functions turn raw values into display text for periods,
 * temperatures, rates and ages. The logger, the defaults handle and the placeholder are created on
 * first use and then shared.
 */
#include "widgets/WidgetSharedData.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/base/UniqueFd.hpp"
#include "platform/foundation/ApplicationSupport.hpp"
#include "platform/foundation/ByteCountFormatter.hpp"
#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/ISO8601DateFormatter.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace tessary::widgets {

namespace {

using nlohmann::json;

constexpr const char kSubsystem[] = "com.tessary.widgets";
constexpr const char kCategory[] = "WidgetData";

constexpr const char kLogNoFolder[] = "Widget load: applicationSupportDirectory unavailable";
constexpr const char kLogPath[] = "Widget load: path=%s exists=%{bool}d";
constexpr const char kLogReadFailed[] = "Widget load: could not read file";
constexpr const char kLogDecodeFailed[] = "Widget load: JSON decode failed, size=%ld";

constexpr const char kThermalPlaceholder[] = "\u2014";  // EM DASH
constexpr const char kHealthPlaceholder[] = "unknown";

// Keys, written once; each is the field's name.
namespace key {
// Decoding and encoding both use these constants, so changing one changes the file format on both
// sides and makes existing snapshots unreadable if the field is required.
constexpr const char cpuUsage[] = "cpuUsage";
constexpr const char memoryUsage[] = "memoryUsage";
constexpr const char diskUsage[] = "diskUsage";
constexpr const char diskFreeGB[] = "diskFreeGB";
constexpr const char networkIn[] = "networkIn";
constexpr const char networkOut[] = "networkOut";
constexpr const char maxTemp[] = "maxTemp";
constexpr const char thermalState[] = "thermalState";
constexpr const char batteryPercent[] = "batteryPercent";
constexpr const char isCharging[] = "isCharging";
constexpr const char hasBattery[] = "hasBattery";
constexpr const char batteryHealth[] = "batteryHealth";
constexpr const char gpuUtilization[] = "gpuUtilization";
constexpr const char lastUpdated[] = "lastUpdated";
constexpr const char avgCpuUsage[] = "avgCpuUsage";
constexpr const char avgMemoryUsage[] = "avgMemoryUsage";
constexpr const char avgGpuUtilization[] = "avgGpuUtilization";
constexpr const char avgTemp[] = "avgTemp";
constexpr const char peakTemp[] = "peakTemp";
constexpr const char avgNetworkIn[] = "avgNetworkIn";
constexpr const char avgNetworkOut[] = "avgNetworkOut";
constexpr const char sampleCount[] = "sampleCount";
}  // namespace key

// Strict field readers: each returns false when the file cannot be used.
class Reader {
public:
    // Keeps a reference only, so the parsed object must outlive the reader.
    explicit Reader(const json& object) : object_(object) {}

    // Accepts any JSON number, so 12 and 12.0 both work, but not null or a quoted number. The
    // target is left untouched on failure.
    bool real(const char* name, double& out) const {
        const json* v = find(name);
        if (v == nullptr || !v->is_number()) return false;
        out = v->get<double>();
        return true;
    }
    bool text(const char* name, std::string& out) const {
        const json* v = find(name);
        if (v == nullptr || !v->is_string()) return false;
        out = v->get<std::string>();
        return true;
    }
    bool boolean(const char* name, bool& out) const {
        const json* v = find(name);
        if (v == nullptr || !v->is_boolean()) return false;
        out = v->get<bool>();
        return true;
    }
    // Needs a string that also parses as an ISO 8601 date; a numeric timestamp is refused.
    bool date(const char* name, Date& out) const {
        const json* v = find(name);
        if (v == nullptr || !v->is_string()) return false;
        auto parsed = foundation::parseISO8601(v->get_ref<const std::string&>());
        if (!parsed) return false;
        out = *parsed;
        return true;
    }
    // Optional fields: missing or null is absent; present with another type is an error.
    bool optionalReal(const char* name, std::optional<double>& out) const {
        const json* v = find(name);
        if (v == nullptr || v->is_null()) return true;
        if (!v->is_number()) return false;
        out = v->get<double>();
        return true;
    }
    bool optionalInteger(const char* name, std::optional<std::int64_t>& out) const {
        const json* v = find(name);
        if (v == nullptr || v->is_null()) return true;
        // Must be tested before the general integer case, because the library counts unsigned
        // values as integers too. Without it a number above the signed maximum would be converted
        // to a wrong, possibly negative count.
        if (v->is_number_unsigned()) {
            auto u = v->get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
            out = static_cast<std::int64_t>(u);
            return true;
        }
        if (v->is_number_float()) {
            // A number written with a fraction or an exponent ("12.0", "1e2") still counts when
            // its value is whole and fits: only the value matters, not how it was spelled.
            const double d = v->get<double>();
            // The upper bound is exclusive because 2^63 is one more than the signed maximum, while
            // -2^63 is exactly the minimum and is allowed. So 12.0 gives 12, whereas 12.5 and 1e19
            // are refused.
            constexpr double kTwoTo63 = 9223372036854775808.0;
            if (!std::isfinite(d) || std::trunc(d) != d || d < -kTwoTo63 || d >= kTwoTo63) return false;
            out = static_cast<std::int64_t>(d);
            return true;
        }
        if (!v->is_number_integer()) return false;
        out = v->get<std::int64_t>();
        return true;
    }

private:
    // Returns a pointer into the parsed object, or null for a missing key, which lets the readers
    // treat absence and type in one test.
    const json* find(const char* name) const {
        auto it = object_.find(name);
        return it == object_.end() ? nullptr : &*it;
    }
    const json& object_;
};

// Created on the first call and kept for the life of the process; initialisation of a local static
// is thread-safe.
const foundation::UserDefaults& widgetDefaults() {
    static const foundation::UserDefaults defaults(kWidgetDefaultsDomain);
    return defaults;
}

std::string printfFixed(double value, int decimals, const char* unit) {
    char buffer[512];
    // The return value is the full length the text needs, without the terminator, even when the
    // buffer was too short. That is how truncation is noticed.
    int n = std::snprintf(buffer, sizeof buffer, "%.*f%s", decimals, value, unit);
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof buffer)
        return std::string(buffer, static_cast<std::size_t>(n));
    // Only absurd magnitudes (hundreds of digits) get here.
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), "%.*f%s", decimals, value, unit);
    big.resize(static_cast<std::size_t>(n));
    return big;
}

}  // namespace

const log::Logger& widgetLog() {
    static const log::Logger logger(kSubsystem, kCategory);
    return logger;
}

// One immutable record is built on first use and shared. Its update time in the distant past is
// what tells views that there is no data, so a real snapshot must not carry that date.
const WidgetSharedData& WidgetSharedData::placeholder() {
    static const WidgetSharedData record = [] {
        WidgetSharedData r;
        r.thermalState = kThermalPlaceholder;
        r.batteryHealth = kHealthPlaceholder;
        r.lastUpdated = foundation::distantPast();
        return r;
    }();
    return record;
}

// All or nothing: one missing required field or one wrong type rejects the entire file. Keys that
// are not looked up are ignored, so a snapshot with additional fields still loads.
std::optional<WidgetSharedData> WidgetSharedData::decode(std::string_view bytes) {
    // With exceptions turned off, malformed text produces a discarded value instead of a throw,
    // and the object test below catches it together with arrays and bare scalars.
    json root = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (!root.is_object()) return std::nullopt;  // also the parse failure (discarded)
    Reader r(root);
    WidgetSharedData d;
    // The chain stops at the first failure and may leave the record half filled, which is harmless
    // because the record is dropped in that case.
    bool ok = r.real(key::cpuUsage, d.cpuUsage) && r.real(key::memoryUsage, d.memoryUsage) &&
              r.real(key::diskUsage, d.diskUsage) && r.real(key::diskFreeGB, d.diskFreeGB) &&
              r.real(key::networkIn, d.networkIn) && r.real(key::networkOut, d.networkOut) &&
              r.real(key::maxTemp, d.maxTemp) && r.text(key::thermalState, d.thermalState) &&
              r.real(key::batteryPercent, d.batteryPercent) && r.boolean(key::isCharging, d.isCharging) &&
              r.boolean(key::hasBattery, d.hasBattery) && r.text(key::batteryHealth, d.batteryHealth) &&
              r.real(key::gpuUtilization, d.gpuUtilization) && r.date(key::lastUpdated, d.lastUpdated) &&
              r.optionalReal(key::avgCpuUsage, d.avgCpuUsage) &&
              r.optionalReal(key::avgMemoryUsage, d.avgMemoryUsage) &&
              r.optionalReal(key::avgGpuUtilization, d.avgGpuUtilization) &&
              r.optionalReal(key::avgTemp, d.avgTemp) && r.optionalReal(key::peakTemp, d.peakTemp) &&
              r.optionalReal(key::avgNetworkIn, d.avgNetworkIn) &&
              r.optionalReal(key::avgNetworkOut, d.avgNetworkOut) &&
              r.optionalInteger(key::sampleCount, d.sampleCount);
    if (!ok) return std::nullopt;
    return d;
}

// Returns nothing when the date cannot be formatted or a number is not finite. Absent optional
// fields are left out of the output, which the decoder reads back as absent.
std::optional<std::string> WidgetSharedData::encode() const {
    auto date = foundation::formatISO8601(lastUpdated);
    if (!date) return std::nullopt;
    bool finite = true;
    // The ordered variant keeps keys in insertion order, so the sequence of calls below is the
    // sequence in the file.
    nlohmann::ordered_json j;
    auto real = [&](const char* name, double v) {
        // The library writes NaN and infinity as null, which decoding would reject for a required
        // field and take as absent for an optional one. The flag collects such values so one check
        // at the end can refuse the record.
        finite = finite && std::isfinite(v);
        j[name] = v;
    };
    auto optionalReal = [&](const char* name, const std::optional<double>& v) {
        if (v) real(name, *v);
    };
    real(key::cpuUsage, cpuUsage);
    real(key::memoryUsage, memoryUsage);
    real(key::diskUsage, diskUsage);
    real(key::diskFreeGB, diskFreeGB);
    real(key::networkIn, networkIn);
    real(key::networkOut, networkOut);
    real(key::maxTemp, maxTemp);
    j[key::thermalState] = thermalState;
    real(key::batteryPercent, batteryPercent);
    j[key::isCharging] = isCharging;
    j[key::hasBattery] = hasBattery;
    j[key::batteryHealth] = batteryHealth;
    real(key::gpuUtilization, gpuUtilization);
    j[key::lastUpdated] = *date;
    optionalReal(key::avgCpuUsage, avgCpuUsage);
    optionalReal(key::avgMemoryUsage, avgMemoryUsage);
    optionalReal(key::avgGpuUtilization, avgGpuUtilization);
    optionalReal(key::avgTemp, avgTemp);
    optionalReal(key::peakTemp, peakTemp);
    optionalReal(key::avgNetworkIn, avgNetworkIn);
    optionalReal(key::avgNetworkOut, avgNetworkOut);
    if (sampleCount) j[key::sampleCount] = *sampleCount;
    if (!finite) return std::nullopt;
    // Text that is not valid UTF-8 is written with replacement characters; the default handler
    // would throw instead.
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::optional<std::filesystem::path> WidgetSharedData::localFileURL() {
    auto folder = foundation::applicationSupportDirectory();
    if (!folder) return std::nullopt;
    return *folder / kFileName;
}

// A missing folder, an unreadable file and a failed decode have separate log messages, since the
// returned placeholder looks the same in all three cases.
WidgetSharedData WidgetSharedData::load() {
    auto path = localFileURL();
    if (!path) {
        widgetLog().error(kLogNoFolder);
        return placeholder();
    }
    std::error_code ec;
    // The error code overload avoids an exception. The answer is used only for the log line;
    // whether the file is usable is decided by the read itself, so a file that appears or vanishes
    // in between does no harm.
    bool exists = std::filesystem::exists(*path, ec);
    widgetLog().info(kLogPath, path->c_str(), exists ? 1 : 0);
    // A snapshot is a regular file of a few hundred bytes: reading a FIFO or a device could
    // block or never end, and a huge file only costs memory and drawing time.
    auto bytes = foundation::readRegularFile(*path, kMaxSnapshotBytes);
    if (!bytes) {
        widgetLog().error(kLogReadFailed);
        return placeholder();
    }
    auto decoded = decode(*bytes);
    if (!decoded) {
        // The cast matches the %ld in the format string.
        widgetLog().error(kLogDecodeFailed, static_cast<long>(bytes->size()));
        return placeholder();
    }
    return *decoded;
}

// A missing, zero or negative count gives an empty string, which callers treat as no period. The
// division rounds down: 11 samples give "Avg 1m", 60 give "Avg 5m" and 90 give "Avg 7m".
std::string WidgetSharedData::averagePeriodLabel() const {
    if (!sampleCount || *sampleCount < 1) return {};
    // Samples are 5 seconds each; minutes = (count × 5) ÷ 60, which is count ÷ 12 exactly
    // and cannot overflow for any count. Under a minute (fewer than 12 samples) shows 1.
    std::int64_t minutes = *sampleCount >= 12 ? *sampleCount / 12 : 1;
    return "Avg " + std::to_string(minutes) + "m";
}

// The unit preference is read on every call, so a change applies the next time a view is built.
// Any stored value other than 1 means Celsius; with 1, an input of 100 becomes 212.
std::string widgetFormattedTemp(double celsius, int decimals) {
    static constexpr std::int64_t kFahrenheit = 1;
    bool fahrenheit = widgetDefaults().integerForKey(kTemperatureUnitKey) == kFahrenheit;
    double value = fahrenheit ? celsius * 9.0 / 5.0 + 32.0 : celsius;
    // The clamp bounds the precision, which also matters because printf ignores a negative one and
    // would fall back to six decimals.
    return printfFixed(value, std::clamp(decimals, 0, 20), fahrenheit ? "\u00b0F" : "\u00b0C");
}

std::string widgetFormattedBytesPerSec(double bytesPerSecond) {
    // Converting a real outside the int64 range is undefined behaviour: hold such rates at
    // the range's ends, and read NaN as no traffic.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    // The fraction is dropped before formatting, so 1536.9 is passed on as 1536.
    std::int64_t bytes = 0;
    if (std::isnan(bytesPerSecond))
        bytes = 0;
    else if (bytesPerSecond >= kLimit)
        bytes = std::numeric_limits<std::int64_t>::max();
    else if (bytesPerSecond <= -kLimit)
        bytes = std::numeric_limits<std::int64_t>::min();
    else
        bytes = static_cast<std::int64_t>(bytesPerSecond);  // truncates toward zero
    return foundation::formatByteCountMemoryStyle(bytes) + "/s";
}

// The interval is negative for a past date. A date in the future is therefore "just now" as well,
// which hides small clock differences.
std::string widgetTimeAgo(Date date, Date now) {
    double t = foundation::timeIntervalSince(date, now);
    if (t > -60) return "just now";
    // Dividing by a negative number makes the count positive, and the cast rounds down: 60 seconds
    // ago gives "1m ago" and 3599 gives "59m ago".
    if (t > -3600) return std::to_string(static_cast<std::int64_t>(t / -60)) + "m ago";
    // Hours are the largest unit, so 90000 seconds ago reads "25h ago".
    return std::to_string(static_cast<std::int64_t>(t / -3600)) + "h ago";
}

}  // namespace tessary::widgets
