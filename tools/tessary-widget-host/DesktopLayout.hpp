#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Result.hpp"
#include "platform/widgetkit/Widget.hpp"
#include "platform/widgetkit/WidgetFamily.hpp"

namespace tessary::widgethost {

/// The layout file's name in the application's configuration folder.
inline constexpr char kDesktopLayoutFileName[] = "desktop-widgets.json";

/// One widget on the desktop: which widget, in which family, its top-left corner in pixels.
struct DesktopPlacement {
    std::string kind;
    widgetkit::WidgetFamily family = widgetkit::WidgetFamily::SystemSmall;
    int x = 0;
    int y = 0;

    bool operator==(const DesktopPlacement&) const = default;
};

/// A rectangle in pixels: a monitor, or a widget at its place.
struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

/// What reading a layout file found.
struct DesktopLayoutRead {
    bool present = false;                   ///< the file exists
    std::vector<DesktopPlacement> entries;  ///< the entries that name a widget and family of the bundle
    std::vector<std::string> skipped;       ///< one message per entry left out
    std::optional<std::string> broken;      ///< why the file as a whole cannot be used
};

/// $XDG_CONFIG_HOME/Tessary/desktop-widgets.json (~/.config when the variable is unset).
std::optional<std::filesystem::path> defaultDesktopLayoutPath();

/// Parses a layout: a JSON array of {"kind", "family", "x", "y"}. An entry naming a kind the
/// bundle lacks, or a family the widget does not offer on the desktop, is skipped with a
/// message; text that is not such an array is `broken`.
DesktopLayoutRead parseDesktopLayout(const std::string& text, const widgetkit::WidgetBundle& bundle);
/// Reads and parses the file; a missing file is not `present` and not broken.
DesktopLayoutRead readDesktopLayout(const std::filesystem::path& file, const widgetkit::WidgetBundle& bundle);

/// The layout as the file holds it.
std::string desktopLayoutJSON(const std::vector<DesktopPlacement>& entries);
/// Writes the layout whole (a new file renamed into place), making its folder when missing.
Status saveDesktopLayout(const std::filesystem::path& file, const std::vector<DesktopPlacement>& entries);

/// The size in pixels of a widget of `family` drawn at `scale` pixels per point.
PixelRect widgetPixelSize(widgetkit::WidgetFamily family, double scale);

/// Every widget of the bundle in the small family, side by side along the top right of
/// `monitor`, the first widget leftmost.
std::vector<DesktopPlacement> defaultDesktopLayout(const widgetkit::WidgetBundle& bundle, PixelRect monitor,
                                                   double scale);

/// A place for a widget whose place is on no monitor: the top right of `primary`, moved down
/// by `index` widget rows so several such widgets do not cover each other.
void bringOntoMonitor(DesktopPlacement& placement, PixelRect primary, double scale, int index);
/// Whether the widget at its place overlaps any of the monitors.
bool onSomeMonitor(const DesktopPlacement& placement, double scale, const std::vector<PixelRect>& monitors);

}  // namespace tessary::widgethost
