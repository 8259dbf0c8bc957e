// The desktop layout: reading, what is skipped or broken, writing back, default places.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/TempDir.hpp"
#include "tools/tessary-widget-host/DesktopLayout.hpp"
#include "widgets/TessaryWidgetBundle.hpp"

namespace tessary::widgethost {
namespace {

using widgetkit::WidgetFamily;

// One row of the table: a layout text, the entries that must survive it, and the complaints it
// must cause. The two kinds of complaint are separate: `skipped` holds one message for each
// dropped entry, while `broken` is set when the text as a whole is unusable.
struct ParseCase {
    const char* name;
    const char* text;
    std::vector<DesktopPlacement> entries;
    std::vector<std::string> skipped;  ///< a piece of each message, in order
    // Compared whole, unlike the skipped messages, so a change of wording in the parser has to be
    // made here too. nullopt means the text could be used, even if every entry in it was skipped.
    std::optional<std::string> broken;
};

class DesktopLayoutParse : public ::testing::TestWithParam<ParseCase> {};

// A bad entry costs only itself and the good ones after it are still read. Broken text gives no
// entries and no skipped messages, just the one reason.
TEST_P(DesktopLayoutParse, KeepsWhatNamesAWidgetAndSaysWhatItLeftOut) {
    const ParseCase& c = GetParam();
    widgets::TessaryWidgetBundle bundle;
    DesktopLayoutRead read = parseDesktopLayout(c.text, bundle);
    // Expected for broken text as well: there was something to read. It is false in the missing
    // file test below.
    EXPECT_TRUE(read.present);
    EXPECT_EQ(read.entries, c.entries);
    // This has to stop the test on a mismatch, because the loop indexes read.skipped by the length
    // of the expected list.
    ASSERT_EQ(read.skipped.size(), c.skipped.size()) << ::testing::PrintToString(read.skipped);
    for (std::size_t i = 0; i < c.skipped.size(); ++i)
        EXPECT_NE(read.skipped[i].find(c.skipped[i]), std::string::npos) << read.skipped[i];
    EXPECT_EQ(read.broken, c.broken);
}

// Messages count entries from 1 and include the ones skipped, so in UnknownKindAndFamilies the
// entry kept is the fourth. Coordinates are rounded to whole numbers (40.6 becomes 41), an extra
// field such as "note" does no harm, and a number given as text or one as large as 1e30 is treated
// like a missing field. The last argument names each case after its first field, so those names
// must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopLayoutParse,
    ::testing::Values(ParseCase{"Empty", "[]", {}, {}, std::nullopt},
                      ParseCase{"ThreeSizes",
                                R"([{"kind":"BatteryWidget","family":"systemSmall","x":1,"y":2},
                      {"kind":"NetworkWidget","family":"systemMedium","x":-30,"y":40.6},
                      {"kind":"SystemOverviewWidget","family":"systemLarge","x":0,"y":0,"note":"kept"}])",
                                {{"BatteryWidget", WidgetFamily::SystemSmall, 1, 2},
                                 {"NetworkWidget", WidgetFamily::SystemMedium, -30, 41},
                                 {"SystemOverviewWidget", WidgetFamily::SystemLarge, 0, 0}},
                                {},
                                std::nullopt},
                      ParseCase{
                          "UnknownKindAndFamilies",
                          R"([{"kind":"ClockWidget","family":"systemSmall","x":1,"y":2},
                      {"kind":"BatteryWidget","family":"systemHuge","x":1,"y":2},
                      {"kind":"BatteryWidget","family":"accessoryCircular","x":1,"y":2},
                      {"kind":"BatteryWidget","family":"systemSmall","x":5,"y":6}])",
                          {{"BatteryWidget", WidgetFamily::SystemSmall, 5, 6}},
                          {"entry 1 names an unknown kind 'ClockWidget'", "entry 2 names family 'systemHuge'",
                           "entry 3 names family 'accessoryCircular'"},
                          std::nullopt},
                      ParseCase{"MissingOrWrongFields",
                                R"([7, {"kind":"BatteryWidget","family":"systemSmall","x":"1","y":2},
                      {"kind":"BatteryWidget","family":"systemSmall","x":1},
                      {"kind":"BatteryWidget","family":"systemSmall","x":1e30,"y":0},
                      {"family":"systemSmall","x":1,"y":2}])",
                                {},
                                {"entry 1 is not an object", "entry 2 needs", "entry 3 needs",
                                 "entry 4 needs", "entry 5 needs"},
                                std::nullopt},
                      ParseCase{"NotJSON", R"([{"kind": )", {}, {}, std::string("it is not JSON")},
                      ParseCase{"NotAnArray",
                                R"({"kind":"BatteryWidget"})",
                                {},
                                {},
                                std::string("it is not a JSON array of widgets")}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// A missing file is neither present nor broken, which lets a caller tell it from a damaged one.
