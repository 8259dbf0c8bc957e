/*
 * Maps between the key/value pairs in UserDefaults and AppSettings, and between those settings and
 * the text a person types or reads. Reading loads the values and passes them through settingsFrom,
 * which takes each usable value and records the others in `ignored`; readAppSetting then renders a
 * single key from that result. Writing checks the text for its key first and only then calls one
 * setter or remove, whose outcome passes through settingsWritten. Nothing is cached here, so every
 * read loads the defaults again.
 */
#include "app/settings/AppSettings.hpp"

#include <algorithm>
#include <array>
#include <sstream>
#include <variant>

#include "app/collectors/PublicAddress.hpp"
#include "app/fans/FanCurves.hpp"
#include "app/metrics/MetricsServer.hpp"

namespace tessary::app {

namespace {

// readAppSetting accepts only the keys listed here, and unknownKey prints them in this order.
// writeAppSetting has its own chain of comparisons, so a new key needs an entry here and a branch
// in settingsFrom, readAppSetting and writeAppSetting.
constexpr std::array<std::string_view, 6> kKeys = {kAllowAgentsKey,        kGroupProcessesByAppKey,
                                                   kAppTemperatureUnitKey, kPublicIPURLKey,
                                                   kFanCurvesKey,          kMetricsListenKey};

using Values = foundation::UserDefaults::Values;

// The pointer leads into `values` and is good only while that map lives unchanged. Null means
// absent, which callers treat differently from a value of the wrong kind.
const foundation::UserDefaults::Value* storedValue(const Values& values, std::string_view key) {
    auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
}

// The words complete the sentence built in ignore, as in "stored as an integer, not a boolean".
const char* kindOf(const foundation::UserDefaults::Value& value) {
    if (std::holds_alternative<bool>(value)) return "a boolean";
    if (std::holds_alternative<std::int64_t>(value)) return "an integer";
    if (std::holds_alternative<double>(value)) return "a real number";
    return "a text";
}

// A stored value of the wrong kind, named in `ignored`.
void ignore(SettingsRead& read, std::string_view key, const foundation::UserDefaults::Value& value,
            std::string_view wanted) {
    read.ignored[std::string(key)] =
        std::string("stored as ") + kindOf(value) + ", not " + std::string(wanted);
}

// Absent and wrong kind both give nullopt, so the caller's default stays in place; only the wrong
// kind leaves a note in `ignored`.
std::optional<bool> storedBool(SettingsRead& read, const Values& values, std::string_view key) {
    const auto* value = storedValue(values, key);
    if (value == nullptr) return std::nullopt;
    if (const bool* b = std::get_if<bool>(value)) return *b;
    ignore(read, key, *value, "a boolean");
    return std::nullopt;
}

// A stored empty text counts as absent and is not noted in `ignored`, so an empty URL, curve list
// or listen address reads as not set.
std::optional<std::string> storedText(SettingsRead& read, const Values& values, std::string_view key) {
    const auto* value = storedValue(values, key);
    if (value == nullptr) return std::nullopt;
    if (const auto* text = std::get_if<std::string>(value)) {
        if (text->empty()) return std::nullopt;
        return *text;
    }
    ignore(read, key, *value, "a text");
    return std::nullopt;
}

// Matching is exact and case-sensitive: "YES" is taken, "Yes" and "True" are not and come back as
// nullopt.
std::optional<bool> parseBool(std::string_view text) {
    if (text == "true" || text == "yes" || text == "1" || text == "YES") return true;
    if (text == "false" || text == "no" || text == "0" || text == "NO") return false;
    return std::nullopt;
}

Error badValue(std::string_view key, std::string_view expected) {
    return Error{ErrorKind::InvalidArgument,
                 "\"" + std::string(key) + "\" takes " + std::string(expected) + ".", 0};
}

// The outcome of one of UserDefaults' setters, with what a refused write means for the user.
Status settingsWritten(Status stored) {
    if (stored) return stored;
    // The value passed its checks before the setter ran, so InvalidArgument from the setter is
    // turned into Failure; otherwise the caller would blame the text the user gave. Other kinds
    // and the system error number are kept.
    return Error{stored.error().kind == ErrorKind::InvalidArgument ? ErrorKind::Failure : stored.error().kind,
                 "the settings were not changed: " + stored.error().message +
                     " (rewriting the file would lose the other settings; fix or remove it first)",
                 stored.error().sysErrno};
}

// This step cannot fail: each key is judged on its own, so one bad value costs only its own
// setting.
SettingsRead settingsFrom(const Values& values) {
    SettingsRead read;
    AppSettings& settings = read.settings;
    if (const auto* stored = storedValue(values, kAllowAgentsKey)) {
        // Fails closed: only the boolean true lets agents in.
        const bool* allow = std::get_if<bool>(stored);
        if (allow == nullptr) ignore(read, kAllowAgentsKey, *stored, "a boolean; agents stay shut out");
        // An absent key never gets here and keeps the default true. A stored integer 1 does:
        // `allow` is null, the value is noted as ignored and agents stay out.
        settings.allowAgents = allow != nullptr && *allow;
    }
    if (auto group = storedBool(read, values, kGroupProcessesByAppKey)) settings.groupProcessesByApp = *group;
    if (const auto* stored = storedValue(values, kAppTemperatureUnitKey)) {
        // Only the integer kind is taken, so a stored real 1.0 or boolean true is ignored. A
        // stored 2 is noted as "2 is not 0 or 1" and the unit stays 0. The range is checked on the
        // 64-bit value, before the cast to int could narrow it.
        const auto* unit = std::get_if<std::int64_t>(stored);
        if (unit == nullptr)
            ignore(read, kAppTemperatureUnitKey, *stored, "the integer 0 or 1");
        else if (*unit != 0 && *unit != 1)
            read.ignored[kAppTemperatureUnitKey] = std::to_string(*unit) + " is not 0 or 1";
        else
            settings.temperatureUnit = static_cast<int>(*unit);
    }
    settings.publicIPURL = storedText(read, values, kPublicIPURLKey);
    settings.fanCurves = storedText(read, values, kFanCurvesKey);
    settings.metricsListen = storedText(read, values, kMetricsListenKey);
    return read;
}

Error unknownKey(std::string_view key) {
    std::ostringstream known;
    for (std::size_t i = 0; i < kKeys.size(); ++i) known << (i ? ", " : "") << kKeys[i];
    return Error{ErrorKind::InvalidArgument,
                 "unknown setting \"" + std::string(key) + "\"; known: " + known.str(), 0};
}

}  // namespace

Result<SettingsRead> loadAppSettings(const foundation::UserDefaults& defaults) {
    auto loaded = defaults.load();
    if (!loaded) return std::move(loaded).error();
    return settingsFrom(*loaded);
}

// The reason for a failed load and the list of ignored values are both dropped here; a caller that
// needs them uses loadAppSettings.
AppSettings readAppSettings(const foundation::UserDefaults& defaults) {
    if (auto read = loadAppSettings(defaults)) return read->settings;
    AppSettings closed;
    // A fresh AppSettings starts with allowAgents true, so without this line an unreadable file
    // would let agents in.
    closed.allowAgents = false;
    return closed;
}

Result<std::string> readAppSetting(const foundation::UserDefaults& defaults, std::string_view key) {
    // Checked before the file is loaded, so an unknown key gets the same answer even when the
    // settings cannot be read.
    if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end()) return unknownKey(key);
    auto values = defaults.load();
    if (!values)
        return Error{ErrorKind::Failure, "the settings file cannot be read: " + values.error().message, 0};
    // The value shown comes from the interpreted settings, not the raw store, so it is the one the
    // application acts on.
    const SettingsRead read = settingsFrom(*values);
    const AppSettings& settings = read.settings;
    const bool stored = values->count(key) > 0;
    // The suffix has three forms: " (default)" for an absent key, nothing for a value in use, and
    // the reason for an ignored one. A temperatureUnit stored as 2 reads "0 (the stored value is
    // ignored: 2 is not 0 or 1)".
    std::string suffix = stored ? "" : " (default)";
    if (auto ignored = read.ignored.find(std::string(key)); ignored != read.ignored.end())
        suffix = " (the stored value is ignored: " + ignored->second + ")";
    if (key == kAllowAgentsKey) return std::string(settings.allowAgents ? "true" : "false") + suffix;
    if (key == kGroupProcessesByAppKey)
        return std::string(settings.groupProcessesByApp ? "true" : "false") + suffix;
    if (key == kAppTemperatureUnitKey) return std::to_string(settings.temperatureUnit) + suffix;
    // An absent text reads "(not set)" without " (default)". One stored with the wrong kind adds
    // the reason, and a stored empty text adds nothing because its suffix is empty.
    auto optionalText = [&](const std::optional<std::string>& text) {
        return text ? *text : "(not set)" + (stored ? suffix : std::string());
    };
    if (key == kPublicIPURLKey) return optionalText(settings.publicIPURL);
    if (key == kFanCurvesKey) return optionalText(settings.fanCurves);
    // The check against kKeys leaves metricsListen as the one key that can reach this line.
    return optionalText(settings.metricsListen);
}

