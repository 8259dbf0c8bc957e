/*
 * Builds the list of fan curves to choose from and turns a curve into JSON. loadCurves starts from
 * the presets and hands each settings entry, with the list built so far, to checkCustomCurve,
 * which returns either a finished curve or a label and a reason for the log. A refused entry costs
 * only itself: loading goes on with the next one. findCurve then looks a curve up in such a list
 * by id or name. The only shared state is the preset list, which is built once and never changed.
 */
#include "app/fans/FanCurves.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "platform/base/Text.hpp"

namespace tessary::app {

namespace {

constexpr const char* kKeyId = "id";
constexpr const char* kKeyName = "name";
constexpr const char* kKeyBuiltIn = "builtIn";
constexpr const char* kKeyPoints = "points";
constexpr const char* kKeyTemperature = "temperatureC";
constexpr const char* kKeyPercent = "rpmPercent";

constexpr const char* kLogSkipped = "Skipping custom fan curve %{public}s: %{public}s";
constexpr const char* kLogNotAnArray = "Ignoring fanCurves: %{public}s";

// Points chosen so that each preset is quiet where a desktop idles (40-50 °C) and every one of
// them reaches the full range before the helper's 95 °C watchdog would have to step in.
std::vector<FanCurve> makeBuiltIns() {
    // The presets enter the list without passing checkCustomCurve, so nothing sorts or checks them
    // at run time. Their points have to be written here in ascending temperature order and within
    // the limits of the header.
    return {
        {"silent", "Silent", true, {{45, 0}, {65, 15}, {78, 40}, {88, 75}, {93, 100}}},
        {"balanced", "Balanced", true, {{40, 0}, {55, 25}, {70, 50}, {80, 75}, {90, 100}}},
        {"performance", "Performance", true, {{35, 20}, {50, 45}, {65, 70}, {75, 90}, {85, 100}}},
        {"full-speed", "Full Speed", true, {{0, 100}, {110, 100}}},
    };
}

// The lambda takes unsigned char because isalnum is undefined for the negative values a plain char
// can have. "my.curve-1" passes, while "my curve" fails on its space and an empty id fails at
// once.
bool usableId(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.';
    });
}

bool blank(std::string_view text) { return trimmed(text).empty(); }

// With its default handler dump() throws on text that is not valid UTF-8. The replace handler puts
// a substitute character there instead, so a badly encoded name cannot end the call with an
// exception.
std::string dumpSafely(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// %g drops trailing zeros, so 110.0 becomes "110" and 72.5 stays "72.5". It gives six significant
// digits, which always fit the buffer.
std::string formatNumber(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

}  // namespace

nlohmann::json FanCurve::toJSON() const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& point : points)
        list.push_back({{kKeyTemperature, point.temperatureC}, {kKeyPercent, point.rpmPercent}});
    return {{kKeyId, id}, {kKeyName, name}, {kKeyBuiltIn, builtIn}, {kKeyPoints, std::move(list)}};
}

std::vector<std::uint8_t> FanCurve::helperJSON() const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& point : points)
        list.push_back({{kKeyTemperature, point.temperatureC}, {kKeyPercent, point.rpmPercent}});
    const std::string text = dumpSafely({{kKeyName, name}, {kKeyPoints, std::move(list)}});
    return {text.begin(), text.end()};
}

const std::vector<FanCurve>& builtInCurves() {
    // A function-local static is initialised on the first call, once even when threads race for
    // it. The returned reference stays valid until the program ends.
    static const std::vector<FanCurve> curves = makeBuiltIns();
    return curves;
}

