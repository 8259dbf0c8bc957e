/*
 * Builds the frame that fills the offered width and turns style enums into the strings of a tree's
 * JSON dump. The argument's type picks the name() overload, and each overload switches over its
 * enumerators with no default label, so compiler switch warnings can reveal a new enumerator that
 * has no string. Values outside the enumerators reach the return after the switch. The returned
 * views refer to string literals, so they stay valid for the whole run.
 */
#include "platform/widgetkit/Style.hpp"

#include <limits>

namespace tessary::widgetkit {

Frame Frame::flexibleWidth() {
    // The values are positional: width, height, maxWidth, maxHeight, alignment. Reordering Frame's
    // optional fields would still compile but move the infinity to another dimension.
    return Frame{std::nullopt, std::nullopt, std::numeric_limits<double>::infinity(), std::nullopt,
                 Alignment::Center};
}

std::string_view name(SystemColor c) {
    switch (c) {
        case SystemColor::Blue:
            return "blue";
        case SystemColor::Green:
            return "green";
        case SystemColor::Orange:
            return "orange";
        case SystemColor::Red:
            return "red";
        case SystemColor::Pink:
            return "pink";
        case SystemColor::Yellow:
            return "yellow";
        case SystemColor::WindowBackground:
            return "windowBackground";
    }
    // Reached only by a value that matches no case, such as a cast integer; blue is also the
    // default of Color::system.
    return "blue";
}

std::string_view name(ForegroundLevel l) {
    switch (l) {
        case ForegroundLevel::Primary:
            return "primary";
        case ForegroundLevel::Secondary:
            return "secondary";
        case ForegroundLevel::Tertiary:
            return "tertiary";
    }
    // Matches the default level of Color.
    return "primary";
}

std::string_view name(TextStyle s) {
    switch (s) {
        case TextStyle::LargeTitle:
            return "largeTitle";
        case TextStyle::Title:
            return "title";
        case TextStyle::Title2:
            return "title2";
        case TextStyle::Title3:
            return "title3";
        case TextStyle::Headline:
            return "headline";
        case TextStyle::Subheadline:
            return "subheadline";
        case TextStyle::Body:
            return "body";
        case TextStyle::Callout:
            return "callout";
        case TextStyle::Footnote:
            return "footnote";
        case TextStyle::Caption:
            return "caption";
        case TextStyle::Caption2:
            return "caption2";
    }
    return "body";
}

std::string_view name(FontWeight w) {
    switch (w) {
        case FontWeight::UltraLight:
            return "ultraLight";
        case FontWeight::Thin:
            return "thin";
        case FontWeight::Light:
            return "light";
        case FontWeight::Regular:
            return "regular";
        case FontWeight::Medium:
            return "medium";
        case FontWeight::Semibold:
            return "semibold";
        case FontWeight::Bold:
            return "bold";
        case FontWeight::Heavy:
            return "heavy";
        case FontWeight::Black:
            return "black";
    }
    // Does not stand for a font without a weight: that is an empty optional in Font, which callers
    // must handle before calling this.
    return "regular";
}

std::string_view name(FontDesign d) {
    switch (d) {
        case FontDesign::Default:
            return "default";
        case FontDesign::Rounded:
            return "rounded";
        case FontDesign::Monospaced:
            return "monospaced";
        case FontDesign::Serif:
            return "serif";
    }
    return "default";
}

// The vertical part comes first in a combined name, and a centred part is left out: Leading is
// centred vertically, Top horizontally.
std::string_view name(Alignment a) {
    switch (a) {
        case Alignment::TopLeading:
            return "topLeading";
        case Alignment::Top:
            return "top";
        case Alignment::TopTrailing:
            return "topTrailing";
        case Alignment::Leading:
            return "leading";
        case Alignment::Center:
            return "center";
        case Alignment::Trailing:
            return "trailing";
        case Alignment::BottomLeading:
            return "bottomLeading";
        case Alignment::Bottom:
            return "bottom";
        case Alignment::BottomTrailing:
            return "bottomTrailing";
    }
    // Same as the default alignment of Frame.
    return "center";
}

// Shares "leading", "center" and "trailing" with Alignment, so the string alone does not tell
// which enum it came from.
std::string_view name(TextAlignment a) {
    switch (a) {
        case TextAlignment::Leading:
            return "leading";
        case TextAlignment::Center:
            return "center";
        case TextAlignment::Trailing:
            return "trailing";
    }
    return "leading";
}

std::string_view name(LineCap c) {
    switch (c) {
        case LineCap::Butt:
            return "butt";
        case LineCap::Round:
            return "round";
        case LineCap::Square:
            return "square";
    }
    // Butt here and miter for joins are the defaults of Stroke.
    return "butt";
}

// "round" is also a LineCap name, so a dump needs its key to tell the two apart.
std::string_view name(LineJoin j) {
    switch (j) {
        case LineJoin::Miter:
            return "miter";
        case LineJoin::Round:
            return "round";
        case LineJoin::Bevel:
            return "bevel";
    }
    return "miter";
}

}  // namespace tessary::widgetkit
