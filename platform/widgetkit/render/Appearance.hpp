#pragma once

#include <optional>
#include <string_view>

#include "platform/widgetkit/Style.hpp"

namespace tessary::widgetkit::render {

/// The system appearance a widget is drawn in; colours that follow it are resolved here.
enum class Appearance { Light, Dark };

/// "light" or "dark".
std::string_view name(Appearance appearance);
/// The appearance of that name, or nothing for an unknown name (case-sensitive).
std::optional<Appearance> appearanceNamed(std::string_view name);

/// A concrete sRGB colour with alpha, each 0 to 1.
struct RGBA {
    double red = 0, green = 0, blue = 0, alpha = 1;
    bool operator==(const RGBA&) const = default;
};

/// The concrete colour a view's colour stands for in an appearance: system colours and
/// foreground levels come from the appearance tables, sRGB colours pass through, and the
/// colour's opacity multiplies its alpha.
RGBA resolveColor(const Color& color, Appearance appearance);

/// The hairline colour of dividers.
RGBA separatorColor(Appearance appearance);

/// The fill of a symbol that has no glyph, so that a missing mapping shows instead of
/// leaving a gap.
RGBA missingSymbolColor();

}  // namespace tessary::widgetkit::render