// Works from the outside in: the label first, so that each refusal after it can name the entry,
// then id, name, clashes with taken curves, and the points. The first rule broken ends the check,
// so one reason is reported even if several apply. The position counts from zero, but the label
// shows it from one: position 0 is "#1".
CurveCheck checkCustomCurve(const nlohmann::json& entry, std::size_t position,
                            const std::vector<FanCurve>& taken) {
    CurveCheck check;
    check.label = "#" + std::to_string(position + 1);
    // Returns a copy of check whose curve is still unset, which is how the caller recognises a
    // refusal.
    auto refuse = [&](std::string reason) {
        check.reason = std::move(reason);
        return check;
    };
    if (!entry.is_object()) return refuse("not an object with id, name and points");

    auto id = entry.find(kKeyId);
    auto name = entry.find(kKeyName);
    // Runs before the fields are validated, so it tests the types itself. A blank name falls
    // through to the id, and if that is unusable too the "#n" label stays.
    if (name != entry.end() && name->is_string() && !blank(name->get_ref<const std::string&>()))
        check.label = "\"" + std::string(trimmed(name->get_ref<const std::string&>())) + "\"";
    else if (id != entry.end() && id->is_string() && !id->get_ref<const std::string&>().empty())
        check.label = "id \"" + id->get_ref<const std::string&>() + "\"";

    if (id == entry.end() || !id->is_string()) return refuse("\"id\" must be a text");
    const std::string curveId = id->get<std::string>();
    if (!usableId(curveId) || curveId.size() > kMaxCurveIdLength)
        return refuse("\"id\" must be 1 to " + std::to_string(kMaxCurveIdLength) +
                      " letters, digits, '-', '_' or '.'");
    if (name == entry.end() || !name->is_string()) return refuse("\"name\" must be a text");
    const std::string curveName(trimmed(name->get_ref<const std::string&>()));
    // The length is measured after trimming, and size() counts bytes, so a letter that takes two
    // bytes in UTF-8 counts twice.
    if (curveName.empty() || curveName.size() > kMaxCurveNameLength)
        return refuse("\"name\" must be 1 to " + std::to_string(kMaxCurveNameLength) + " characters");

    // A name or id may not stand for two curves, or "balanced" could mean either.
    for (const auto& other : taken) {
        // Both the id and the name are compared with both of the other curve's, so an entry with
        // id "mine" and name "Silent" is refused because of the preset. An entry's own id and name
        // may be equal to each other.
        for (const std::string* mine : {&curveId, &curveName}) {
            if (asciiLower(*mine) == asciiLower(other.id) || asciiLower(*mine) == asciiLower(other.name))
                return refuse("\"" + *mine + "\" is already the name or id of the curve \"" + other.name +
                              "\"");
        }
    }

    auto points = entry.find(kKeyPoints);
    if (points == entry.end() || !points->is_array()) return refuse("\"points\" must be an array");
    if (points->empty() || points->size() > kMaxCurvePoints)
        return refuse("\"points\" must hold 1 to " + std::to_string(kMaxCurvePoints) + " points");

    FanCurve curve{curveId, curveName, false, {}};
    for (std::size_t i = 0; i < points->size(); ++i) {
        const auto& point = (*points)[i];
        const std::string where = "point " + std::to_string(i + 1);
        if (!point.is_object()) return refuse(where + " is not an object");
        auto t = point.find(kKeyTemperature);
        auto p = point.find(kKeyPercent);
        if (t == point.end() || !t->is_number()) return refuse(where + ": \"temperatureC\" must be a number");
        if (p == point.end() || !p->is_number()) return refuse(where + ": \"rpmPercent\" must be a number");
        const double temperature = t->get<double>();
        const double percent = p->get<double>();
        // The isfinite test is needed beside the range test: every comparison with NaN is false,
        // so NaN would pass as being inside the range.
        if (!std::isfinite(temperature) || temperature < kMinCurveTemperatureC ||
            temperature > kMaxCurveTemperatureC)
            return refuse(where + ": temperatureC " + dumpSafely(*t) + " is outside " +
                          formatNumber(kMinCurveTemperatureC) + " to " + formatNumber(kMaxCurveTemperatureC) +
                          " °C");
        if (!std::isfinite(percent) || percent < 0 || percent > 100)
            return refuse(where + ": rpmPercent " + dumpSafely(*p) + " is outside 0 to 100");
        curve.points.push_back({temperature, percent});
    }
    // The settings may list points in any order. Sorting sets up the ascending order FanCurve
    // promises and puts equal temperatures side by side for the next loop: 70, 40, 70 becomes 40,
    // 70, 70 and is refused for two points at 70 °C.
    std::stable_sort(curve.points.begin(), curve.points.end(), [](const CurvePoint& a, const CurvePoint& b) {
        return a.temperatureC < b.temperatureC;
    });
    for (std::size_t i = 1; i < curve.points.size(); ++i) {
        if (curve.points[i].temperatureC == curve.points[i - 1].temperatureC)
            return refuse("two points at " + formatNumber(curve.points[i].temperatureC) + " °C");
    }
    // The curve is set only here, after the last check, so its presence alone means the entry was
    // accepted.
    check.curve = std::move(curve);
    return check;
}

std::vector<FanCurve> loadCurves(const nlohmann::json& fanCurves, const log::Logger& logger) {
    std::vector<FanCurve> curves = builtInCurves();
    nlohmann::json list = fanCurves;
    // One layer of text is unwrapped. With exceptions turned off, a parse error comes back as a
    // discarded value, which has to be tested before the value is used.
    if (list.is_string()) {
        list = nlohmann::json::parse(list.get<std::string>(), nullptr, /*allow_exceptions=*/false);
        if (list.is_discarded()) {
            logger.error(kLogNotAnArray, "its text is not JSON");
            return curves;
        }
    }
    // No custom curves is a normal state, so null is not logged. The text "null" ends up here as
    // well, after parsing.
    if (list.is_null()) return curves;
    if (!list.is_array()) {
        logger.error(kLogNotAnArray, "it is not an array of curves");
        return curves;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Passing the growing list makes each entry compete with the presets and with the custom
        // curves accepted before it. Of two entries with the same name the earlier one stays and
        // the later one is refused.
        CurveCheck check = checkCustomCurve(list[i], i, curves);
        if (!check.curve) {
            logger.error(kLogSkipped, check.label.c_str(), check.reason.c_str());
            continue;
        }
        curves.push_back(std::move(*check.curve));
    }
    return curves;
}

// The result points into the caller's vector, so it is valid only while that vector lives and is
// not changed. Ids are searched in full before names, so an id match wins over a name match. Blank
// input and an unknown name both give null.
const FanCurve* findCurve(const std::vector<FanCurve>& curves, std::string_view wanted) {
    const std::string key = asciiLower(trimmed(wanted));
    if (key.empty()) return nullptr;
    for (const auto& curve : curves)
        if (asciiLower(curve.id) == key) return &curve;
    for (const auto& curve : curves)
        if (asciiLower(curve.name) == key) return &curve;
    return nullptr;
}

}  // namespace tessary::app
