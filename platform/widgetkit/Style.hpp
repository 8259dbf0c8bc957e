#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::widgetkit {

/// The platform's named system colours. They follow the light or dark appearance; the
/// renderer owns the concrete values. `windowBackground` is the window background colour
/// that widget containers use.
enum class SystemColor { Blue, Green, Orange, Red, Pink, Yellow, WindowBackground };

/// Hierarchical foreground levels: primary is the default text colour, secondary and
/// tertiary are successively fainter versions of it.
enum class ForegroundLevel { Primary, Secondary, Tertiary };

/// A colour as views name it: a system colour, an sRGB colour, or a foreground level.
/// `opacity` multiplies whatever alpha the colour has of its own (1 = unchanged).
struct Color {
    enum class Kind { System, RGB, Level };

    Kind kind = Kind::Level;
    SystemColor system = SystemColor::Blue;            ///< when kind == System
    ForegroundLevel level = ForegroundLevel::Primary;  ///< when kind == Level
    double red = 0, green = 0, blue = 0;               ///< sRGB, 0 to 1, when kind == RGB
    double opacity = 1.0;

    static Color named(SystemColor c) {
        return Color{Kind::System, c, ForegroundLevel::Primary, 0, 0, 0, 1.0};
    }
    static Color rgb(double r, double g, double b, double opacity = 1.0) {
        return Color{Kind::RGB, SystemColor::Blue, ForegroundLevel::Primary, r, g, b, opacity};
    }
    static Color foreground(ForegroundLevel l) {
        return Color{Kind::Level, SystemColor::Blue, l, 0, 0, 0, 1.0};
    }

    /// The same colour with its opacity multiplied by `factor`.
    Color withOpacity(double factor) const {
        Color c = *this;
        c.opacity *= factor;
        return c;
    }

    bool operator==(const Color&) const = default;
};

/// Short names for the colours views use most.
namespace colors {
inline Color blue() { return Color::named(SystemColor::Blue); }
inline Color green() { return Color::named(SystemColor::Green); }
inline Color orange() { return Color::named(SystemColor::Orange); }
inline Color red() { return Color::named(SystemColor::Red); }
inline Color pink() { return Color::named(SystemColor::Pink); }
inline Color yellow() { return Color::named(SystemColor::Yellow); }
inline Color windowBackground() { return Color::named(SystemColor::WindowBackground); }
inline Color primary() { return Color::foreground(ForegroundLevel::Primary); }
inline Color secondary() { return Color::foreground(ForegroundLevel::Secondary); }
inline Color tertiary() { return Color::foreground(ForegroundLevel::Tertiary); }
}  // namespace colors

/// The platform's named text styles; they scale with the user's text size.
enum class TextStyle {
    LargeTitle,
    Title,
    Title2,
    Title3,
    Headline,
    Subheadline,
    Body,
    Callout,
    Footnote,
    Caption,
    Caption2
};

/// System font weights. A font without a weight uses its text style's own weight
/// (for example `headline` is bold, `body` is regular).
enum class FontWeight { UltraLight, Thin, Light, Regular, Medium, Semibold, Bold, Heavy, Black };

/// System font designs.
enum class FontDesign { Default, Rounded, Monospaced, Serif };

/// A font: either a text style (`style` set, `size` empty) or the system font at a fixed
/// point size (`size` set). Either form may carry a weight and a design.
struct Font {
    std::optional<TextStyle> style;
    std::optional<double> size;
    std::optional<FontWeight> weight;
    FontDesign design = FontDesign::Default;

    /// `.font(.caption)`: the text style with its own weight and the default design.
    static Font textStyle(TextStyle s) { return Font{s, std::nullopt, std::nullopt, FontDesign::Default}; }
    /// `.system(style, design:, weight:)`.
    static Font system(TextStyle s, FontDesign d = FontDesign::Default,
                       std::optional<FontWeight> w = std::nullopt) {
        return Font{s, std::nullopt, w, d};
    }
    /// `.system(size:, weight:, design:)`.
    static Font system(double pointSize, std::optional<FontWeight> w = std::nullopt,
                       FontDesign d = FontDesign::Default) {
        return Font{std::nullopt, pointSize, w, d};
    }

    bool operator==(const Font&) const = default;
};

/// A two-dimensional alignment. A vertical stack uses only its horizontal part
/// (leading, center, trailing), a horizontal stack only its vertical part (top, center,
/// bottom); overlays and frames use both.
enum class Alignment {
    TopLeading,
    Top,
    TopTrailing,
    Leading,
    Center,
    Trailing,
    BottomLeading,
    Bottom,
    BottomTrailing
};

/// How the lines of a wrapped text are aligned against each other.
enum class TextAlignment { Leading, Center, Trailing };

/// A frame around a view. Fixed `width`/`height` make that dimension exactly that
/// length; `maxWidth` = infinity makes the view take all the width offered (equal sharing
/// between siblings that all do so); the content is placed in the frame by `alignment`.
struct Frame {
    std::optional<double> width;
    std::optional<double> height;
    std::optional<double> maxWidth;   ///< may be std::numeric_limits<double>::infinity()
    std::optional<double> maxHeight;  ///< may be std::numeric_limits<double>::infinity()
    Alignment alignment = Alignment::Center;

    static Frame fixed(std::optional<double> w, std::optional<double> h) {
        return Frame{w, h, std::nullopt, std::nullopt, Alignment::Center};
    }
    static Frame flexibleWidth();  ///< no minimum, no ideal, unbounded maximum width
    bool operator==(const Frame&) const = default;
};

/// Padding by edge, in points; an edge not set gets no padding.
struct EdgeInsets {
    std::optional<double> top, leading, bottom, trailing;

    static EdgeInsets vertical(double v) { return EdgeInsets{v, std::nullopt, v, std::nullopt}; }
    static EdgeInsets horizontal(double h) { return EdgeInsets{std::nullopt, h, std::nullopt, h}; }
    static EdgeInsets all(double a) { return EdgeInsets{a, a, a, a}; }
    bool operator==(const EdgeInsets&) const = default;
};

enum class LineCap { Butt, Round, Square };
enum class LineJoin { Miter, Round, Bevel };

/// How a shape's outline is stroked. The stroke is centred on the outline, so half of its
/// width lies outside the shape.
struct Stroke {
    Color color = Color::foreground(ForegroundLevel::Primary);
    double lineWidth = 1.0;
    LineCap lineCap = LineCap::Butt;
    LineJoin lineJoin = LineJoin::Miter;
    double miterLimit = 10.0;
    std::vector<double> dash;  ///< empty: a solid line
    double dashPhase = 0.0;
    bool operator==(const Stroke&) const = default;
};

/// The part of a shape's outline that is drawn, as fractions of its length from its start.
/// A circle's outline starts at its rightmost point and runs clockwise (screen coordinates,
/// y down).
struct Trim {
    double from = 0.0;
    double to = 1.0;
    bool operator==(const Trim&) const = default;
};

// Names as they appear in the JSON dump of a tree ("blue", "caption2", "topTrailing", ...).
std::string_view name(SystemColor);
std::string_view name(ForegroundLevel);
std::string_view name(TextStyle);
std::string_view name(FontWeight);
std::string_view name(FontDesign);
std::string_view name(Alignment);
std::string_view name(TextAlignment);
std::string_view name(LineCap);
std::string_view name(LineJoin);

}  // namespace tessary::widgetkit
