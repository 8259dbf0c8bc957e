/*
 * Turns the font a view asks for into a definite point size, weight and design. resolveFont takes
 * its defaults from textStyleMetrics, which searches the fixed table of textStyleTable.
 * preferredFamilies and numericWeight translate a design and a weight into face names and a
 * number. Nothing here looks at which fonts are installed.
 */
#include "platform/widgetkit/render/FontBook.hpp"

#include <algorithm>
#include <cmath>

namespace tessary::widgetkit::render {

namespace {
// Upper bound that resolveFont puts on a requested size, so 5000 points come out as 1000.
constexpr double kLargestPointSize = 1000;
}  // namespace

const std::vector<TextStyleMetrics>& textStyleTable() {
    // The desktop's text styles at the default text size.
    static const std::vector<TextStyleMetrics> table{
        {TextStyle::LargeTitle, 26, FontWeight::Regular}, {TextStyle::Title, 22, FontWeight::Regular},
        {TextStyle::Title2, 17, FontWeight::Regular},     {TextStyle::Title3, 15, FontWeight::Regular},
        {TextStyle::Headline, 13, FontWeight::Bold},      {TextStyle::Subheadline, 11, FontWeight::Regular},
        {TextStyle::Body, 13, FontWeight::Regular},       {TextStyle::Callout, 12, FontWeight::Regular},
        {TextStyle::Footnote, 10, FontWeight::Regular},   {TextStyle::Caption, 10, FontWeight::Regular},
        {TextStyle::Caption2, 10, FontWeight::Medium},
    };
    return table;
}

TextStyleMetrics textStyleMetrics(TextStyle style) {
    for (const TextStyleMetrics& m : textStyleTable()) {
        if (m.style == style) return m;
    }
    // Repeats the table's Body row, so a style without a row still gets usable metrics. Keep the
    // two in step.
    return TextStyleMetrics{TextStyle::Body, 13, FontWeight::Regular};
}

ResolvedFont resolveFont(const Font& font) {
    ResolvedFont out;
    out.design = font.design;
    // A fixed size wins over a style: with both set, the style is ignored along with its weight.
    // Headline alone gives 13 bold, size 20 alone gives 20 regular.
    if (font.size) {
        out.pointSize = *font.size;
        out.weight = FontWeight::Regular;
    } else {
        TextStyleMetrics m = textStyleMetrics(font.style.value_or(TextStyle::Body));
        out.pointSize = m.pointSize;
        out.weight = m.weight;
    }
    // An explicit weight comes last so that it replaces either default.
    if (font.weight) out.weight = *font.weight;
    // A size no font can be set at is a bug in the view; draw something readable instead.
    if (!std::isfinite(out.pointSize) || out.pointSize <= 0)
        out.pointSize = textStyleMetrics(TextStyle::Body).pointSize;
    // An infinite size has already become 13 above, so this cap acts on finite sizes.
    out.pointSize = std::min(out.pointSize, kLargestPointSize);
    return out;
}

const std::vector<std::string>& preferredFamilies(FontDesign design) {
    static const std::vector<std::string> defaultFaces{"Inter", "DejaVu Sans"};
    static const std::vector<std::string> roundedFaces{"Quicksand", "Comfortaa", "Inter", "DejaVu Sans"};
    static const std::vector<std::string> monospacedFaces{"DejaVu Sans Mono", "Liberation Mono"};
    static const std::vector<std::string> serifFaces{"DejaVu Serif", "Liberation Serif"};
    switch (design) {
        case FontDesign::Rounded:
            return roundedFaces;
        case FontDesign::Monospaced:
            return monospacedFaces;
        case FontDesign::Serif:
            return serifFaces;
        case FontDesign::Default:
            // Leaves the switch for the return below, which also serves a value outside the enum.
            break;
    }
    return defaultFaces;
}

int numericWeight(FontWeight weight) {
    switch (weight) {
        case FontWeight::UltraLight:
            return 100;
        case FontWeight::Thin:
            return 200;
        case FontWeight::Light:
            return 300;
        case FontWeight::Regular:
            return 400;
        case FontWeight::Medium:
            return 500;
        case FontWeight::Semibold:
            return 600;
        case FontWeight::Bold:
            return 700;
        case FontWeight::Heavy:
            return 800;
        case FontWeight::Black:
            return 900;
    }
    return 400;
}

}  // namespace tessary::widgetkit::render
