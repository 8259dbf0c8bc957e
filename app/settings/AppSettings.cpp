#include "app/settings/AppSettings.hpp"

#include <plist/plist.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "app/fans/FanCurves.hpp"
#include "app/metrics/MetricsServer.hpp"

namespace tessary::app {

namespace {

constexpr std::array<std::string_view, 6> kKeys = {kAllowAgentsKey,        kGroupProcessesByAppKey,
                                                   kAppTemperatureUnitKey, kPublicIPURLKey,
                                                   kFanCurvesKey,          kMetricsListenKey};

std::optional<std::string> textOf(const foundation::UserDefaults& defaults, const char* key) {
    auto value = defaults.valueForKey(key);
    if (!value) return std::nullopt;
    auto* text = std::get_if<std::string>(&*value);
    if (text == nullptr || text->empty()) return std::nullopt;
    return *text;
}
constexpr std::size_t kMaxDefaultsFileBytes = 1 << 20;

std::optional<bool> boolOf(const std::optional<foundation::UserDefaults::Value>& value) {
    if (!value) return std::nullopt;
    if (auto* b = std::get_if<bool>(&*value)) return *b;
    if (auto* i = std::get_if<std::int64_t>(&*value)) return *i != 0;
    return std::nullopt;
}

std::optional<bool> parseBool(std::string_view text) {
    if (text == "true" || text == "yes" || text == "1" || text == "YES") return true;
    if (text == "false" || text == "no" || text == "0" || text == "NO") return false;
    return std::nullopt;
}

Error badValue(std::string_view key, std::string_view expected) {
    return Error{ErrorKind::InvalidArgument,
                 "\"" + std::string(key) + "\" takes " + std::string(expected) + ".", 0};
}

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

// Sets (or with a null node removes) one top-level key of the domain's file, keeping the
// others, and replaces the file by renaming a finished copy.
Status storeNode(const foundation::UserDefaults& defaults, std::string_view key, plist_t node) {
    PlistPtr owned(node);
    auto file = defaults.path();
    if (!file) return Error{ErrorKind::Unavailable, "there is no configuration folder for the settings", 0};
    PlistPtr root;
    if (std::ifstream in(*file, std::ios::binary); in) {
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.size() <= kMaxDefaultsFileBytes) {
            plist_t parsed = nullptr;
            plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &parsed);
            root.reset(parsed);
        }
    }
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) root.reset(plist_new_dict());
    const std::string keyText(key);
    if (owned)
        plist_dict_set_item(root.get(), keyText.c_str(), owned.release());
    else
        plist_dict_remove_item(root.get(), keyText.c_str());
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    if (xml == nullptr) return Error{ErrorKind::Failure, "cannot write the settings", 0};
    std::string text(xml, length);
    plist_to_xml_free(xml);

    std::error_code ec;
    std::filesystem::create_directories(file->parent_path(), ec);
    std::filesystem::path temporary = *file;
    temporary += ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out.flush()) {
            std::filesystem::remove(temporary, ec);
            return Error{ErrorKind::Failure, "cannot write " + file->string(), 0};
        }
    }
    std::filesystem::rename(temporary, *file, ec);
    if (ec) {
        std::filesystem::remove(temporary, ec);
        return Error{ErrorKind::Failure, "cannot write " + file->string() + ": " + ec.message(), 0};
    }
    return {};
}

}  // namespace

AppSettings readAppSettings(const foundation::UserDefaults& defaults) {
    AppSettings settings;
    if (auto allow = boolOf(defaults.valueForKey(kAllowAgentsKey))) settings.allowAgents = *allow;
    if (auto group = boolOf(defaults.valueForKey(kGroupProcessesByAppKey)))
        settings.groupProcessesByApp = *group;
    settings.temperatureUnit = defaults.integerForKey(kAppTemperatureUnitKey) == 1 ? 1 : 0;
    if (auto url = defaults.valueForKey(kPublicIPURLKey))
        if (auto* text = std::get_if<std::string>(&*url); text && !text->empty())
            settings.publicIPURL = *text;
    settings.fanCurves = textOf(defaults, kFanCurvesKey);
    settings.metricsListen = textOf(defaults, kMetricsListenKey);
    return settings;
}

