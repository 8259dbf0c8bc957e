/*
 * Builds gauge and background nodes and inspects the resulting tree without drawing anything. A
 * gauge is an overlay with a fixed child order, which the tests rely on by index: the full track,
 * then the value arc, then a stack holding the number and the caption. The same value feeds both
 * the arc and the number, but only the arc is limited to the range of a full ring.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tests/unit/widgets/ViewTreeQueries.hpp"
#include "widgets/WidgetBackground.hpp"
#include "widgets/WidgetGaugeView.hpp"

namespace tessary::widgets {
namespace {

using namespace widgetkit;

TEST(WidgetGaugeView, IsATrackAnArcFromTwelveAndTheNumberInASquareFrame) {
    ViewNode g = WidgetGaugeView{62.5, "CPU", colors::blue(), 80}.body();
    EXPECT_EQ(g.type, NodeType::Overlay);
    EXPECT_EQ(g.alignment, Alignment::Center);
    ASSERT_TRUE(g.modifiers.frame);
    EXPECT_EQ(g.modifiers.frame->width, 80);
    EXPECT_EQ(g.modifiers.frame->height, 80);
    ASSERT_EQ(g.children.size(), 3u);

    const ViewNode& track = g.children[0];
    EXPECT_EQ(track.type, NodeType::Circle);
    EXPECT_EQ(track.stroke->color, colors::blue().withOpacity(0.15));
    // 12 is 0.15 of the size 80, as the fonts below are 0.2 of it (16) and 0.12 of it (9.6). These
    // are compared to within rounding, not bit for bit.
    EXPECT_DOUBLE_EQ(track.stroke->lineWidth, 12);
    EXPECT_EQ(track.stroke->lineCap, LineCap::Round);
    EXPECT_EQ(track.stroke->lineJoin, LineJoin::Miter);
    EXPECT_EQ(track.stroke->miterLimit, 10);
    EXPECT_TRUE(track.stroke->dash.empty());
    EXPECT_EQ(track.trim.to, 1.0);

    const ViewNode& arc = g.children[1];
    EXPECT_EQ(arc.stroke->color, colors::blue());
    EXPECT_DOUBLE_EQ(arc.stroke->lineWidth, 12);
    EXPECT_EQ(arc.stroke->lineCap, LineCap::Round);
    EXPECT_EQ(arc.trim.from, 0.0);
    // 62.5 percent fills 0.625 of the circle. Without the quarter turn back, checked next, the arc
    // would start at three o'clock instead of twelve.
    EXPECT_DOUBLE_EQ(arc.trim.to, 0.625);
    EXPECT_EQ(arc.rotationDegrees, -90);

    const ViewNode& centre = g.children[2];
    EXPECT_EQ(centre.type, NodeType::VStack);
    EXPECT_EQ(centre.spacing, 1);
    ASSERT_EQ(centre.children.size(), 2u);
    const ViewNode& number = centre.children[0];
    EXPECT_EQ(number.text.resolved, "62.5%");
    EXPECT_TRUE(number.text.verbatim);
    EXPECT_DOUBLE_EQ(*number.modifiers.font->size, 16);
    EXPECT_EQ(number.modifiers.font->weight, FontWeight::Semibold);
    EXPECT_EQ(number.modifiers.font->design, FontDesign::Rounded);
    EXPECT_EQ(number.modifiers.monospacedDigit, true);
    EXPECT_EQ(number.modifiers.minimumScaleFactor, 0.6);
    const ViewNode& caption = centre.children[1];
    EXPECT_EQ(caption.text.resolved, "CPU");
    EXPECT_TRUE(caption.text.verbatim);
    EXPECT_DOUBLE_EQ(*caption.modifiers.font->size, 9.6);
    EXPECT_EQ(caption.modifiers.font->weight, FontWeight::Medium);
    EXPECT_EQ(caption.modifiers.font->design, FontDesign::Default);
    EXPECT_EQ(caption.modifiers.foreground, colors::secondary());
}

TEST(WidgetGaugeView, RingClampsWhileTheNumberDoesNot) {
    struct Case {
        double value;
        double fill;
        const char* text;
    };
    // The ring stops at empty and full while the text keeps the real value: 250 fills 1 but reads
    // 250.0%, and -5 fills 0 but reads -5.0%. Rounding touches the text alone: 87.46 fills 0.8746
    // and reads 87.5%.
    const Case cases[] = {
        {0, 0, "0.0%"},     {100, 1, "100.0%"}, {100.04, 1, "100.0%"},
        {250, 1, "250.0%"}, {-5, 0, "-5.0%"},   {87.46, 0.8746, "87.5%"},
    };
    for (const Case& c : cases) {
        ViewNode g = WidgetGaugeView{c.value, "x", colors::green(), 60}.body();
        EXPECT_DOUBLE_EQ(g.children[1].trim.to, c.fill) << c.value;
        EXPECT_EQ(g.children[2].children[0].text.resolved, c.text) << c.value;
    }
    // NaN compares false with everything, so a plain std::clamp would pass it on; it has to give
    // an empty ring instead.
    EXPECT_EQ(WidgetGaugeView::fillFraction(std::nan("")), 0.0);
}

TEST(WidgetGaugeView, KeepsItsFrameWhateverTheLabel) {
    ViewNode g = WidgetGaugeView{50, std::string(200, 'W'), colors::orange(), 70}.body();
    EXPECT_EQ(g.modifiers.frame->width, 70);
    EXPECT_EQ(g.modifiers.frame->height, 70);
}

TEST(WidgetBackground, SetsTheWindowBackgroundAsContainerBackground) {
    ViewNode content = tessaryWidgetBackground(verbatimText("x"));
    EXPECT_EQ(content.modifiers.containerBackground, colors::windowBackground());
    // The helper adds a background and nothing else; padding set here would inset whatever content
    // it wraps.
    EXPECT_FALSE(content.modifiers.padding);
    EXPECT_EQ(batteryGreen(), Color::rgb(0.2, 0.8, 0.3, 1.0));
}

}  // namespace
}  // namespace tessary::widgets