Status writeAppSetting(const foundation::UserDefaults& defaults, std::string_view key,
                       std::string_view value) {
    // An empty value does not remove a boolean: parseBool refuses it like any other unknown word.
    if (key == kAllowAgentsKey || key == kGroupProcessesByAppKey) {
        auto parsed = parseBool(value);
        if (!parsed) return badValue(key, "true or false");
        return settingsWritten(defaults.setBool(std::string(key), *parsed));
    }
    if (key == kAppTemperatureUnitKey) {
        // Words and digits both end up as the integer that settingsFrom expects, so "fahrenheit"
        // and "1" each store 1.
        const bool celsius = value == "0" || value == "celsius" || value == "Celsius";
        const bool fahrenheit = value == "1" || value == "fahrenheit" || value == "Fahrenheit";
        if (!celsius && !fahrenheit) return badValue(key, "celsius or fahrenheit (0 or 1)");
        return settingsWritten(defaults.setInteger(std::string(key), fahrenheit ? 1 : 0));
    }
    if (key == kPublicIPURLKey) {
        if (value.empty()) return settingsWritten(defaults.remove(std::string(key)));
        // The collector asks only what it would accept, so a URL it would refuse (credentials in
        // it, another scheme) is refused here, when the user can still see why.
        if (value.size() > 2048) return badValue(key, "an http:// or https:// URL, or \"\" to remove it");
        if (auto problem = publicAddressUrlProblem(std::string(value)))
            return Error{ErrorKind::InvalidArgument, "\"" + std::string(key) + "\": " + *problem + ".", 0};
        return settingsWritten(defaults.setString(std::string(key), value));
    }
    if (key == kFanCurvesKey) {
        if (value.empty()) return settingsWritten(defaults.remove(std::string(key)));
        // With the last argument false, malformed JSON gives a discarded value instead of an
        // exception, and it is refused together with JSON that is not an array.
        auto list = nlohmann::json::parse(value, nullptr, false);
        if (list.is_discarded() || !list.is_array())
            return badValue(key,
                            "a JSON array of curves ({\"id\", \"name\", \"points\"}), or \"\" to remove it");
        // Refused here whole, so a typo is seen when written rather than skipped later.
        std::vector<FanCurve> taken = builtInCurves();
        // `taken` starts with the built-in curves and grows with each accepted one, so every curve
        // is checked against the built-ins and those before it in the list. The first bad curve
        // ends the write with nothing stored. An empty array passes and is stored as such, which
        // is not the same as removing the key.
        for (std::size_t i = 0; i < list.size(); ++i) {
            CurveCheck check = checkCustomCurve(list[i], i, taken);
            if (!check.curve)
                return Error{ErrorKind::InvalidArgument,
                             "\"" + std::string(key) + "\": curve " + check.label + ": " + check.reason + ".",
                             0};
            taken.push_back(std::move(*check.curve));
        }
        // The text is stored as the user gave it; the parsed curves served only for the checks.
        return settingsWritten(defaults.setString(std::string(key), value));
    }
    if (key == kMetricsListenKey) {
        if (value.empty()) return settingsWritten(defaults.remove(std::string(key)));
        // The parsed address is used only as a check, and the parser's own error goes back
        // unchanged.
        auto address = parseMetricsAddress(std::string(value));
        if (!address) return address.error();
        return settingsWritten(defaults.setString(std::string(key), value));
    }
    return unknownKey(key);
}

}  // namespace tessary::app
