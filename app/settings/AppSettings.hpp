#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/Result.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace tessary::app {

/// The application's user-defaults domain.
inline constexpr const char kAppDefaultsDomain[] = "com.orvane.Tessary";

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

/// Reads the settings; a stored value of the wrong kind counts as absent.
AppSettings readAppSettings(const foundation::UserDefaults& defaults);

/// The stored value of a known key as a person reads it, or the default with "(default)".
/// An unknown key is refused.
Result<std::string> readAppSetting(const foundation::UserDefaults& defaults, std::string_view key);

/// Checks and stores one setting given as text: booleans as true/false (also yes/no, 1/0),
/// temperatureUnit 0 or 1, publicIPURL an http:// or https:// URL, fanCurves a JSON array of
/// sound curves, metricsListen an IP address and port; "" removes the three texts.
/// A bad value or unknown key is refused with a message naming the key.
Status writeAppSetting(const foundation::UserDefaults& defaults, std::string_view key,
                       std::string_view value);

}  // namespace tessary::app
