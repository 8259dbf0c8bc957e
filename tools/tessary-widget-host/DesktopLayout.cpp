/*
 * Reads, writes and computes the places of the desktop widgets. A layout file goes through
 * readDesktopLayout() to parseDesktopLayout(), which checks the entries against the widget bundle
 * and keeps the usable ones beside messages for the rest; saveDesktopLayout() writes the same JSON
 * shape back. The geometry functions work in whole pixels: sizes and spacing are defined in points
 * and multiplied by the scale, while stored places are already pixels. The functions share no
 * mutable state, so the caller carries the entries from one to the next.
 */
#include "tools/tessary-widget-host/DesktopLayout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/foundation/ApplicationSupport.hpp"
#include "platform/foundation/AtomicFile.hpp"
#include "platform/foundation/FileContents.hpp"
#include "platform/widgetkit/render/WidgetSizes.hpp"

namespace tessary::widgethost {

namespace {

constexpr const char kLayoutFolderName[] = "Tessary";
constexpr std::size_t kMaxLayoutBytes = 256 * 1024;
// Space between widgets, and between them and the monitor's edge, in points.
constexpr double kDesktopSpacing = 16;

// Two things must hold: the widget lists the family, and the family has a size. Without a size
// there would be nothing to place on the desktop.
bool offersOnDesktop(const widgetkit::Widget& widget, widgetkit::WidgetFamily family) {
    const auto families = widget.supportedFamilies();
    return std::find(families.begin(), families.end(), family) != families.end() &&
           widgetkit::render::widgetSize(family).has_value();
}

std::optional<int> coordinate(const nlohmann::json& value) {
    if (!value.is_number()) return std::nullopt;
    const double number = value.get<double>();
    // Places far beyond any screen are refused rather than overflowing later sums.
    constexpr double kLimit = 1 << 24;
    // The finite test comes first because a NaN would pass the limit comparison. 100.6 becomes
    // 101, while 20000000 is refused, being over 16777216.
    if (!std::isfinite(number) || std::fabs(number) > kLimit) return std::nullopt;
    return static_cast<int>(std::lround(number));
}

// At scale 1.5 the 16 points become 24 pixels.
int spacingPixels(double scale) { return static_cast<int>(std::lround(kDesktopSpacing * scale)); }

}  // namespace

std::optional<std::filesystem::path> defaultDesktopLayoutPath() {
    auto folder = foundation::configDirectory();
    if (!folder) return std::nullopt;
    return *folder / kLayoutFolderName / kDesktopLayoutFileName;
}

DesktopLayoutRead parseDesktopLayout(const std::string& text, const widgetkit::WidgetBundle& bundle) {
    DesktopLayoutRead read;
    read.present = true;
    // With exceptions turned off, malformed text comes back as a discarded value, which the next
    // test catches.
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) {
        read.broken = "it is not JSON";
        return read;
    }
    if (!json.is_array()) {
        read.broken = "it is not a JSON array of widgets";
        return read;
    }
    // A bad entry costs only itself: its message goes to `skipped` and the loop carries on, so
    // `broken` stays unset. Messages count entries from 1.
    for (std::size_t i = 0; i < json.size(); ++i) {
        const nlohmann::json& item = json[i];
        const std::string where = "entry " + std::to_string(i + 1);
        if (!item.is_object()) {
            read.skipped.push_back(where + " is not an object");
            continue;
        }
        auto text = [&](const char* key) -> std::optional<std::string> {
            auto it = item.find(key);
            if (it == item.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        auto number = [&](const char* key) -> std::optional<int> {
            auto it = item.find(key);
            // A missing key, a value that is no number and one out of range all end as no value,
            // so they share the message below.
            return it == item.end() ? std::nullopt : coordinate(*it);
        };
        const auto kind = text("kind");
        const auto familyName = text("family");
        const auto x = number("x");
        const auto y = number("y");
        if (!kind || !familyName || !x || !y) {
            read.skipped.push_back(where +
                                   " needs \"kind\" and \"family\" texts and \"x\" and \"y\" numbers");
            continue;
        }
        // The kind has to be resolved before the family, because which families are allowed
        // depends on the widget.
        const widgetkit::Widget* widget = bundle.widget(*kind);
        if (widget == nullptr) {
            read.skipped.push_back(where + " names an unknown kind '" + *kind + "'");
            continue;
        }
        const auto family = widgetkit::widgetFamilyNamed(*familyName);
        if (!family || !offersOnDesktop(*widget, *family)) {
            read.skipped.push_back(where + " names family '" + *familyName + "', which " + *kind +
                                   " does not offer on the desktop");
            continue;
        }
        read.entries.push_back(DesktopPlacement{*kind, *family, *x, *y});
    }
    return read;
}

DesktopLayoutRead readDesktopLayout(const std::filesystem::path& file,
                                    const widgetkit::WidgetBundle& bundle) {
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link counts as present and goes
    // on to the read below.
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return DesktopLayoutRead{};
    auto bytes = foundation::readRegularFile(file, kMaxLayoutBytes);
    if (!bytes) {
        DesktopLayoutRead read;
        // A file that is there but cannot be read is marked both present and broken, so the caller
        // can tell it from a missing one.
        read.present = true;
        read.broken = bytes.error().message;
        return read;
    }
    return parseDesktopLayout(*bytes, bundle);
}

std::string desktopLayoutJSON(const std::vector<DesktopPlacement>& entries) {
    nlohmann::json json = nlohmann::json::array();
    for (const DesktopPlacement& entry : entries) {
        // These four keys are the ones parseDesktopLayout() requires; a change to one must be made
        // in both places.
        json.push_back({{"kind", entry.kind},
                        {"family", std::string(widgetkit::name(entry.family))},
                        {"x", entry.x},
                        {"y", entry.y}});
    }
    return json.dump(2) + "\n";
}

Status saveDesktopLayout(const std::filesystem::path& file, const std::vector<DesktopPlacement>& entries) {
    std::error_code ec;
    // A bare file name is in the current folder, which is there.
    if (!file.parent_path().empty()) std::filesystem::create_directories(file.parent_path(), ec);
    // The code is still clear when no folder had to be made, and a folder that already exists is
    // no error.
    if (ec)
        return Error{ErrorKind::Failure,
                     "cannot create folder " + file.parent_path().string() + ": " + ec.message()};
    return foundation::writeFileAtomically(file, desktopLayoutJSON(entries), 0644);
}

PixelRect widgetPixelSize(widgetkit::WidgetFamily family, double scale) {
    auto size = widgetkit::render::widgetSize(family);
    // A family without a size gives an empty rectangle.
    if (!size) return {};
    // Rounding up keeps the last partly covered pixel: 155 points at scale 1.25 are 193.75, so 194
    // pixels.
    return PixelRect{0, 0, static_cast<int>(std::ceil(size->width * scale)),
                     static_cast<int>(std::ceil(size->height * scale))};
}

std::vector<DesktopPlacement> defaultDesktopLayout(const widgetkit::WidgetBundle& bundle, PixelRect monitor,
                                                   double scale) {
    std::vector<DesktopPlacement> entries;
    const int spacing = spacingPixels(scale);
    // `right` is the edge the next widget must end at. On a 1920 pixel wide monitor at x 0 and
    // scale 1, it starts at 1904; with two widgets 170 pixels wide, the last goes to 1734 and the
    // first to 1734 - 16 - 170 = 1548.
    int right = monitor.x + monitor.width - spacing;
    std::vector<const widgetkit::Widget*> widgets;
    for (const widgetkit::Widget* widget : bundle.widgets())
        if (offersOnDesktop(*widget, widgetkit::WidgetFamily::SystemSmall)) widgets.push_back(widget);
    // Laid out from the right edge leftwards, then listed left to right.
    for (auto it = widgets.rbegin(); it != widgets.rend(); ++it) {
        const PixelRect size = widgetPixelSize(widgetkit::WidgetFamily::SystemSmall, scale);
        right -= size.width;
        // Inserting at the front undoes the reverse walk, so the entries keep the bundle's order.
        entries.insert(entries.begin(), DesktopPlacement{(*it)->kind(), widgetkit::WidgetFamily::SystemSmall,
                                                         right, monitor.y + spacing});
        right -= spacing;
    }
    return entries;
}

void bringOntoMonitor(DesktopPlacement& placement, PixelRect primary, double scale, int index) {
    const PixelRect size = widgetPixelSize(placement.family, scale);
    const int spacing = spacingPixels(scale);
    placement.x = primary.x + primary.width - spacing - size.width;
    // The row height is that of this widget. With a height of 170 at scale 1, index 2 gives 16 + 2
    // * 186 = 388 pixels below the top of the monitor.
    placement.y = primary.y + spacing + index * (size.height + spacing);
}

bool onSomeMonitor(const DesktopPlacement& placement, double scale, const std::vector<PixelRect>& monitors) {
    const PixelRect size = widgetPixelSize(placement.family, scale);
    for (const PixelRect& m : monitors) {
        // The comparisons are strict, so merely touching an edge does not count: a widget at x
        // 1920 is off a monitor that spans 0 to 1920. One shared pixel is enough, and an empty
        // monitor list gives false.
        const bool overlaps = placement.x < m.x + m.width && placement.x + size.width > m.x &&
                              placement.y < m.y + m.height && placement.y + size.height > m.y;
        if (overlaps) return true;
    }
    return false;
}

}  // namespace tessary::widgethost
