// Probes real pictures: the ring gauge at 0, 25 and 100 %, the two appearances, symbols.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/widgetkit/render/SymbolTable.hpp"
#include "platform/widgetkit/render/WidgetRenderer.hpp"
#include "widgets/WidgetBackground.hpp"
#include "widgets/WidgetGaugeView.hpp"

namespace tessary::widgetkit::render {
namespace {

// A gauge of 80 points alone in a small widget: centred at (85, 85), radius 40, stroke 12.
constexpr double kGaugeSize = 80;
// Rendered at kScale this becomes 340 by 340 pixels, the width the edge test relies on.
constexpr Size kSmall{170, 170};
constexpr double kCentre = 85;
constexpr double kRadius = kGaugeSize / 2;
constexpr double kScale = 2;

// True when each channel differs by strictly less than the tolerance, on a scale of 0 to 1; the
// default 0.04 is about 10 steps of 255. Alpha counts too, so a transparent pixel does not match
// an opaque colour of the same hue.
bool near(const RGBA& a, const RGBA& b, double tolerance = 0.04) {
    return std::fabs(a.red - b.red) < tolerance && std::fabs(a.green - b.green) < tolerance &&
           std::fabs(a.blue - b.blue) < tolerance && std::fabs(a.alpha - b.alpha) < tolerance;
}

// Colour `over` composited on an opaque background.
RGBA over(const RGBA& top, const RGBA& bottom) {
    // Source-over mixing with unpremultiplied colours: at alpha 0.15 a channel becomes 0.15 of the
    // top plus 0.85 of the bottom. The result's alpha is set to 1, which holds only for an opaque
    // bottom.
    auto mix = [&](double t, double b) { return t * top.alpha + b * (1 - top.alpha); };
    return RGBA{mix(top.red, bottom.red), mix(top.green, bottom.green), mix(top.blue, bottom.blue), 1};
}

std::string describe(const RGBA& c) {
    return "(" + std::to_string(c.red) + ", " + std::to_string(c.green) + ", " + std::to_string(c.blue) +
           ", " + std::to_string(c.alpha) + ")";
}

class RenderProbeTest : public ::testing::Test {
protected:
    // Renders at kScale, the scale onRing() assumes when it turns points into pixels. An image
    // made at another scale would be probed in the wrong place.
    PixelImage gauge(double value, Appearance appearance = Appearance::Light) {
        ViewNode tree = widgets::tessaryWidgetBackground(
            widgets::WidgetGaugeView{value, "CPU", colors::blue(), kGaugeSize}.body());
        return renderer.renderImage(tree, kSmall, RenderOptions{appearance, kScale, kDefaultContentMargin});
    }
    // The pixel on the ring's centre line at an angle, clockwise from 12 o'clock.
    static RGBA onRing(const PixelImage& image, double degreesFromTwelve) {
        // Cosine and sine start at 3 o'clock, so 90 degrees are taken off to start at 12. Image y
        // grows downwards, which makes larger angles run clockwise. Angle 0 gives the point (85,
        // 45) and pixel (170, 90); angle 90 gives (125, 85) and pixel (250, 170).
        double a = (degreesFromTwelve - 90) * M_PI / 180;
        return image.pixel(static_cast<int>((kCentre + kRadius * std::cos(a)) * kScale),
                           static_cast<int>((kCentre + kRadius * std::sin(a)) * kScale));
    }

