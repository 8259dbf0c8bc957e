/*
 * Builds the battery widget's view from a sample record and checks the tree for each family and
 * charging state. Tests change the record or the clock first and then call body(), which makes a
 * new entry and view, so a tree shows the values of that moment. A missing battery comes before
 * the choice of layout and gives the same notice in all families. Otherwise small and large have
 * their own layouts and the remaining families share the medium one. Nodes are found by name or
 * child index, so the order of children matters here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/unit/widgets/ViewTreeQueries.hpp"
#include "tests/unit/widgets/WidgetTestSupport.hpp"
#include "widgets/BatteryWidget.hpp"
#include "widgets/WidgetBackground.hpp"

namespace tessary::widgets {
namespace {

using namespace std::chrono_literals;
using namespace widgetkit;
using namespace testing;
using ::testing::ElementsAre;

// GoogleTest creates a new fixture object for each test, so changes to data and now do not carry
// over.
class BatteryTest : public ::testing::Test {
protected:
    // The battery fields are set so that formatting shows: 87.46 has to be rounded to "87.5%", and
    // the lower-case "good" has to be capitalised.
    WidgetSharedData data = [] {
        WidgetSharedData d = sampleRecord();
        d.hasBattery = true;
        d.isCharging = false;
        d.batteryPercent = 87.46;
        d.batteryHealth = "good";
        return d;
    }();
    // A fixed time keeps the age text the same in each run. An age of 20 s reads "just now".
    foundation::Date now = at("2026-03-14T09:27:13Z");  // 20 s after lastUpdated

    // The entry date and the view's clock get the same instant, so moving now moves both.
    ViewNode body(WidgetFamily family) const {
        TessaryEntry entry(now, data);
        return BatteryWidgetView(entry, family, now).body();
    }
    // The reference points into the tree passed in, so the caller has to keep that tree in a
    // variable while using it.
    static const ViewNode& gauge(const ViewNode& tree) { return *named(tree, "WidgetGaugeView").at(0); }
};

TEST_F(BatteryTest, WithoutABatteryEveryFamilyShowsOnlyTheNotice) {
    data.hasBattery = false;
    // These values would change the view of a Mac with a battery. They are set to show that they
    // have no effect once hasBattery is false.
    data.isCharging = true;
    data.batteryPercent = 55;
    for (WidgetFamily family : allWidgetFamilies()) {
        ViewNode tree = body(family);
        EXPECT_EQ(tree.name, "noBatteryView") << name(family);
        EXPECT_EQ(tree.type, NodeType::VStack);
        EXPECT_EQ(tree.spacing, 8);
        EXPECT_THAT(texts(tree), ElementsAre("No Battery", "This Mac doesn't have a battery."));
        EXPECT_THAT(symbols(tree), ElementsAre("battery.0"));
    }
    ViewNode tree = body(WidgetFamily::SystemSmall);
    EXPECT_EQ(tree.children[0].modifiers.font, Font::textStyle(TextStyle::LargeTitle));
    EXPECT_EQ(tree.children[1].modifiers.font, Font::textStyle(TextStyle::Headline));
    EXPECT_EQ(tree.children[1].modifiers.foreground, colors::secondary());
    EXPECT_FALSE(tree.children[1].text.verbatim);
    EXPECT_EQ(tree.children[2].modifiers.font, Font::textStyle(TextStyle::Caption2));
    EXPECT_EQ(tree.children[2].modifiers.foreground, colors::tertiary());
    EXPECT_EQ(tree.children[2].modifiers.multilineTextAlignment, TextAlignment::Center);
}

TEST_F(BatteryTest, ThePlaceholderRecordShowsTheNotice) {
    // The placeholder record counts as having no battery, so the gallery view is the notice and
    // not a gauge at zero.
    data = WidgetSharedData::placeholder();
    for (WidgetFamily family : allWidgetFamilies()) EXPECT_EQ(body(family).name, "noBatteryView");
}

TEST_F(BatteryTest, SmallPutsTheYellowBoltOverTheGaugeOnlyWhileCharging) {
    data.isCharging = true;
    ViewNode tree = body(WidgetFamily::SystemSmall);
    EXPECT_EQ(tree.spacing, 4);
    // An overlay holds its base as child 0 and what lies on top as child 1, here the gauge and the
    // bolt.
    const ViewNode& overlay = tree.children[0];
    EXPECT_EQ(overlay.type, NodeType::Overlay);
    EXPECT_EQ(overlay.alignment, Alignment::TopTrailing);
    ASSERT_EQ(overlay.children.size(), 2u);
    EXPECT_EQ(overlay.children[0].name, "WidgetGaugeView");
    EXPECT_EQ(overlay.children[1].symbol, "bolt.fill");
    EXPECT_EQ(overlay.children[1].modifiers.foreground, colors::yellow());
    EXPECT_EQ(overlay.children[1].modifiers.font, Font::textStyle(TextStyle::Caption));
    EXPECT_EQ(tree.children[1].text.resolved, "Charging");
    EXPECT_EQ(tree.children[1].modifiers.foreground, colors::secondary());

    data.isCharging = false;
    // The assignment replaces the nodes that overlay refers to, so from here on the checks start
    // from tree again.
    tree = body(WidgetFamily::SystemSmall);
    // The overlay stays when the bolt goes, now with one child, so the status text below keeps
    // index 1.
    EXPECT_EQ(tree.children[0].children.size(), 1u);
    EXPECT_EQ(tree.children[1].text.resolved, "On Battery");
}

TEST_F(BatteryTest, MediumStatusLineFollowsTheChargingState) {
    struct Case {
        bool charging;
        const char* symbol;
        const char* status;
        Color color;
    };
    // Symbol, text and colour change together with the charging flag.
    const Case cases[] = {{false, "battery.75", "On Battery", colors::primary()},
                          {true, "bolt.fill", "Charging", colors::yellow()}};
    for (const Case& c : cases) {
        data.isCharging = c.charging;
        ViewNode tree = body(WidgetFamily::SystemMedium);
        EXPECT_EQ(tree.type, NodeType::HStack);
        EXPECT_EQ(tree.spacing, 16);
        const ViewNode& details = tree.children[1];
        EXPECT_EQ(details.alignment, Alignment::Leading);
        EXPECT_EQ(details.spacing, 6);
        // A label has its icon as child 0 and its title as child 1. Colour and font sit on the
        // label itself and so apply to both.
        const ViewNode& status = details.children[0];
        EXPECT_EQ(status.type, NodeType::Label);
        EXPECT_EQ(status.children[0].symbol, c.symbol);
        EXPECT_EQ(status.children[1].text.resolved, c.status);
        EXPECT_EQ(status.modifiers.foreground, c.color);
        EXPECT_EQ(status.modifiers.font, Font::textStyle(TextStyle::Caption));
    }
}

TEST_F(BatteryTest, MediumHealthAndUpdatedLines) {
    // Taken by value because the tree from body() is a temporary. A reference to its child would
    // dangle after this statement.
    ViewNode details = body(WidgetFamily::SystemMedium).children[1];
    const ViewNode& health = details.children[1];
    EXPECT_EQ(health.spacing, 4);
    EXPECT_EQ(health.children[0].symbol, "heart.fill");
    EXPECT_EQ(health.children[0].modifiers.foreground, colors::pink());
    EXPECT_EQ(health.children[1].text.resolved, "Health: Good");
    EXPECT_EQ(health.children[1].text.key, "Health: %@");
    // Only the heart has a colour of its own; the text beside it leaves the colour unset.
    EXPECT_FALSE(health.children[1].modifiers.foreground);
    const ViewNode& updated = details.children[2];
    EXPECT_EQ(updated.text.resolved, "Updated just now");
    EXPECT_EQ(updated.text.key, "Updated %@");
    EXPECT_EQ(updated.modifiers.foreground, colors::tertiary());
}

TEST_F(BatteryTest, HealthIsCapitalisedWordByWord) {
    struct Case {
        const char* health;
        const char* medium;
    };
    // The first letter of each word becomes upper case and the rest lower case, so "SERVICE
    // recommended" gives "Service Recommended". A tab also separates words and is kept, and an
    // accented first letter is raised too. Empty health leaves the prefix with its trailing space.
    const Case cases[] = {{"good", "Health: Good"},
                          {"SERVICE recommended", "Health: Service Recommended"},
                          {"", "Health: "},
                          {"fair\tnormal", "Health: Fair\tNormal"},
                          {"\u00e9puis\u00e9e", "Health: \u00c9puis\u00e9e"}};
    for (const Case& c : cases) {
        data.batteryHealth = c.health;
        // The path goes from the details column to its health line and then to the text after the
        // heart.
        EXPECT_EQ(body(WidgetFamily::SystemMedium).children[1].children[1].children[1].text.resolved,
                  c.medium);
    }
    data.batteryHealth = "";
    ViewNode large = body(WidgetFamily::SystemLarge);
    // The rows are pointers into large, which is why that tree has a name.
    auto rows = named(large, "detailRow");
    // Empty health keeps its row and an empty value text, so the row still has two texts.
    EXPECT_THAT(texts(*rows[1]), ElementsAre("Health", ""));
}

TEST_F(BatteryTest, LargeRowsKeepTheBoltAndColourOnlyTheIcon) {
    ViewNode tree = body(WidgetFamily::SystemLarge);
    EXPECT_EQ(tree.spacing, 12);
    EXPECT_EQ(tree.modifiers.padding, EdgeInsets::vertical(4));
    auto rows = named(tree, "detailRow");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_THAT(texts(*rows[0]), ElementsAre("Status", "On Battery"));
    EXPECT_THAT(texts(*rows[1]), ElementsAre("Health", "Good"));
    EXPECT_THAT(texts(*rows[2]), ElementsAre("Charge", "87.5%"));
    // Unlike the medium layout, which switches to battery.75, this row keeps the bolt when not
    // charging and changes only its colour.
    EXPECT_EQ(rows[0]->children[0].symbol, "bolt.fill");
    EXPECT_EQ(rows[0]->children[0].modifiers.foreground, colors::primary());
    EXPECT_EQ(rows[1]->children[0].modifiers.foreground, colors::pink());
    EXPECT_EQ(rows[2]->children[0].symbol, "percent");
    EXPECT_EQ(rows[2]->children[0].modifiers.foreground, batteryGreen());
    // A row consists of icon, title, spacer and value. The fixed icon width lets the titles line
    // up whatever the symbol's own width, and the spacer pushes the value to the far edge.
    for (const ViewNode* row : rows) {
        EXPECT_FALSE(row->spacing);
        EXPECT_EQ(row->children[0].modifiers.frame->width, 16);
        EXPECT_EQ(row->children[2].type, NodeType::Spacer);
        EXPECT_TRUE(row->children[3].text.verbatim);
        EXPECT_FALSE(row->children[3].modifiers.foreground);
        EXPECT_EQ(row->children[3].modifiers.font,
                  Font::system(TextStyle::Caption, FontDesign::Monospaced, FontWeight::Medium));
    }
    // The list holds the three rows at 0 to 2, then the divider and the age text.
    const ViewNode& list = tree.children[1];
    EXPECT_EQ(list.spacing, 8);
    EXPECT_EQ(list.children[3].type, NodeType::Divider);
    EXPECT_EQ(list.children[4].text.resolved, "Updated just now");

    data.isCharging = true;
    ViewNode charging = body(WidgetFamily::SystemLarge);
    // The vector now points into charging; the pointers into the first tree are dropped.
    rows = named(charging, "detailRow");
    EXPECT_EQ(rows[0]->children[0].modifiers.foreground, colors::yellow());
    EXPECT_THAT(texts(*rows[0]), ElementsAre("Status", "Charging"));
}

TEST_F(BatteryTest, ChargeTextAndGaugeSizes) {
    // One decimal is kept for whole numbers too. Only the first element names std::pair, and the
    // other braces take their type from it.
    for (auto [percent, text] : {std::pair{87.46, "87.5%"}, {100.0, "100.0%"}, {0.0, "0.0%"}}) {
        data.batteryPercent = percent;
        // The temporary tree lives until the end of the full expression, long enough for texts()
        // to read the row.
        EXPECT_THAT(texts(*named(body(WidgetFamily::SystemLarge), "detailRow")[2]),
                    ElementsAre("Charge", text));
    }
    struct Case {
        WidgetFamily family;
        double size;
    };
    // The gauge size depends on the layout: the rectangular accessory family gets 70, as medium
    // does. Ring colour and title are the same for all four.
    for (Case c : {Case{WidgetFamily::SystemSmall, 80}, Case{WidgetFamily::SystemMedium, 70},
                   Case{WidgetFamily::SystemLarge, 90}, Case{WidgetFamily::AccessoryRectangular, 70}}) {
        ViewNode tree = body(c.family);
        const ViewNode& g = gauge(tree);
        EXPECT_EQ(g.modifiers.frame->width, c.size) << name(c.family);
        EXPECT_EQ(g.children[1].stroke->color, batteryGreen());
        EXPECT_EQ(g.children[2].children[1].text.resolved, "Battery");
    }
}

TEST_F(BatteryTest, AnyOtherFamilyGetsTheMediumLayout) {
    for (WidgetFamily family : {WidgetFamily::SystemExtraLarge, WidgetFamily::AccessoryCircular,
                                WidgetFamily::AccessoryRectangular, WidgetFamily::AccessoryInline}) {
        ViewNode tree = body(family);
        // This compares whole trees, so gauge size, texts and modifiers are all covered.
        EXPECT_EQ(tree, body(WidgetFamily::SystemMedium)) << name(family);
    }
}

TEST_F(BatteryTest, UpdatedTextFollowsTheHostClock) {
    // Ages count whole hours and drop the rest, so 90 minutes read "1h ago".
    now = data.lastUpdated + 90min;
    EXPECT_EQ(body(WidgetFamily::SystemMedium).children[1].children[2].text.resolved, "Updated 1h ago");
}

}  // namespace
}  // namespace tessary::widgets
