/*
 * Builds the system overview from a decoded snapshot and checks its layouts and fallbacks. The
 * record's date is looked at first: the placeholder date gives a waiting display in all families,
 * and any later date tested gives the layout for the family. Averages are preferred where the
 * record has them, with current readings as the fallback for each field. Parts without data, such
 * as the period caption and the battery row, are left out, which moves the children after them.
 * The temperature unit comes from the user defaults and not from the record.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/unit/widgets/ViewTreeQueries.hpp"
#include "tests/unit/widgets/WidgetTestSupport.hpp"
#include "widgets/SystemOverviewWidget.hpp"
#include "widgets/WidgetBackground.hpp"

namespace tessary::widgets {
namespace {

using namespace widgetkit;
using namespace testing;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// These families have data layouts of their own. The others fall back to medium, so a loop over
// these three reaches each data layout.
const WidgetFamily kDeclared[] = {WidgetFamily::SystemSmall, WidgetFamily::SystemMedium,
                                  WidgetFamily::SystemLarge};

// Tests get a fresh environment and record each time and may change both before calling body().
class OverviewTest : public ::testing::Test {
protected:
    // Views read the temperature unit from the defaults under this object's control, so a test can
    // change the unit without touching data.
    WidgetEnvironment env;  // no defaults file: Celsius
    // The record comes from JSON text, so decoding must succeed before a test can begin. The
    // snapshot fills in the optional averages, and tests reset() them to reach the fallbacks.
    WidgetSharedData data = *WidgetSharedData::decode(fullSnapshotJSON().dump());

    // This view takes no current time, unlike the battery and network views.
    ViewNode body(WidgetFamily family) const {
        TessaryEntry entry(at("2026-03-14T09:27:00Z"), data);
        return SystemOverviewWidgetView(entry, family).body();
    }
    // Collects the number shown in each gauge, in tree order. Child 2 of a gauge is its text
    // stack, and the first text there is the number.
    static std::vector<std::string> gaugeNumbers(const ViewNode& tree) {
        std::vector<std::string> out;
        for (const ViewNode* g : named(tree, "WidgetGaugeView"))
            out.push_back(g->children[2].children[0].text.resolved);
        return out;
    }
};

TEST_F(OverviewTest, PlaceholderShowsTheWaitingDisplayInEveryFamily) {
    data = WidgetSharedData::placeholder();
    for (WidgetFamily family : allWidgetFamilies()) {
        ViewNode tree = body(family);
        EXPECT_EQ(tree.name, "placeholderView") << name(family);
        EXPECT_EQ(tree.type, NodeType::VStack);
        EXPECT_EQ(tree.spacing, 8);
        EXPECT_FALSE(tree.modifiers.padding);
        // The checks below index three children, so the test stops here if any is absent.
        ASSERT_EQ(tree.children.size(), 3u);
        EXPECT_EQ(tree.children[0].symbol, "gauge.with.dots.needle.33percent");
        EXPECT_EQ(tree.children[0].modifiers.font, Font::textStyle(TextStyle::Title));
        EXPECT_EQ(tree.children[0].modifiers.foreground, colors::secondary());
        EXPECT_EQ(tree.children[1].text.resolved, "Waiting for data...");
        EXPECT_FALSE(tree.children[1].text.verbatim);
        EXPECT_EQ(tree.children[1].modifiers.font, Font::textStyle(TextStyle::Caption));
        // The app name is passed as an argument, so the key remains a template and does not
        // contain the name.
        const TextContent& open = tree.children[2].text;
        EXPECT_EQ(open.resolved, "Open Tessary to start monitoring");
        EXPECT_EQ(open.key, "Open %@ to start monitoring");
        EXPECT_THAT(open.arguments, ElementsAre("Tessary"));
        EXPECT_EQ(tree.children[2].modifiers.font, Font::textStyle(TextStyle::Caption2));
        EXPECT_EQ(tree.children[2].modifiers.foreground, colors::tertiary());
    }
}

TEST_F(OverviewTest, OneSecondAfterTheDistantPastIsData) {
    data = WidgetSharedData::placeholder();
    // One second is enough to count as data, although the other fields still hold placeholder
    // values. The waiting display therefore depends on the date and not on empty readings.
    data.lastUpdated = foundation::distantPast() + std::chrono::seconds(1);
    EXPECT_EQ(body(WidgetFamily::SystemSmall).name, "smallView");
}

TEST_F(OverviewTest, LayoutPerFamilyWithStackSpacingAndInsets) {
    struct Case {
        WidgetFamily family;
        const char* layout;
        double spacing;
        bool inset;
    };
    // The last three families have no layout of their own and take spacing and inset from medium.
    // Small is the one layout here without vertical padding.
    const Case cases[] = {
        {WidgetFamily::SystemSmall, "smallView", 4, false},
        {WidgetFamily::SystemMedium, "mediumView", 8, true},
        {WidgetFamily::SystemLarge, "largeView", 10, true},
        {WidgetFamily::SystemExtraLarge, "mediumView", 8, true},
        {WidgetFamily::AccessoryCircular, "mediumView", 8, true},
        {WidgetFamily::AccessoryInline, "mediumView", 8, true},
    };
    for (const Case& c : cases) {
        ViewNode tree = body(c.family);
        EXPECT_EQ(tree.name, c.layout) << name(c.family);
        EXPECT_EQ(tree.type, NodeType::VStack);
        EXPECT_EQ(tree.alignment, Alignment::Center);
        EXPECT_EQ(tree.spacing, c.spacing);
        if (c.inset) {
            EXPECT_EQ(tree.modifiers.padding, EdgeInsets::vertical(4)) << name(c.family);
        } else {
            EXPECT_FALSE(tree.modifiers.padding);
        }
    }
}

TEST_F(OverviewTest, SmallShowsTheAverageCPUGaugeAndThePeriod) {
    ViewNode tree = body(WidgetFamily::SystemSmall);
    ASSERT_EQ(tree.children.size(), 2u);
    // The snapshot holds both an average of 19.8% and a current value of 23.5%, so the number
    // tells which one was used.
    EXPECT_THAT(gaugeNumbers(tree), ElementsAre("19.8%"));
    EXPECT_EQ(tree.children[0].modifiers.frame->width, 80);
    EXPECT_EQ(tree.children[1].text.resolved, "Avg 60m");
    EXPECT_EQ(tree.children[1].modifiers.font, Font::system(TextStyle::Caption2, FontDesign::Rounded));
    EXPECT_EQ(tree.children[1].modifiers.foreground, colors::secondary());

    // Two separate fallbacks follow: without sampleCount the caption becomes the app name, and
    // without avgCpuUsage the gauge shows the current value.
    data.sampleCount.reset();
    data.avgCpuUsage.reset();
    tree = body(WidgetFamily::SystemSmall);
    EXPECT_EQ(tree.children[1].text.resolved, "Tessary");
    EXPECT_THAT(gaugeNumbers(tree), ElementsAre("23.5%"));
}

TEST_F(OverviewTest, AveragesArePreferredExceptForDisk) {
    ViewNode tree = body(WidgetFamily::SystemMedium);
    // The gauges stand in the order CPU, memory, disk. The first two show averages and the disk
    // its current value.
    EXPECT_THAT(gaugeNumbers(tree), ElementsAre("19.8%", "60.1%", "48.0%"));
    auto gauges = named(tree, "WidgetGaugeView");
    EXPECT_EQ(gauges[0]->children[1].stroke->color, colors::blue());
    EXPECT_EQ(gauges[1]->children[1].stroke->color, colors::orange());
    EXPECT_EQ(gauges[2]->children[1].stroke->color, colors::green());
    EXPECT_EQ(gauges[0]->modifiers.frame->width, 60);
    EXPECT_EQ(tree.children[0].spacing, 16);
    // Rates come from the averages too.
    EXPECT_THAT(texts(tree.children[1]), ElementsAre("Avg 60m", "1 MB/s", "100 KB/s"));

    // Fallback is decided field by field. avgNetworkOut stays set, so the download changes to the
    // current 1.5 MB/s while the upload keeps its average of 100 KB/s. The caption stays as well,
    // because it depends on sampleCount.
    data.avgCpuUsage.reset();
    data.avgMemoryUsage.reset();
    data.avgNetworkIn.reset();
    tree = body(WidgetFamily::SystemMedium);
    EXPECT_THAT(gaugeNumbers(tree), ElementsAre("23.5%", "61.2%", "48.0%"));
    EXPECT_THAT(texts(tree.children[1]), ElementsAre("Avg 60m", "1.5 MB/s", "100 KB/s"));
}

TEST_F(OverviewTest, MediumRateRowWithAndWithoutThePeriod) {
    // Copied out of the temporary tree so that the row can be used in later statements.
    ViewNode row = body(WidgetFamily::SystemMedium).children[1];
    EXPECT_EQ(row.type, NodeType::HStack);
    EXPECT_EQ(row.spacing, 12);
    EXPECT_THAT(childTypes(row),
                ElementsAre(NodeType::Text, NodeType::Spacer, NodeType::Label, NodeType::Label));
    EXPECT_EQ(row.children[0].modifiers.font,
              Font::system(TextStyle::Caption2, FontDesign::Rounded, FontWeight::Medium));
    EXPECT_EQ(row.children[0].modifiers.foreground, colors::tertiary());
    // Each rate is a label: its icon is child 0, and the colour on the label covers icon and text
    // together.
    const ViewNode& down = row.children[2];
    EXPECT_EQ(down.children[0].symbol, "arrow.down.circle.fill");
    EXPECT_EQ(down.modifiers.foreground, colors::green());
    EXPECT_EQ(down.modifiers.font, Font::textStyle(TextStyle::Caption2));
    EXPECT_EQ(row.children[3].children[0].symbol, "arrow.up.circle.fill");
    EXPECT_EQ(row.children[3].modifiers.foreground, colors::blue());

    // Without samples the period text is left out entirely and not just emptied, so the spacer
    // becomes child 0. It still pushes the rates to the trailing edge.
    data.sampleCount.reset();
    row = body(WidgetFamily::SystemMedium).children[1];
    EXPECT_THAT(childTypes(row), ElementsAre(NodeType::Spacer, NodeType::Label, NodeType::Label));
}

TEST_F(OverviewTest, LargeHasGaugesCaptionDividerAndFourRows) {
    ViewNode tree = body(WidgetFamily::SystemLarge);
    EXPECT_THAT(childTypes(tree),
                ElementsAre(NodeType::HStack, NodeType::Text, NodeType::Divider, NodeType::HStack,
                            NodeType::HStack, NodeType::HStack, NodeType::HStack));
    EXPECT_EQ(named(tree, "WidgetGaugeView")[0]->modifiers.frame->width, 70);
    // The rows point into tree, which must stay unchanged while they are used.
    auto rows = named(tree, "infoRow");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_THAT(texts(*rows[0]), ElementsAre("Download", "1 MB/s", "Upload", "100 KB/s"));
    EXPECT_THAT(texts(*rows[1]), ElementsAre("Avg Temp", "50\u00b0C", "Peak", "59\u00b0C"));
    EXPECT_THAT(texts(*rows[2]), ElementsAre("Battery", "87.5%", "Health", "Good"));
    EXPECT_THAT(texts(*rows[3]), ElementsAre("GPU", "10.2%", "Disk Free", "246 GB"));
    // Two symbols per row, in reading order. The bolt variant of the battery appears because the
    // snapshot is charging.
    EXPECT_THAT(symbols(tree),
                ElementsAre("arrow.down.circle.fill", "arrow.up.circle.fill", "thermometer.medium", "flame",
                            "battery.100.bolt", "heart", "rectangle.3.group", "internaldrive"));
    EXPECT_EQ(imageNode(tree, "battery.100.bolt")->modifiers.foreground, batteryGreen());
    EXPECT_EQ(imageNode(tree, "rectangle.3.group")->modifiers.foreground, Color::rgb(0.3, 0.7, 0.95));
    EXPECT_EQ(imageNode(tree, "heart")->modifiers.foreground, colors::pink());
}

TEST_F(OverviewTest, InfoRowCellsShareTheWidthAroundAShortDivider) {
    // infoRow() is static and needs no entry. It takes two groups of symbol, colour, title and
    // value, one for each cell.
    ViewNode row = SystemOverviewWidgetView::infoRow("flame", colors::red(), "Peak", "99\u00b0C", "heart",
                                                     colors::pink(), "Health", "Good");
    EXPECT_EQ(row.type, NodeType::HStack);
    EXPECT_FALSE(row.spacing) << "the platform's default spacing";
    ASSERT_EQ(row.children.size(), 3u);
    EXPECT_EQ(row.children[1].type, NodeType::Divider);
    EXPECT_EQ(row.children[1].modifiers.frame->height, 14);
    // Both cells must be built alike. Equal flexible widths put the divider in the middle, the
    // fixed icon width aligns the titles, and the spacer moves the value to the cell's far edge.
    for (const ViewNode* cell : {&row.children[0], &row.children[2]}) {
        EXPECT_EQ(cell->modifiers.frame, Frame::flexibleWidth());
        EXPECT_EQ(cell->spacing, 4);
        EXPECT_THAT(childTypes(*cell),
                    ElementsAre(NodeType::Image, NodeType::Text, NodeType::Spacer, NodeType::Text));
        EXPECT_EQ(cell->children[0].modifiers.frame->width, 14);
        EXPECT_EQ(cell->children[0].modifiers.font, Font::textStyle(TextStyle::Caption2));
        EXPECT_EQ(cell->children[1].modifiers.foreground, colors::secondary());
        EXPECT_EQ(cell->children[3].modifiers.font,
                  Font::system(TextStyle::Caption, FontDesign::Monospaced, FontWeight::Medium));
        // The colour argument goes to the icon alone; title and value have fixed colours.
        EXPECT_EQ(cell->children[3].modifiers.foreground, colors::primary());
    }
    EXPECT_EQ(row.children[0].children[0].modifiers.foreground, colors::red());
}

TEST_F(OverviewTest, WithoutABatteryTheLargeLayoutHasThreeRowsAndNoChargeAnywhere) {
    // Only the flag is cleared. The charge of 87.5% is still in the record, so the checks show
    // that the flag alone hides it.
    data.hasBattery = false;
    for (WidgetFamily family : kDeclared) {
        ViewNode tree = body(family);
        EXPECT_THAT(texts(tree), Not(Contains("87.5%"))) << name(family);
        // imageNode() gives null when no image has the symbol, which is the wanted result here.
        EXPECT_EQ(imageNode(tree, "battery.100.bolt"), nullptr);
    }
    EXPECT_EQ(named(body(WidgetFamily::SystemLarge), "infoRow").size(), 3u);
}

TEST_F(OverviewTest, LargeWithoutSamplesHasNoCaptionAndFallsBackToMaxTemp) {
    // With neither average nor peak, both temperature cells show the same maximum, 52°C, under
    // unchanged titles. The missing caption moves the divider up to index 1.
    data.sampleCount.reset();
    data.avgTemp.reset();
    data.peakTemp.reset();
    // Clearing the charging flag swaps the battery symbol for battery.75 and leaves its row in
    // place.
    data.isCharging = false;
    ViewNode tree = body(WidgetFamily::SystemLarge);
    EXPECT_THAT(childTypes(tree), ElementsAre(NodeType::HStack, NodeType::Divider, NodeType::HStack,
                                              NodeType::HStack, NodeType::HStack, NodeType::HStack));
    EXPECT_THAT(texts(*named(tree, "infoRow")[1]), ElementsAre("Avg Temp", "52\u00b0C", "Peak", "52\u00b0C"));
    EXPECT_NE(imageNode(tree, "battery.75"), nullptr);
}

TEST_F(OverviewTest, FlameColourFollowsTheThermalStateByExactText) {
    struct Case {
        const char* state;
        Color color;
    };
    // The state is compared by exact text, capitals included, so "critical" gives green where
    // "Critical" gives red. Any state without a match, such as a dash or an empty one, also ends
    // in green.
    const Case cases[] = {{"Critical", colors::red()},   {"Warning", colors::orange()},
                          {"critical", colors::green()}, {"Nominal", colors::green()},
                          {"\u2014", colors::green()},   {"", colors::green()}};
    for (const Case& c : cases) {
        data.thermalState = c.state;
        // The pointer from imageNode() leads into a temporary tree, so it has to be used within
        // this one expression.
        EXPECT_EQ(imageNode(body(WidgetFamily::SystemLarge), "flame")->modifiers.foreground, c.color)
            << c.state;
    }
}

TEST_F(OverviewTest, TemperaturesFollowTheUnitDefault) {
    // The defaults must be written before body() runs, since the unit is looked up while the view
    // is built.
    env.writeDefaults("<key>temperatureUnit</key><integer>1</integer>");
    // The unit is converted before rounding. The average shown as 50°C would give 122°F if the
    // rounded value were converted, but the unrounded reading gives 121°F.
    EXPECT_THAT(texts(*named(body(WidgetFamily::SystemLarge), "infoRow")[1]),
                ElementsAre("Avg Temp", "121\u00b0F", "Peak", "138\u00b0F"));
}

}  // namespace
}  // namespace tessary::widgets