// The saved entries must come back in the same order, since the vectors are compared element by
// element.
TEST(DesktopLayout, SavedLayoutReadsBackTheSameAndAMissingFileIsNotBroken) {
    testing::TempDir folder;
    widgets::TessaryWidgetBundle bundle;
    // Neither "config" nor "Tessary" exists yet in the new folder, so the save below has to create
    // both.
    const auto file = folder.path() / "config" / "Tessary" / kDesktopLayoutFileName;
    DesktopLayoutRead missing = readDesktopLayout(file, bundle);
    EXPECT_FALSE(missing.present);
    EXPECT_FALSE(missing.broken);
    const std::vector<DesktopPlacement> entries{{"NetworkWidget", WidgetFamily::SystemLarge, -5, 700},
                                                {"BatteryWidget", WidgetFamily::SystemSmall, 12, 34}};
    ASSERT_TRUE(saveDesktopLayout(file, entries));
    DesktopLayoutRead read = readDesktopLayout(file, bundle);
    EXPECT_TRUE(read.present);
    EXPECT_FALSE(read.broken);
    EXPECT_EQ(read.entries, entries);
}

// A bare file name has an empty parent path, which names no folder that could be created; the save
// must still succeed.
TEST(DesktopLayout, ALayoutNamedWithoutAFolderIsSavedInTheCurrentOne) {
    testing::TempDir folder;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    // The result is only kept here and asserted after the old folder is restored. The current
    // folder belongs to the whole process, and a failing ASSERT returns at once, which would leave
    // the later tests running in this one.
    const Status saved =
        saveDesktopLayout("layout.json", {{"BatteryWidget", WidgetFamily::SystemSmall, 1, 2}});
    std::filesystem::current_path(previous);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "layout.json"));
}

TEST(DesktopLayout, DefaultsAreTheSmallWidgetsAlongTheTopRight) {
    widgets::TessaryWidgetBundle bundle;
    // A second monitor to the right of a 1920-wide one; at twice the pixels a point.
    const PixelRect monitor{1920, 0, 2560, 1440};
    std::vector<DesktopPlacement> entries = defaultDesktopLayout(bundle, monitor, 2);
    // At scale 2 a small widget of 170 points is 340 pixels wide and the gap of 16 points is 32
    // pixels.
    const int small = 340, gap = 32;
    // Places are in pixels of the whole desktop, so the monitor's own left edge of 1920 counts:
    // 4480 - 32 = 4448. The three widgets then start at x = 3364, 3736 and 4108.
    const int right = 1920 + 2560 - gap;
    EXPECT_EQ(entries,
              (std::vector<DesktopPlacement>{
                  {"SystemOverviewWidget", WidgetFamily::SystemSmall, right - 3 * small - 2 * gap, gap},
                  {"BatteryWidget", WidgetFamily::SystemSmall, right - 2 * small - gap, gap},
                  {"NetworkWidget", WidgetFamily::SystemSmall, right - small, gap}}));
}

TEST(DesktopLayout, AWidgetOnNoMonitorIsBroughtOntoThePrimaryOne) {
    const std::vector<PixelRect> monitors{{0, 0, 1280, 800}, {1280, 0, 1920, 1080}};
    struct Case {
        DesktopPlacement place;
        bool onScreen;
    };
    // A single visible pixel is enough. A small widget is 170 wide at scale 1, so from x = -169 it
    // reaches column 0, while from -170 it ends just before it. At x = 3100 it runs past the right
    // edge at 3200 and still counts.
    const Case kCases[] = {
        {{"BatteryWidget", WidgetFamily::SystemSmall, 10, 10}, true},
        {{"BatteryWidget", WidgetFamily::SystemSmall, 3100, 900}, true},  // on the second one
        {{"BatteryWidget", WidgetFamily::SystemSmall, -169, 0}, true},    // one pixel column shows
        {{"BatteryWidget", WidgetFamily::SystemSmall, -170, 0}, false},   // just off the left edge
        {{"BatteryWidget", WidgetFamily::SystemLarge, 100, 800},
         false},  // below the first, left of the second
        {{"BatteryWidget", WidgetFamily::SystemSmall, 5000, -900}, false},  // far away
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(onSomeMonitor(c.place, 1, monitors), c.onScreen) << c.place.x << "," << c.place.y;
        DesktopPlacement moved = c.place;
        bringOntoMonitor(moved, monitors[0], 1, 1);
        // Only the first monitor is offered here, so a widget left on the second one would fail.
        // The move is tried on places that were already visible too.
        EXPECT_TRUE(onSomeMonitor(moved, 1, {monitors[0]}));
    }
    DesktopPlacement second{"BatteryWidget", WidgetFamily::SystemSmall, 5000, 5000};
    bringOntoMonitor(second, monitors[0], 1, 1);
    // The old place plays no part in the result. x = 1094 leaves a 16 pixel gap at the right edge,
    // and y = 202 leaves room above for one small widget with a gap on either side of it.
    EXPECT_EQ(std::make_pair(second.x, second.y), std::make_pair(1280 - 16 - 170, 16 + 170 + 16));
}

}  // namespace
}  // namespace tessary::widgethost
