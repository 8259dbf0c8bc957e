// Frames the layout engine gives small trees: stack sharing, spacers, flexible columns,
// overlay alignment, dividers, padding and text shrinking.
#include <gtest/gtest.h>
#include <pango/pango.h>

#include <limits>
#include <string>

#include "platform/widgetkit/render/LayoutEngine.hpp"

namespace tessary::widgetkit::render {
namespace {

// As a proposed length this asks how far a view could grow; as a fixed frame length it counts as
// none given.
constexpr double kInf = std::numeric_limits<double>::infinity();

// An empty stack in a fixed frame has a known size that does not depend on fonts, which lets the
// tests below expect exact numbers.
ViewNode box(double w, double h) { return vstack(Alignment::Center, 0, {}).frame(w, h); }
// Gives the content a frame that takes the width it is offered; the content is centred inside it.
// The node is taken by value and moved into the new one.
ViewNode flexible(ViewNode content) { return std::move(content).frame(Frame::flexibleWidth()); }

// GoogleTest builds a new fixture for each test, so no measuring or layout state carries over
// between them.
class LayoutEngineTest : public ::testing::Test {
protected:
    LaidOutNode lay(const ViewNode& root, double w, double h) {
        return engine.layout(root, Rect{0, 0, w, h});
    }

    TextMeasurer text;
    // Must stay declared after `text`: members are initialised in declaration order, and the
    // engine is constructed from the measurer.
    LayoutEngine engine{text};
};

TEST_F(LayoutEngineTest, FixedChildrenAreSizedFirstAndFlexibleOnesShareTheRest) {
    ViewNode root =
        hstack(Alignment::Center, 10, children(box(20, 10), flexible(verbatimText("")), box(30, 10)));
    LaidOutNode laid = lay(root, 200, 50);
    ASSERT_EQ(laid.children.size(), 3u);
    EXPECT_DOUBLE_EQ(laid.bounds.width, 200);
    EXPECT_DOUBLE_EQ(laid.children[0].bounds.x, 0);
    EXPECT_DOUBLE_EQ(laid.children[1].bounds.x, 30);
    // The fixed boxes and two gaps leave 200 - 20 - 30 - 20 = 130. The flexible child starts at 20
    // + 10 = 30 and ends at 160, so after another gap the last box starts at 170.
    EXPECT_DOUBLE_EQ(laid.children[1].bounds.width, 200 - 20 - 30 - 2 * 10);
    EXPECT_DOUBLE_EQ(laid.children[2].bounds.x, 170);
}

TEST_F(LayoutEngineTest, SpacerTakesWhatIsLeftAlongItsAxisOnly) {
    ViewNode root = hstack(Alignment::Center, 0, children(box(20, 10), spacer(), box(30, 16)));
    LaidOutNode laid = lay(root, 200, 100);
    ASSERT_EQ(laid.children.size(), 3u);
    // 200 - 20 - 30 = 150 is left over, which puts the last box at 20 + 150 = 170. Across the
    // stack's axis the spacer adds nothing, hence height 0.
    EXPECT_DOUBLE_EQ(laid.children[1].bounds.width, 150);
    EXPECT_DOUBLE_EQ(laid.children[1].bounds.height, 0);
    EXPECT_DOUBLE_EQ(laid.children[2].bounds.x, 170);
    // The stack is as tall as its tallest child and centred in the container.
    EXPECT_DOUBLE_EQ(laid.bounds.height, 16);
    // (100 - 16) / 2 = 42.
    EXPECT_DOUBLE_EQ(laid.bounds.y, 42);
    // A text next to a spacer gets its full width before the spacer takes the rest.
    ViewNode row = hstack(Alignment::Center, 0, children(spacer(), verbatimText("Download")));
    LaidOutNode withText = lay(row, 200, 40);
    EXPECT_NEAR(withText.children[1].frame.maxX(), 200, 1e-9);
    // A scale of 1.0 shows that the spacer, though first in the row, did not squeeze the text.
    EXPECT_EQ(withText.children[1].run.scale, 1.0);
}

TEST_F(LayoutEngineTest, SpacerHonoursItsMinimumLength) {
    ViewNode root = hstack(Alignment::Center, 0, children(box(100, 10), spacer(30), box(100, 10)));
    // An empty proposal offers no length to fill, so the spacer falls back to its minimum: 100 +
    // 30 + 100 = 230.
    EXPECT_DOUBLE_EQ(engine.sizeThatFits(root, Proposal{}).width, 230);
}

TEST_F(LayoutEngineTest, FlexibleColumnsShareTheWidthBesideTheDividerEqually) {
    ViewNode root = hstack(Alignment::Center, 0,
                           children(flexible(verbatimText("1 KB/s")), divider().frame(std::nullopt, 50),
                                    flexible(verbatimText("999.9 MB/s"))));
    // The odd width makes the shares whole: 301 less the 1-point divider is 300, or 150 for each
    // column, although one text is much longer than the other.
    LaidOutNode laid = lay(root, 301, 100);
    ASSERT_EQ(laid.children.size(), 3u);
    EXPECT_DOUBLE_EQ(laid.children[0].bounds.width, 150);
    EXPECT_DOUBLE_EQ(laid.children[1].bounds.width, 1);
    EXPECT_DOUBLE_EQ(laid.children[1].bounds.height, 50);
    EXPECT_DOUBLE_EQ(laid.children[2].bounds.width, 150);
    // Each column's text is centred in its column.
    EXPECT_NEAR(laid.children[0].frame.midX(), 75, 1e-9);
}

TEST_F(LayoutEngineTest, DefaultSpacingIsEight) {
    ViewNode root = vstack(Alignment::Center, std::nullopt, children(box(10, 10), box(10, 10)));
    // 10 + 8 + 10 = 28, with the spacing left unset.
    EXPECT_DOUBLE_EQ(engine.sizeThatFits(root, Proposal{}).height, 28);
}

TEST_F(LayoutEngineTest, DividerIsAHairlineAcrossItsStack) {
    ViewNode root = vstack(Alignment::Center, 0, children(box(50, 10), divider(), box(80, 10)));
    LaidOutNode laid = lay(root, 300, 100);
    // A divider takes all the width it is offered, and so its stack does.
    EXPECT_DOUBLE_EQ(laid.bounds.width, 300);
    EXPECT_DOUBLE_EQ(laid.children[1].bounds.width, 300);
    EXPECT_DOUBLE_EQ(laid.children[1].bounds.height, 1);
    // The axis recorded is that of the enclosing stack, not of the line, which runs horizontally
    // here.
    EXPECT_EQ(laid.children[1].axis, StackAxis::Vertical);
}

TEST_F(LayoutEngineTest, VerticalStackAlignsChildrenByItsHorizontalAlignment) {
    struct Case {
        Alignment alignment;
        double x;
    };
    // The wider box makes the stack 100 wide, leaving 40 beside the second box: none of it goes
    // before the box when leading, 20 when centred and all 40 when trailing.
    for (const Case& c :
         {Case{Alignment::Leading, 0}, Case{Alignment::Center, 20}, Case{Alignment::Trailing, 40}}) {
        LaidOutNode laid = lay(vstack(c.alignment, 0, children(box(100, 10), box(60, 10))), 100, 20);
        EXPECT_DOUBLE_EQ(laid.children[1].bounds.x, c.x) << name(c.alignment);
    }
}

TEST_F(LayoutEngineTest, OverlayLayersAreAlignedOnTheBase) {
    struct Case {
        Alignment alignment;
        double x, y;
    };
    // The base leaves 80 - 10 = 70 free in each direction, so a layer starts at 0, 35 or 70
    // depending on its alignment.
    for (const Case& c : {Case{Alignment::TopTrailing, 70, 0}, Case{Alignment::Center, 35, 35},
                          Case{Alignment::BottomLeading, 0, 70}}) {
        ViewNode root = overlay(c.alignment, children(box(80, 80), box(10, 10)));
        LaidOutNode laid = lay(root, 80, 80);
        ASSERT_EQ(laid.children.size(), 2u);
        EXPECT_DOUBLE_EQ(laid.bounds.width, 80);
        EXPECT_DOUBLE_EQ(laid.children[1].bounds.x, c.x) << name(c.alignment);
        EXPECT_DOUBLE_EQ(laid.children[1].bounds.y, c.y) << name(c.alignment);
    }
}

TEST_F(LayoutEngineTest, PaddingAddsOutsideTheFrame) {
    ViewNode root = box(40, 20).padding(EdgeInsets::vertical(4));
    LaidOutNode laid = lay(root, 100, 100);
    // `bounds` includes the padding, 4 + 20 + 4 = 28, while `frame` is where the content itself
    // lies.
    EXPECT_DOUBLE_EQ(laid.bounds.height, 28);
    // The (empty) content sits in the middle of its 40 x 20 frame, inside the padding.
    EXPECT_DOUBLE_EQ(laid.frame.midY(), laid.bounds.y + 4 + 10);
    EXPECT_DOUBLE_EQ(laid.frame.midX(), laid.bounds.x + 20);
}

TEST_F(LayoutEngineTest, FlexibleFrameReportsInfiniteWidthWhenAskedHowLargeItCouldGrow) {
    ViewNode column = flexible(vstack(Alignment::Center, 0, children(box(10, 10))));
    // The three proposals get three answers: infinity is passed back, no proposal gives the
    // content's own 10, and a finite width is taken whole. A stack can use the first to tell
    // flexible children from fixed ones.
    EXPECT_EQ(engine.sizeThatFits(column, Proposal{kInf, 10}).width, kInf);
    EXPECT_DOUBLE_EQ(engine.sizeThatFits(column, Proposal{}).width, 10);
    EXPECT_DOUBLE_EQ(engine.sizeThatFits(column, Proposal{120, 10}).width, 120);
}

TEST_F(LayoutEngineTest, TextShrinksToItsMinimumScaleBeforeItIsCutWithAnEllipsis) {
    const std::string value = "123.4 MB/s";
    ViewNode natural = verbatimText(value).font(Font::system(TextStyle::Body)).minimumScaleFactor(0.7);
    // Measured rather than written down, because it depends on the font. The offers below are
    // fractions of it.
    double width = engine.sizeThatFits(natural, Proposal{}).width;
    ASSERT_GT(width, 20);

    LaidOutNode fits = lay(natural, width + 5, 40);
    EXPECT_EQ(fits.run.mode, TextRun::Mode::SingleLine);
    EXPECT_DOUBLE_EQ(fits.run.scale, 1.0);

    // 0.8 lies between the minimum scale of 0.7 and 1, so shrinking alone is enough. If the
    // natural width were 100, the offer would be 80.
    LaidOutNode shrunk = lay(natural, width * 0.8, 40);
    EXPECT_EQ(shrunk.run.mode, TextRun::Mode::SingleLine);
    EXPECT_LT(shrunk.run.scale, 1.0);
    EXPECT_GE(shrunk.run.scale, 0.7);
    EXPECT_LE(shrunk.frame.width, width * 0.8 + 0.01);

    // At half the width even scale 0.7 is too wide: 70 against 50 for a natural width of 100. The
    // scale stops at its minimum and the ellipsis does the rest.
    LaidOutNode cut = lay(natural, width * 0.5, 40);
    EXPECT_EQ(cut.run.mode, TextRun::Mode::Ellipsize);
    EXPECT_DOUBLE_EQ(cut.run.scale, 0.7);
    EXPECT_LE(cut.frame.width, width * 0.5 + 0.01);
}

TEST_F(LayoutEngineTest, TextThatMayNotShrinkWrapsOntoMoreLines) {
    ViewNode sentence = verbatimText("Open Tessary to start monitoring")
                            .font(Font::textStyle(TextStyle::Caption2))
                            .multilineTextAlignment(TextAlignment::Center);
    Size oneLine = engine.sizeThatFits(sentence, Proposal{});
    // At 0.6 of its one-line width the sentence needs a second line. The height check uses 1.5
    // lines, which one line cannot reach and two lines pass without needing an exact line height.
    LaidOutNode laid = lay(sentence, oneLine.width * 0.6, 100);
    EXPECT_EQ(laid.run.mode, TextRun::Mode::Wrap);
    EXPECT_EQ(laid.run.alignment, TextAlignment::Center);
    EXPECT_GT(laid.frame.height, oneLine.height * 1.5);
    EXPECT_LE(laid.frame.width, oneLine.width * 0.6 + 0.01);
}

TEST_F(LayoutEngineTest, WrappedTextStaysWithinTheHeightOfferedAndIsCutWithAnEllipsis) {
    std::string words;
    for (int i = 0; i < 40; ++i) words += "Degraded ";
    ViewNode label = verbatimText(words).font(Font::textStyle(TextStyle::Caption));
    LaidOutNode laid = lay(label, 120, 40);
    ASSERT_EQ(laid.run.mode, TextRun::Mode::Wrap);
    EXPECT_LE(laid.frame.height, 40.01);
    EXPECT_GT(laid.frame.height, 20);  // more than one line is kept
    // The run carries what is needed to build the Pango layout again, so the test can ask Pango
    // itself whether text was cut.
    auto layout = text.makeLayout(laid.run);
    EXPECT_TRUE(pango_layout_is_ellipsized(layout.get()));
    // With room for it all, nothing is cut.
    LaidOutNode tall = lay(label, 120, 1000);
    EXPECT_FALSE(pango_layout_is_ellipsized(text.makeLayout(tall.run).get()));
    EXPECT_GT(tall.frame.height, 100);
}

TEST_F(LayoutEngineTest, LongWordBreaksBetweenCharactersWithNoHyphenAdded) {
    // With no spaces in it, the word can wrap only between its letters.
    const std::string word(200, 'D');
    LaidOutNode laid = lay(verbatimText(word), 100, 1000);
    ASSERT_EQ(laid.run.mode, TextRun::Mode::Wrap);
    auto layout = text.makeLayout(laid.run);
    ASSERT_GT(pango_layout_get_line_count(layout.get()), 1);
    // Has to hold before counting, since an ellipsis would replace letters and change the number
    // of glyphs.
    ASSERT_FALSE(pango_layout_is_ellipsized(layout.get()));
    // One glyph per letter: a hyphen at a break would be a glyph more.
    int glyphs = 0;
    // Walks the lines and the runs in each line, adding up glyphs. The read-only list belongs to
    // the layout, so nothing is freed here.
    for (GSList* line = pango_layout_get_lines_readonly(layout.get()); line; line = line->next) {
        for (GSList* run = static_cast<PangoLayoutLine*>(line->data)->runs; run; run = run->next)
            glyphs += static_cast<PangoGlyphItem*>(run->data)->glyphs->num_glyphs;
    }
    EXPECT_EQ(glyphs, 200);
}

TEST_F(LayoutEngineTest, OnlyAsMuchOfALongTextAsCouldShowIsLaidOut) {
    struct Case {
        const char* name;
        ViewNode node;
    };
    // A million letters in a 300 x 100 area: the text kept in the run must be bounded by what
    // could show, not by the input.
    const std::string huge(1000000, 'D');
    const Case cases[] = {
        {"wrapping", verbatimText(huge)},
        {"shrinking", verbatimText(huge).minimumScaleFactor(0.7)},
        {"words", verbatimText(std::string(500000, ' ') + huge)},
    };
    for (const Case& c : cases) {
        LaidOutNode laid = lay(c.node, 300, 100);
        EXPECT_LT(laid.run.text.size(), 20000u) << c.name;
        // The ellipsis character takes three bytes in UTF-8, so the last three bytes are compared.
        EXPECT_EQ(laid.run.text.substr(laid.run.text.size() - 3), "\u2026") << c.name;
        EXPECT_LE(laid.frame.height, 100.01) << c.name;
        EXPECT_LE(laid.frame.width, 300.01) << c.name;
    }
    // A text that fits is left as it is.
    EXPECT_EQ(lay(verbatimText("Good"), 300, 100).run.text, "Good");
}

TEST_F(LayoutEngineTest, TextEnvironmentIsInheritedUnlessANodeSetsItsOwn) {
    ViewNode root =
        vstack(Alignment::Center, 0,
               children(verbatimText("a"), verbatimText("b").font(Font::textStyle(TextStyle::Caption))))
            .font(Font::textStyle(TextStyle::Title))
            .foreground(colors::secondary());
    LaidOutNode laid = lay(root, 100, 100);
    // "a" takes 22 points from the stack's `Title` font, while "b" keeps its own `Caption` size of
    // 10.
    EXPECT_DOUBLE_EQ(laid.children[0].run.font.pointSize, 22);
    EXPECT_DOUBLE_EQ(laid.children[1].run.font.pointSize, 10);
    // Settings are inherited one by one: "b" has its own font but still gets the stack's
    // foreground.
    EXPECT_EQ(laid.children[1].environment.foreground, colors::secondary());
}

TEST_F(LayoutEngineTest, LengthsNoLayoutCanUseAreReadAsSoundValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Both a NaN width and a negative height are read as 0.
    EXPECT_EQ(engine.sizeThatFits(box(nan, -5), Proposal{100, 100}), (Size{0, 0}));
    // An infinite fixed length is no fixed length: the content decides.
    EXPECT_EQ(engine.sizeThatFits(vstack(Alignment::Center, 0, children(box(10, 10))).frame(kInf, 10),
                                  Proposal{100, 100}),
              (Size{10, 10}));
    // Spacing that is not a number falls back to the default; negative spacing overlaps.
    EXPECT_DOUBLE_EQ(
        engine.sizeThatFits(vstack(Alignment::Center, nan, children(box(10, 10), box(10, 10))), Proposal{})
            .height,
        28);
    // 10 - 4 + 10 = 16: the second box moves 4 points over the first.
    EXPECT_DOUBLE_EQ(
        engine.sizeThatFits(vstack(Alignment::Center, -4, children(box(10, 10), box(10, 10))), Proposal{})
            .height,
        16);
    // A negative point size falls back to 13.
    EXPECT_EQ(resolveFont(Font::system(-3.0)).pointSize, 13);
    LaidOutNode laid = lay(verbatimText("x").minimumScaleFactor(nan), 100, 100);
    // A NaN minimum scale becomes 1.0, which means the text may not shrink.
    EXPECT_EQ(laid.environment.minimumScaleFactor, 1.0);
}

TEST_F(LayoutEngineTest, RootIsCentredInTheContainer) {
    LaidOutNode laid = engine.layout(box(40, 20), Rect{16, 16, 138, 138});
    // The container's origin is added to half the free space: (138 - 40) / 2 = 49 across and (138
    // - 20) / 2 = 59 down.
    EXPECT_DOUBLE_EQ(laid.bounds.x, 16 + 49);
    EXPECT_DOUBLE_EQ(laid.bounds.y, 16 + 59);
}

}  // namespace
}  // namespace tessary::widgetkit::render
