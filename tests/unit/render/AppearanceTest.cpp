// Colour tables of the two appearances, text styles and the face chosen per design.
#include <gtest/gtest.h>

#include "platform/widgetkit/render/Appearance.hpp"
#include "platform/widgetkit/render/FontBook.hpp"
#include "platform/widgetkit/render/TextMeasurer.hpp"
#include "platform/widgetkit/render/WidgetSizes.hpp"

namespace tessary::widgetkit::render {
namespace {

// Turns 8-bit channels into fractions with full opacity, so 255 gives 1.0 and 122 gives about
// 0.478. Dividing by 255.0 avoids integer division, which would turn 122 into 0.
RGBA rgb(int r, int g, int b) { return RGBA{r / 255.0, g / 255.0, b / 255.0, 1}; }

TEST(AppearanceTest, SystemColoursFollowTheAppearance) {
    struct Case {
        SystemColor color;
        RGBA light, dark;
    };
    const Case cases[] = {
        {SystemColor::Blue, rgb(0, 122, 255), rgb(10, 132, 255)},
        {SystemColor::Green, rgb(40, 205, 65), rgb(50, 215, 75)},
        {SystemColor::Orange, rgb(255, 149, 0), rgb(255, 159, 10)},
        {SystemColor::Red, rgb(255, 59, 48), rgb(255, 69, 58)},
        {SystemColor::Pink, rgb(255, 45, 85), rgb(255, 55, 95)},
        {SystemColor::Yellow, rgb(255, 204, 0), rgb(255, 214, 10)},
        {SystemColor::WindowBackground, rgb(236, 236, 236), rgb(50, 50, 50)},
    };
    // The comparison is exact, so the resolved channels must equal the same quotients that `rgb`
    // computes, not merely come close to them.
    for (const Case& c : cases) {
        EXPECT_EQ(resolveColor(Color::named(c.color), Appearance::Light), c.light) << name(c.color);
        EXPECT_EQ(resolveColor(Color::named(c.color), Appearance::Dark), c.dark) << name(c.color);
    }
}

TEST(AppearanceTest, ForegroundLevelsAreBlackOrWhiteAndFainterLevelByLevel) {
    for (Appearance a : {Appearance::Light, Appearance::Dark}) {
        RGBA primary = resolveColor(colors::primary(), a);
        RGBA secondary = resolveColor(colors::secondary(), a);
        RGBA tertiary = resolveColor(colors::tertiary(), a);
        // Light mode draws with black (0.0) and dark mode with white (1.0). The levels differ by
        // alpha alone, which must fall strictly from primary to tertiary.
        double ink = a == Appearance::Light ? 0.0 : 1.0;
        for (const RGBA& c : {primary, secondary, tertiary}) EXPECT_EQ(c.red, ink);
        EXPECT_GT(primary.alpha, secondary.alpha);
        EXPECT_GT(secondary.alpha, tertiary.alpha);
    }
}

TEST(AppearanceTest, OpacityMultipliesAndRGBPassesThrough) {
    // The opacity is a factor on the colour's own alpha: 1 × 0.15 = 0.15.
    EXPECT_DOUBLE_EQ(resolveColor(colors::blue().withOpacity(0.15), Appearance::Light).alpha, 0.15);
    EXPECT_EQ(resolveColor(Color::rgb(0.2, 0.8, 0.3), Appearance::Dark), (RGBA{0.2, 0.8, 0.3, 1}));
}

TEST(AppearanceTest, NamesParseAndUnknownNamesAreRefused) {
    EXPECT_EQ(appearanceNamed("light"), Appearance::Light);
    EXPECT_EQ(appearanceNamed("dark"), Appearance::Dark);
    // Matching is case-sensitive, and an unknown name gives an empty result instead of a default
    // appearance.
    EXPECT_FALSE(appearanceNamed("Dark"));
    EXPECT_FALSE(appearanceNamed(""));
}

TEST(FontBookTest, TextStylesAndExplicitFontsResolveToSizeAndWeight) {
    EXPECT_EQ(resolveFont(Font::textStyle(TextStyle::Headline)),
              (ResolvedFont{13, FontWeight::Bold, FontDesign::Default}));
    EXPECT_EQ(resolveFont(Font::textStyle(TextStyle::LargeTitle)).pointSize, 26);
    // The style supplies the size, 10 points for `Caption`, while the design and weight passed
    // beside it are kept.
    EXPECT_EQ(resolveFont(Font::system(TextStyle::Caption, FontDesign::Monospaced, FontWeight::Medium)),
              (ResolvedFont{10, FontWeight::Medium, FontDesign::Monospaced}));
    // The gauge's number: 0.2 of an 80-point gauge.
    EXPECT_EQ(resolveFont(Font::system(16.0, FontWeight::Semibold, FontDesign::Rounded)),
              (ResolvedFont{16, FontWeight::Semibold, FontDesign::Rounded}));
}

// Depends on the fonts installed where the test runs: each design must resolve to the named family
// itself, with no substitute noted.
TEST(FontBookTest, InstalledFacesStandForTheDesignsWithoutFallbackNotes) {
    TextMeasurer text;
    EXPECT_EQ(text.familyFor(FontDesign::Default), "Inter");
    EXPECT_EQ(text.familyFor(FontDesign::Monospaced), "DejaVu Sans Mono");
    EXPECT_EQ(text.familyFor(FontDesign::Rounded), "Quicksand");
    // The streamed message is evaluated only when the check fails, so `front()` is not called on
    // an empty list.
    EXPECT_TRUE(text.fallbackNotes().empty()) << text.fallbackNotes().front();
}

TEST(FontBookTest, TabularDigitsGiveEveryDigitTheSameWidth) {
    TextMeasurer text;
    // The last field asks for tabular digits. With proportional ones, "111" could come out
    // narrower than "888".
    TextRun ones{"111", ResolvedFont{20, FontWeight::Semibold, FontDesign::Rounded}, true};
    // Copying the run keeps font and flags equal, so the text is the only difference measured.
    TextRun eights = ones;
    eights.text = "888";
    EXPECT_NEAR(text.measure(ones).width, text.measure(eights).width, 0.01);
}

TEST(WidgetSizesTest, DesktopFamiliesHaveTheirSizes) {
    EXPECT_EQ(widgetSize(WidgetFamily::SystemSmall), (Size{170, 170}));
    EXPECT_EQ(widgetSize(WidgetFamily::SystemMedium), (Size{364, 170}));
    EXPECT_EQ(widgetSize(WidgetFamily::SystemLarge), (Size{364, 382}));
    // This family has no desktop size, so the result is empty and callers must check it before
    // use.
    EXPECT_FALSE(widgetSize(WidgetFamily::AccessoryInline));
}

}  // namespace
}  // namespace tessary::widgetkit::render