Result<std::string> readAppSetting(const foundation::UserDefaults& defaults, std::string_view key) {
    const AppSettings settings = readAppSettings(defaults);
    const bool stored = defaults.valueForKey(std::string(key)).has_value();
    const std::string suffix = stored ? "" : " (default)";
    if (key == kAllowAgentsKey) return std::string(settings.allowAgents ? "true" : "false") + suffix;
    if (key == kGroupProcessesByAppKey)
        return std::string(settings.groupProcessesByApp ? "true" : "false") + suffix;
    if (key == kAppTemperatureUnitKey) return std::to_string(settings.temperatureUnit) + suffix;
    if (key == kPublicIPURLKey)
        return settings.publicIPURL ? *settings.publicIPURL : std::string("(not set)");
    if (key == kFanCurvesKey) return settings.fanCurves ? *settings.fanCurves : std::string("(not set)");
    if (key == kMetricsListenKey)
        return settings.metricsListen ? *settings.metricsListen : std::string("(not set)");
    std::ostringstream known;
    for (std::size_t i = 0; i < kKeys.size(); ++i) known << (i ? ", " : "") << kKeys[i];
    return Error{ErrorKind::InvalidArgument,
                 "unknown setting \"" + std::string(key) + "\"; known: " + known.str(), 0};
}

Status writeAppSetting(const foundation::UserDefaults& defaults, std::string_view key,
                       std::string_view value) {
    if (key == kAllowAgentsKey || key == kGroupProcessesByAppKey) {
        auto parsed = parseBool(value);
        if (!parsed) return badValue(key, "true or false");
        return storeNode(defaults, key, plist_new_bool(*parsed ? 1 : 0));
    }
    if (key == kAppTemperatureUnitKey) {
        if (value != "0" && value != "1") return badValue(key, "0 (Celsius) or 1 (Fahrenheit)");
        return storeNode(defaults, key, plist_new_uint(value == "1" ? 1 : 0));
    }
    if (key == kPublicIPURLKey) {
        if (value.empty()) return storeNode(defaults, key, nullptr);
        const bool web = value.starts_with("https://") || value.starts_with("http://");
        const bool clean =
            value.find_first_of(" \t\r\n\"'") == std::string_view::npos && value.size() <= 2048;
        if (!web || !clean) return badValue(key, "an http:// or https:// URL, or \"\" to remove it");
        return storeNode(defaults, key, plist_new_string(std::string(value).c_str()));
    }
    if (key == kFanCurvesKey) {
        if (value.empty()) return storeNode(defaults, key, nullptr);
        auto list = nlohmann::json::parse(value, nullptr, false);
        if (list.is_discarded() || !list.is_array())
            return badValue(key,
                            "a JSON array of curves ({\"id\", \"name\", \"points\"}), or \"\" to remove it");
        // Refused here whole, so a typo is seen when written rather than skipped later.
        std::vector<FanCurve> taken = builtInCurves();
        for (std::size_t i = 0; i < list.size(); ++i) {
            CurveCheck check = checkCustomCurve(list[i], i, taken);
            if (!check.curve)
                return Error{ErrorKind::InvalidArgument,
                             "\"" + std::string(key) + "\": curve " + check.label + ": " + check.reason + ".",
                             0};
            taken.push_back(std::move(*check.curve));
        }
        return storeNode(defaults, key, plist_new_string(std::string(value).c_str()));
    }
    if (key == kMetricsListenKey) {
        if (value.empty()) return storeNode(defaults, key, nullptr);
        auto address = parseMetricsAddress(std::string(value));
        if (!address) return address.error();
        return storeNode(defaults, key, plist_new_string(std::string(value).c_str()));
    }
    auto known = readAppSetting(defaults, key);
    return known ? Status{} : Status(known.error());
}

}  // namespace tessary::app
