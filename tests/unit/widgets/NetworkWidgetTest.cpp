/*
 * Builds the network widget's view from a record with known rates and checks each layout. Small
 * shows the download side alone, medium sets two columns around a divider, and large adds a title
 * and the age of the data. Other families fall back to medium. Some tests compare whole trees
 * before and after a change to the record, which shows the fields that a layout ignores.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/unit/widgets/ViewTreeQueries.hpp"
#include "tests/unit/widgets/WidgetTestSupport.hpp"
#include "widgets/NetworkWidget.hpp"

namespace tessary::widgets {
namespace {

using namespace widgetkit;
using namespace testing;
using ::testing::ElementsAre;

class NetworkTest : public ::testing::Test {
protected:
    // Rates use steps of 1024: 1572864 is 1.5 × 1024 × 1024 and reads "1.5 MB/s", and 204800 is
    // 200 × 1024 and reads "200 KB/s".
    WidgetSharedData data = [] {
        WidgetSharedData d = sampleRecord();
        d.networkIn = 1572864;
        d.networkOut = 204800;
        return d;
    }();
    foundation::Date now = at("2026-03-14T09:27:13Z");

    // Each call makes a new entry from data, so a test can change a rate and call again to
    // compare.
    ViewNode body(WidgetFamily family) const {
        TessaryEntry entry(now, data);
        return NetworkWidgetView(entry, family, now).body();
    }
};

TEST_F(NetworkTest, SmallShowsOnlyTheDownloadSide) {
    ViewNode tree = body(WidgetFamily::SystemSmall);
    EXPECT_EQ(tree.spacing, 8);
    EXPECT_THAT(symbols(tree), ElementsAre("arrow.down.circle.fill"));
    EXPECT_THAT(texts(tree), ElementsAre("1.5 MB/s", "Download"));
    EXPECT_EQ(tree.children[0].modifiers.font, Font::textStyle(TextStyle::Title));
    EXPECT_EQ(tree.children[0].modifiers.foreground, colors::green());
    EXPECT_EQ(tree.children[1].modifiers.font,
              Font::system(TextStyle::Body, FontDesign::Monospaced, FontWeight::Semibold));
    EXPECT_EQ(tree.children[1].modifiers.minimumScaleFactor, 0.7);
    // The title is localisable in this layout, while the column titles of the medium layout are
    // verbatim.
    EXPECT_FALSE(tree.children[2].text.verbatim);
    EXPECT_EQ(tree.children[2].modifiers.foreground, colors::secondary());

    // The upload rate appears nowhere in the small layout, so even a large change must give an
    // equal tree.
    data.networkOut = 999999999;
    EXPECT_EQ(body(WidgetFamily::SystemSmall), tree);
}

TEST_F(NetworkTest, MediumHasTwoColumnsAroundA50PointDividerAndNoUpdatedText) {
    ViewNode tree = body(WidgetFamily::SystemMedium);
    EXPECT_EQ(tree.type, NodeType::HStack);
    EXPECT_EQ(tree.spacing, 20);
    // The checks below index up to child 2, so the test stops here if the count is wrong.
    ASSERT_EQ(tree.children.size(), 3u);
    EXPECT_EQ(tree.children[0].name, "speedColumn");
    EXPECT_EQ(tree.children[1].type, NodeType::Divider);
    EXPECT_EQ(tree.children[1].modifiers.frame->height, 50);
    // The exact list also shows that there is no "Updated" text in this layout.
    EXPECT_THAT(texts(tree), ElementsAre("1.5 MB/s", "Download", "200 KB/s", "Upload"));
    // This is the upload column, with icon, rate and title in that order. Both columns ask for
    // flexible width and so share the space beside the divider.
    const ViewNode& column = tree.children[2];
    EXPECT_EQ(column.spacing, 6);
    EXPECT_EQ(column.modifiers.frame, Frame::flexibleWidth());
    EXPECT_EQ(column.children[0].modifiers.font, Font::textStyle(TextStyle::Title3));
    EXPECT_EQ(column.children[0].modifiers.foreground, colors::blue());
    EXPECT_EQ(column.children[1].modifiers.font,
              Font::system(TextStyle::Caption, FontDesign::Monospaced, FontWeight::Semibold));
    EXPECT_FALSE(column.children[1].modifiers.foreground);
    EXPECT_EQ(column.children[2].modifiers.font, Font::textStyle(TextStyle::Caption2));
    EXPECT_TRUE(column.children[2].text.verbatim);
}

TEST_F(NetworkTest, LargeHasTitleColumnsDividersAndTheUpdatedText) {
    ViewNode tree = body(WidgetFamily::SystemLarge);
    EXPECT_EQ(tree.spacing, 16);
    EXPECT_EQ(tree.modifiers.padding, EdgeInsets::vertical(4));
    EXPECT_THAT(childTypes(tree),
                ElementsAre(NodeType::Text, NodeType::HStack, NodeType::Divider, NodeType::Text));
    EXPECT_EQ(tree.children[0].text.resolved, "Network Throughput");
    EXPECT_EQ(tree.children[0].modifiers.font, Font::system(TextStyle::Headline, FontDesign::Rounded));
    // The columns keep the medium order of children, with larger fonts, wider spacing and a taller
    // divider.
    const ViewNode& columns = tree.children[1];
    EXPECT_EQ(columns.spacing, 24);
    EXPECT_EQ(columns.children[1].modifiers.frame->height, 80);
    EXPECT_EQ(columns.children[0].name, "largeSpeedDisplay");
    EXPECT_EQ(columns.children[0].spacing, 8);
    EXPECT_EQ(columns.children[0].children[0].modifiers.font, Font::textStyle(TextStyle::Title));
    EXPECT_EQ(columns.children[0].children[1].modifiers.font,
              Font::system(TextStyle::Body, FontDesign::Monospaced, FontWeight::Bold));
    EXPECT_EQ(columns.children[0].children[2].modifiers.font, Font::textStyle(TextStyle::Caption));
    EXPECT_EQ(tree.children[3].text.resolved, "Updated just now");
    EXPECT_EQ(tree.children[3].modifiers.foreground, colors::tertiary());
}

TEST_F(NetworkTest, ZeroRatesAndAveragesChangeNothingOfTheLayout) {
    ViewNode without = body(WidgetFamily::SystemLarge);
    // The averages are far above the current rates, so any use of them would change the texts.
    // This widget shows current rates only, unlike the system overview, which prefers averages.
    data.avgNetworkIn = 5e9;
    data.avgNetworkOut = 5e9;
    data.sampleCount = 720;
    EXPECT_EQ(body(WidgetFamily::SystemLarge), without);
    // A rate of zero is written as the word "Zero" and not as a digit.
    data.networkIn = 0;
    EXPECT_EQ(texts(body(WidgetFamily::SystemSmall))[0], "Zero KB/s");
}

TEST_F(NetworkTest, AnyOtherFamilyGetsTheMediumLayout) {
    for (WidgetFamily family : {WidgetFamily::SystemExtraLarge, WidgetFamily::AccessoryInline}) {
        // The whole tree has to equal the medium one, not just its outer stack.
        EXPECT_EQ(body(family), body(WidgetFamily::SystemMedium)) << name(family);
    }
}

TEST_F(NetworkTest, PlaceholderRecordShowsZerosAndAVeryOldAge) {
    // The placeholder is dated at the start of year 1. From there to now are 739688 days and 9
    // full hours, and 739688 × 24 + 9 = 17752521. The hours have no upper limit, and the large
    // layout stays as it is instead of giving way to a waiting notice.
    data = WidgetSharedData::placeholder();
    EXPECT_THAT(texts(body(WidgetFamily::SystemLarge)),
                ElementsAre("Network Throughput", "Zero KB/s", "Download", "Zero KB/s", "Upload",
                            "Updated 17752521h ago"));
}

}  // namespace
}  // namespace tessary::widgets
