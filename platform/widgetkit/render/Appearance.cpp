/*
 * Turns the abstract colours of a view tree into concrete RGBA values for a light or dark
 * appearance. resolveColor picks a base value by the colour's kind, from the system table, the
 * given components or the foreground level, and then applies the colour's own opacity on top. The
 * separator and missing-symbol colours are fixed values that bypass that path.
 */
#include "platform/widgetkit/render/Appearance.hpp"

#include <array>

namespace tessary::widgetkit::render {

namespace {

// Shared by name() and appearanceNamed(), so each name parses back to the appearance it came from.
constexpr std::string_view kLight = "light";
constexpr std::string_view kDark = "dark";

struct SystemColorValues {
    SystemColor color;
    RGBA light;
    RGBA dark;
};

// Scales 0 to 255 components to 0 to 1, so 122 becomes about 0.478. Dividing by 255.0 matters:
// integer division would turn everything below 255 into 0.
constexpr RGBA rgb255(int r, int g, int b, double alpha = 1.0) {
    return RGBA{r / 255.0, g / 255.0, b / 255.0, alpha};
}

// The desktop's standard system colours in its two appearances.
constexpr std::array<SystemColorValues, 7> kSystemColors{{
    {SystemColor::Blue, rgb255(0, 122, 255), rgb255(10, 132, 255)},
    {SystemColor::Green, rgb255(40, 205, 65), rgb255(50, 215, 75)},
    {SystemColor::Orange, rgb255(255, 149, 0), rgb255(255, 159, 10)},
    {SystemColor::Red, rgb255(255, 59, 48), rgb255(255, 69, 58)},
    {SystemColor::Pink, rgb255(255, 45, 85), rgb255(255, 55, 95)},
    {SystemColor::Yellow, rgb255(255, 204, 0), rgb255(255, 214, 10)},
    {SystemColor::WindowBackground, rgb255(236, 236, 236), rgb255(50, 50, 50)},
}};

// Foreground levels: black on light, white on dark, each level fainter than the last.
constexpr double kPrimaryAlpha = 0.85;
// Secondary is the only level whose alpha differs between the appearances.
constexpr double kSecondaryAlphaLight = 0.50;
constexpr double kSecondaryAlphaDark = 0.55;
constexpr double kTertiaryAlpha = 0.26;
constexpr double kSeparatorAlpha = 0.12;

RGBA levelColor(ForegroundLevel level, Appearance appearance) {
    double base = appearance == Appearance::Light ? 0.0 : 1.0;
    double alpha = kPrimaryAlpha;
    switch (level) {
        case ForegroundLevel::Primary:
            alpha = kPrimaryAlpha;
            break;
        case ForegroundLevel::Secondary:
            alpha = appearance == Appearance::Light ? kSecondaryAlphaLight : kSecondaryAlphaDark;
            break;
        case ForegroundLevel::Tertiary:
            alpha = kTertiaryAlpha;
            break;
    }
    return RGBA{base, base, base, alpha};
}

}  // namespace

std::string_view name(Appearance appearance) { return appearance == Appearance::Light ? kLight : kDark; }

std::optional<Appearance> appearanceNamed(std::string_view text) {
    if (text == kLight) return Appearance::Light;
    if (text == kDark) return Appearance::Dark;
    return std::nullopt;
}

RGBA resolveColor(const Color& color, Appearance appearance) {
    RGBA out;
    switch (color.kind) {
        case Color::Kind::System:
            // A linear search of seven rows; a system colour without a row would leave out at its
            // default value.
            for (const SystemColorValues& v : kSystemColors) {
                if (v.color == color.system) out = appearance == Appearance::Light ? v.light : v.dark;
            }
            break;
        case Color::Kind::RGB:
            // Explicit components are the same in both appearances.
            out = RGBA{color.red, color.green, color.blue, 1.0};
            break;
        case Color::Kind::Level:
            out = levelColor(color.level, appearance);
            break;
    }
    // Opacity multiplies the alpha already chosen and does not replace it: secondary text on light
    // at opacity 0.5 ends at 0.50 * 0.5 = 0.25.
    out.alpha *= color.opacity;
    return out;
}

RGBA separatorColor(Appearance appearance) {
    double base = appearance == Appearance::Light ? 0.0 : 1.0;
    return RGBA{base, base, base, kSeparatorAlpha};
}

// Opaque magenta, whatever the appearance.
RGBA missingSymbolColor() { return rgb255(255, 0, 255); }

}  // namespace tessary::widgetkit::render