    // googletest builds a new fixture for each test, so each one starts with its own renderer.
    WidgetRenderer renderer;
    RGBA blue = resolveColor(colors::blue(), Appearance::Light);
    RGBA background = resolveColor(colors::windowBackground(), Appearance::Light);
    // Must stay below `background`, since members are initialised in declaration order. The
    // picture holds the faint track already blended with what lies behind it, so the expected
    // colour is blended the same way.
    RGBA track = over(resolveColor(colors::blue().withOpacity(0.15), Appearance::Light), background);
};

TEST_F(RenderProbeTest, QuarterGaugeFillsTwelveOClockAndLeavesNineOClockToTheTrack) {
    PixelImage image = gauge(25);
    EXPECT_TRUE(near(onRing(image, 0), blue)) << describe(onRing(image, 0));
    // A quarter spans 0 to 90 degrees: 45 is the middle of the filled arc, while 270 and 180 lie
    // well outside it.
    EXPECT_TRUE(near(onRing(image, 45), blue)) << describe(onRing(image, 45));
    EXPECT_TRUE(near(onRing(image, 270), track)) << describe(onRing(image, 270));
    EXPECT_TRUE(near(onRing(image, 180), track)) << describe(onRing(image, 180));
}

TEST_F(RenderProbeTest, ZeroDrawsOnlyTheTrack) {
    // A negative value has to draw the same as zero, not an arc running backwards.
    for (double value : {0.0, -5.0}) {
        PixelImage image = gauge(value);
        for (double angle : {0.0, 90.0, 180.0, 270.0}) {
            EXPECT_TRUE(near(onRing(image, angle), track))
                << value << " at " << angle << ": " << describe(onRing(image, angle));
        }
    }
}

TEST_F(RenderProbeTest, HundredAndMoreCloseTheRing) {
    for (double value : {100.0, 250.0}) {
        PixelImage image = gauge(value);
        // 359 probes the last degree before the start, where a ring that is not quite closed would
        // show the track.
        for (double angle : {0.0, 90.0, 180.0, 270.0, 359.0}) {
            EXPECT_TRUE(near(onRing(image, angle), blue))
                << value << " at " << angle << ": " << describe(onRing(image, angle));
        }
    }
}

TEST_F(RenderProbeTest, BackgroundFillsTheWidgetEdgeToEdgeInsideRoundedCorners) {
    PixelImage light = gauge(25, Appearance::Light);
    PixelImage dark = gauge(25, Appearance::Dark);
    // Stops the test on a wrong size, because the probes below use coordinates worked out for 340
    // pixels.
    ASSERT_EQ(light.width, 340);
    // Inside the margin, by the edge: the container background, not transparency.
    RGBA lightEdge = light.pixel(340 / 2, 2);
    RGBA darkEdge = dark.pixel(340 / 2, 2);
    EXPECT_TRUE(near(lightEdge, background)) << describe(lightEdge);
    EXPECT_TRUE(near(darkEdge, resolveColor(colors::windowBackground(), Appearance::Dark)))
        << describe(darkEdge);
    // The two checks above would also pass if both appearances resolved to one colour; this one
    // shows that they differ.
    EXPECT_FALSE(near(lightEdge, darkEdge));
    // The very corner lies outside the rounded shape.
    EXPECT_EQ(light.pixel(0, 0).alpha, 0.0);
    // The ring follows the appearance too.
    EXPECT_TRUE(near(onRing(dark, 0), resolveColor(colors::blue(), Appearance::Dark)));
}

TEST_F(RenderProbeTest, EverySymbolInTheTableDrawsAGlyph) {
    // Stops here with one clear message instead of a failure for each symbol that needs the font.
    ASSERT_TRUE(renderer.text().symbolFontInstalled()) << "the icon font is not installed";
    for (const SymbolMapping& m : symbolTable()) {
        ViewNode tree = image(m.symbolName)
                            .font(Font::textStyle(TextStyle::LargeTitle))
                            .containerBackground(colors::windowBackground());
        // Scale 1 and no margin: the picture is 60 by 60 pixels with the whole area open to the
        // symbol.
        PixelImage picture = renderer.renderImage(tree, Size{60, 60}, RenderOptions{Appearance::Light, 1, 0});
        int inked = 0;
        for (int y = 0; y < picture.height; ++y) {
            for (int x = 0; x < picture.width; ++x) {
                // The alpha test is needed because near() also compares alpha: the transparent
                // corners differ from the background and would otherwise count as ink.
                if (!near(picture.pixel(x, y), background, 0.2) && picture.pixel(x, y).alpha > 0.5) ++inked;
            }
        }
        EXPECT_GT(inked, 20) << m.symbolName << " draws nothing";
    }
    // The ink count cannot tell a real glyph from the placeholder, which also marks more than 20
    // pixels. The renderer's record of missing names can.
    EXPECT_TRUE(renderer.missingSymbols().empty());
}

// Symbols drawn as shapes look like their names: probes in the symbol's box, as fractions
// of its side from its top-left corner.
TEST_F(RenderProbeTest, ShapeSymbolsMatchTheirNames) {
    constexpr double kSide = 26 * 1.2;  // largeTitle's box
    // The symbol is expected in the centre of the 60-point square: (60 - 31.2) / 2 leaves 14.4
    // points on each side.
    constexpr double kOrigin = (60 - kSide) / 2;
    const RGBA ink = blue;
    struct Ink {
        int count = 0;
        double left = 1, right = 0, top = 1, bottom = 0;  // the inked box, in fractions of the side
    };
    // Returns the extent of the ink and leaves the picture in the caller's variable, so that at()
    // can probe single points of it afterwards.
    const auto draw = [&](const std::string& symbol, PixelImage& picture) {
        ViewNode tree = image(symbol)
                            .font(Font::textStyle(TextStyle::LargeTitle))
                            .foreground(colors::blue())
                            .containerBackground(colors::windowBackground());
        picture = renderer.renderImage(tree, Size{60, 60}, RenderOptions{Appearance::Light, kScale, 0});
        Ink found;
        for (int y = 0; y < picture.height; ++y) {
            for (int x = 0; x < picture.width; ++x) {
                // Pixel to fraction of the box: x = 60 is 30 points, and (30 - 14.4) / 31.2 = 0.5,
                // the middle. at() does the reverse.
                const double fx = (x / kScale - kOrigin) / kSide, fy = (y / kScale - kOrigin) / kSide;
                // Only the symbol's box: the widget's rounded corners are no ink.
                if (fx < -0.1 || fx > 1.1 || fy < -0.1 || fy > 1.1) continue;
                if (near(picture.pixel(x, y), background, 0.2)) continue;
                ++found.count;
                found.left = std::min(found.left, fx);
                found.right = std::max(found.right, fx);
                found.top = std::min(found.top, fy);
                found.bottom = std::max(found.bottom, fy);
            }
        }
        return found;
    };
    const auto at = [&](const PixelImage& picture, double fx, double fy) {
        return picture.pixel(static_cast<int>((kOrigin + fx * kSide) * kScale),
                             static_cast<int>((kOrigin + fy * kSide) * kScale));
    };
    PixelImage picture;
    for (const char* disc : {"arrow.down.circle.fill", "arrow.up.circle.fill"}) {
        draw(disc, picture);
        // Filled: inside the disc, away from the arrow, is ink; the arrow's shaft is cut out.
        EXPECT_TRUE(near(at(picture, 0.25, 0.5), ink, 0.1)) << disc << describe(at(picture, 0.25, 0.5));
        EXPECT_TRUE(near(at(picture, 0.75, 0.5), ink, 0.1)) << disc;
        EXPECT_TRUE(near(at(picture, 0.5, 0.5), background, 0.1)) << disc;
    }
    // An outline: inside the flame, between its edge and its inner tongue, is background.
    Ink flame = draw("flame", picture);
    // A blank picture would pass the two background probes below, so some ink is required first.
    EXPECT_GT(flame.count, 40);
    EXPECT_TRUE(near(at(picture, 0.28, 0.72), background, 0.1)) << describe(at(picture, 0.28, 0.72));
    EXPECT_TRUE(near(at(picture, 0.5, 0.4), background, 0.1));
    // Lying down: much wider than tall.
    Ink battery = draw("battery.75", picture);
    EXPECT_GT(battery.right - battery.left, 1.6 * (battery.bottom - battery.top));
    // The bolt fills its box from top to bottom.
    Ink bolt = draw("bolt.fill", picture);
    // In fractions of the side: more than 0.9 of 31.2 points, about 28.
    EXPECT_GT(bolt.bottom - bolt.top, 0.9);
}

TEST_F(RenderProbeTest, UnknownSymbolDrawsAVisiblePlaceholder) {
    ViewNode tree = image("no.such.symbol").font(Font::textStyle(TextStyle::LargeTitle));
    // Rendered dark, while missingSymbolColor() takes no appearance: the placeholder's colour is
    // expected to be the same in both.
    PixelImage picture = renderer.renderImage(tree, Size{60, 60}, RenderOptions{Appearance::Dark, 1, 0});
    int marked = 0;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x)
            marked += near(picture.pixel(x, y), missingSymbolColor(), 0.1) ? 1 : 0;
    }
    EXPECT_GT(marked, 20);
    EXPECT_EQ(renderer.missingSymbols().count("no.such.symbol"), 1u);
}

TEST_F(RenderProbeTest, TwiceTheScaleDrawsTheSameLayoutOnTwiceThePixels) {
    ViewNode tree = widgets::tessaryWidgetBackground(
        widgets::WidgetGaugeView{25, "CPU", colors::blue(), kGaugeSize}.body());
    PixelImage one =
        renderer.renderImage(tree, kSmall, RenderOptions{Appearance::Light, 1, kDefaultContentMargin});
    PixelImage two =
        renderer.renderImage(tree, kSmall, RenderOptions{Appearance::Light, 2, kDefaultContentMargin});
    EXPECT_EQ(one.width, 170);
    EXPECT_EQ(two.width, 340);
    // Both pixels are the same point, 12 o'clock on the ring's centre line: y = 85 - 40 = 45
    // points, doubled to 90 at scale 2.
    EXPECT_TRUE(near(one.pixel(85, 45), two.pixel(170, 90)));
}

}  // namespace
}  // namespace tessary::widgetkit::render
