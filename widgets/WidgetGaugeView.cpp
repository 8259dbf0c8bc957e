/*
 * Draws a percentage as a ring with its number and caption inside. All line widths and font sizes
 * are fractions of the given size, so one layout serves every gauge size: at 80 the stroke is 12,
 * the number 16 and the caption 9.6 points.
 */
#include "widgets/WidgetGaugeView.hpp"

#include <algorithm>

#include "widgets/WidgetNumberFormats.hpp"

namespace tessary::widgets {

using namespace widgetkit;

namespace {
constexpr double kTrackOpacity = 0.15;
constexpr double kStrokeFraction = 0.15;
constexpr double kNumberFraction = 0.2;
constexpr double kCaptionFraction = 0.12;
constexpr double kNumberMinimumScale = 0.6;
constexpr double kCentreSpacing = 1;
constexpr double kStartAtTwelve = -90;  // the circle's outline starts at 3 o'clock
constexpr const char kViewName[] = "WidgetGaugeView";
}  // namespace

double WidgetGaugeView::fillFraction(double value) {
    // Written as a negated comparison because any comparison with NaN is false; testing for value
    // <= 0 would let NaN through.
    if (!(value > 0)) return 0.0;
    return std::min(value, 100.0) / 100.0;
}

ViewNode WidgetGaugeView::body() const {
    Stroke track;
    track.color = color.withOpacity(kTrackOpacity);
    track.lineWidth = size * kStrokeFraction;
    track.lineCap = LineCap::Round;
    track.lineJoin = LineJoin::Miter;
    track.miterLimit = 10;
    // Copying the track keeps both circles at the same width and caps, so the arc covers the track
    // exactly; only the colour differs.
    Stroke progress = track;
    progress.color = color;

    // Later children lie on top: track, then arc, then text. The arc for 25 percent is trimmed to
    // 0 through 0.25 and turned back by 90 degrees.
    return overlay(Alignment::Center,
                   children(circle(track), circle(progress, Trim{0.0, fillFraction(value)}, kStartAtTwelve),
                            vstack(Alignment::Center, kCentreSpacing,
                                   children(verbatimText(percentText(value))
                                                .font(Font::system(size * kNumberFraction,
                                                                   FontWeight::Semibold, FontDesign::Rounded))
                                                .monospacedDigit()
                                                .minimumScaleFactor(kNumberMinimumScale),
                                            verbatimText(label)
                                                .font(Font::system(size * kCaptionFraction,
                                                                   FontWeight::Medium, FontDesign::Default))
                                                .foreground(colors::secondary())))))
        .frame(size, size)
        .named(kViewName);
}

}  // namespace tessary::widgets
