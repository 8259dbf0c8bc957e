#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/Result.hpp"
#include "platform/base/Version.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace tessary::app {

/// The application's user-defaults domain.
inline constexpr const auto& kAppDefaultsDomain = kAppBundleIdentifier;

inline constexpr const char kAllowAgentsKey[] = "allowAgents";
inline constexpr const char kGroupProcessesByAppKey[] = "groupProcessesByApp";
inline constexpr const char kAppTemperatureUnitKey[] = "temperatureUnit";
inline constexpr const char kPublicIPURLKey[] = "publicIPURL";
inline constexpr const char kFanCurvesKey[] = "fanCurves";
inline constexpr const char kMetricsListenKey[] = "metricsListen";

/// The application's settings as read from its defaults; absent keys take their defaults.
struct AppSettings {
    bool allowAgents = true;
    bool groupProcessesByApp = false;
    int temperatureUnit = 0;                 ///< 0 Celsius, 1 Fahrenheit
    std::optional<std::string> publicIPURL;  ///< no outside traffic unless the user names one
    /// The user's fan curves: a JSON array as text (docs/fan-tools.md); checked again when used.
    std::optional<std::string> fanCurves = std::nullopt;
    /// Where the Prometheus endpoint listens ("127.0.0.1:9464"); off when absent.
    std::optional<std::string> metricsListen = std::nullopt;

    bool operator==(const AppSettings&) const = default;
};

/// The settings a file holds, and the stored values that were not taken.
struct SettingsRead {
    AppSettings settings;
    /// Key → why its stored value was ignored (a value of the wrong kind or out of range).
    std::map<std::string, std::string> ignored;
};

/// Reads the settings. A stored value of the wrong kind or out of range is ignored (and named in
/// `ignored`) and the key takes its default, except `allowAgents`, which fails closed: stored
/// as anything but a boolean it is false. A file that is there but cannot be read is an error, so
/// the caller can keep the settings it had instead of opening what the file had closed.
Result<SettingsRead> loadAppSettings(const foundation::UserDefaults& defaults);

/// The settings as loadAppSettings reads them; for a file that cannot be read, the defaults with
/// `allowAgents` false.
AppSettings readAppSettings(const foundation::UserDefaults& defaults);

/// The stored value of a known key as a person reads it, or the default with "(default)", and
/// for an ignored stored value why it was ignored. An unknown key is refused (InvalidArgument);
/// a settings file that cannot be read is an error naming the file and the reason.
Result<std::string> readAppSetting(const foundation::UserDefaults& defaults, std::string_view key);

/// Checks and stores one setting given as text: booleans as true/false (also yes/no, 1/0),
/// temperatureUnit celsius or fahrenheit (0 or 1), publicIPURL an http:// or https:// URL, fanCurves a JSON
/// array of sound curves, metricsListen an IP address and port; "" removes the three texts. A bad value or
/// unknown key is refused with a message naming the key (InvalidArgument); a settings file that is there but
/// cannot be read is not rewritten (the error gives the reason).
Status writeAppSetting(const foundation::UserDefaults& defaults, std::string_view key,
                       std::string_view value);

}  // namespace tessary::app
