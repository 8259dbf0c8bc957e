#pragma once

#include <string>
#include <vector>

#include "platform/widgetkit/Style.hpp"

namespace tessary::widgetkit::render {

/// A font with everything decided: the point size, the weight and the design. One point
/// is one layout unit.
struct ResolvedFont {
    double pointSize = 13;
    FontWeight weight = FontWeight::Regular;
    FontDesign design = FontDesign::Default;
    bool operator==(const ResolvedFont&) const = default;
};

/// What a named text style stands for: its point size and its own weight.
struct TextStyleMetrics {
    TextStyle style;
    double pointSize;
    FontWeight weight;
};

/// The text styles of the desktop at the default text size, in declaration order.
const std::vector<TextStyleMetrics>& textStyleTable();

/// The metrics of one text style.
TextStyleMetrics textStyleMetrics(TextStyle style);

/// The point size, weight and design a view's font stands for. A font without a weight
/// takes its text style's own weight (regular for a fixed size); a font with neither style
/// nor size is `body`.
ResolvedFont resolveFont(const Font& font);

/// The installed faces that stand for a design, best first. The first one installed is
/// used; when none is, the font system's own choice for the first is, and the host says so.
const std::vector<std::string>& preferredFamilies(FontDesign design);

/// The icon font that stands in for the platform's symbols.
inline constexpr const char kSymbolFontFamily[] = "Material Icons";

/// The CSS-style numeric weight (100 to 900) of a system font weight.
int numericWeight(FontWeight weight);

}  // namespace tessary::widgetkit::render
