#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Date.hpp"
#include "platform/log/Logger.hpp"

namespace tessary::widgets {

using foundation::Date;

/// The largest snapshot file read; a larger one reads as unreadable. Real snapshots are well
/// under a kilobyte.
inline constexpr std::size_t kMaxSnapshotBytes = 1024 * 1024;

/// One snapshot of the machine as the desktop application wrote it into widget_data.json.
/// Each field's JSON key is its name. The first 14 fields are required in the file; the
/// 8 optional ones may be missing or null.
struct WidgetSharedData {
    double cpuUsage = 0;        ///< percent 0-100
    double memoryUsage = 0;     ///< percent 0-100
    double diskUsage = 0;       ///< percent 0-100
    double diskFreeGB = 0;      ///< gigabytes
    double networkIn = 0;       ///< bytes per second
    double networkOut = 0;      ///< bytes per second
    double maxTemp = 0;         ///< degrees Celsius
    std::string thermalState;   ///< label written by the desktop application
    double batteryPercent = 0;  ///< percent 0-100
    bool isCharging = false;
    bool hasBattery = false;
    std::string batteryHealth;  ///< label written by the desktop application
    double gpuUtilization = 0;  ///< percent 0-100
    Date lastUpdated{};

    std::optional<double> avgCpuUsage;
    std::optional<double> avgMemoryUsage;
    std::optional<double> avgGpuUtilization;
    std::optional<double> avgTemp;
    std::optional<double> peakTemp;
    std::optional<double> avgNetworkIn;
    std::optional<double> avgNetworkOut;
    /// Samples behind the averages; one sample stands for 5 seconds.
    std::optional<std::int64_t> sampleCount;

    bool operator==(const WidgetSharedData&) const = default;

    /// Reads and decodes the snapshot file; the placeholder record when there is no
    /// Application Support folder or the file cannot be read or decoded (the reason goes to
    /// the log). Reads the file afresh at every call.
    static WidgetSharedData load();

    /// The record shown before any data exists: zeros, thermalState "—", batteryHealth
    /// "unknown", no battery, lastUpdated at the distant past, no averages.
    static const WidgetSharedData& placeholder();

    /// Decodes a snapshot file's bytes strictly: a JSON object with the 14 required keys of
    /// the right types, optional keys absent, null or of the right type, other keys ignored,
    /// lastUpdated in the ISO 8601 internet date-time form to whole seconds.
    static std::optional<WidgetSharedData> decode(std::string_view bytes);

    /// The record as the desktop application writes it: the same keys, absent optional
    /// fields left out, the date in the same ISO 8601 form (UTC). Nothing when a number is
    /// not finite (JSON cannot hold it) or the date lies outside years 1 to 9999.
    std::optional<std::string> encode() const;

    /// "Avg " + minutes + "m" for the averaging period, or "" when there are no samples.
    std::string averagePeriodLabel() const;

    /// Name of the snapshot file in the Application Support folder.
    static constexpr std::string_view kFileName = "widget_data.json";

private:
    /// The Application Support folder plus kFileName, or nothing when there is no folder.
    static std::optional<std::filesystem::path> localFileURL();
};

/// The extension's log handle: subsystem "com.tessary.widgets", category "WidgetData".
const log::Logger& widgetLog();

/// Domain of the extension's user defaults (its bundle identifier).
inline constexpr const char kWidgetDefaultsDomain[] = "com.orvane.Tessary.TessaryWidgets";
/// The integer user default choosing the temperature unit: 1 is Fahrenheit, anything else Celsius.
inline constexpr const char kTemperatureUnitKey[] = "temperatureUnit";

/// A temperature given in degrees Celsius, in the unit the user chose: "45.7°C" or
/// "114.2°F" with 1 decimal. `decimals` below 0 counts as 0, above 20 as 20.
std::string widgetFormattedTemp(double celsius, int decimals);

/// A rate in bytes per second: the 1024-based byte count of its whole bytes, then "/s".
/// NaN counts as 0 bytes; rates beyond the 64-bit range are held at its ends.
std::string widgetFormattedBytesPerSec(double bytesPerSecond);

/// How long ago `date` was at `now`: "just now" under a minute (and for the future), then
/// whole minutes "12m ago", then whole hours without a larger unit "48h ago".
std::string widgetTimeAgo(Date date, Date now);

}  // namespace tessary::widgets
