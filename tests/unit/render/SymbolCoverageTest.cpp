// Every symbol name the widget views use has a glyph in the icon font.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "platform/widgetkit/render/SymbolTable.hpp"
#include "platform/widgetkit/render/TextMeasurer.hpp"
#include "widgets/TessaryTimelineProvider.hpp"
#include "widgets/TessaryWidgetBundle.hpp"

namespace tessary::widgetkit::render {
namespace {

using widgets::WidgetSharedData;

// The symbols the three widgets draw, in every state they have.
const std::set<std::string> kSymbolsTheViewsUse{
    "arrow.down.circle.fill",
    "arrow.up.circle.fill",
    "battery.0",
    "battery.75",
    "battery.100.bolt",
    "bolt.fill",
    "flame",
    "gauge.with.dots.needle.33percent",
    "heart",
    "heart.fill",
    "internaldrive",
    "percent",
    "rectangle.3.group",
    "thermometer.medium",
};

// When decoding fails the caller gets a default-built record and no error is reported here, so a
// damaged snapshot can only show up through the symbols found later.
WidgetSharedData fullRecord() {
    std::ifstream in(std::string(TESSARY_SOURCE_DIR) + "/share/widgets/snapshot-full.json");
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto record = WidgetSharedData::decode(bytes);
    return record ? *record : WidgetSharedData{};
}

// Builds every widget in every family for records that cover each state a view
// distinguishes, and collects the symbol names of their trees.
std::set<std::string> symbolsInViews() {
    // Five records in all: the placeholder, then the full snapshot with each of the four
    // combinations of charging and battery, including charging without a battery.
    std::vector<WidgetSharedData> records{WidgetSharedData::placeholder()};
    WidgetSharedData full = fullRecord();
    for (bool charging : {true, false}) {
        for (bool battery : {true, false}) {
            WidgetSharedData r = full;
            r.isCharging = charging;
            r.hasBattery = battery;
            records.push_back(r);
        }
    }
    widgets::TessaryWidgetBundle bundle;
    std::set<std::string> found;
    for (const WidgetSharedData& record : records) {
        // Entry and environment share the snapshot's own time instead of the clock, so the trees
        // are built for the same moment on every run.
        widgets::TessaryEntry entry(full.lastUpdated, record);
        for (const Widget* widget : bundle.widgets()) {
            for (WidgetFamily family : allWidgetFamilies()) {
                ViewNode tree = widget->content(entry, EnvironmentValues{family, full.lastUpdated});
                // Only image nodes carry a symbol to check; the set merges names that several
                // widgets or families repeat.
                forEachNode(tree, [&found](const ViewNode& node, int) {
                    if (node.type == NodeType::Image) found.insert(node.symbol);
                });
            }
        }
    }
    return found;
}

TEST(SymbolCoverageTest, TheViewsUseExactlyTheListedSymbols) {
    // Equality works both ways: a new symbol in a view fails until it is listed, and so does a
    // listed symbol that no view draws any more.
    EXPECT_EQ(symbolsInViews(), kSymbolsTheViewsUse);
}

TEST(SymbolCoverageTest, EverySymbolTheViewsUseHasAGlyph) {
    TextMeasurer text;
    ASSERT_TRUE(text.symbolFontInstalled()) << "the icon font '" << kSymbolFontFamily << "' is not installed";
    for (const std::string& symbol : symbolsInViews()) {
        auto mapping = symbolNamed(symbol);
        // Has to be an ASSERT, since the next check dereferences the mapping.
        ASSERT_TRUE(mapping.has_value()) << symbol << " is missing from the symbol table";
        // A symbol drawn as a vector shape needs no glyph; the font is asked for the codepoint
        // only when the shape is None.
        EXPECT_TRUE(mapping->shape != VectorSymbol::None || text.hasSymbolGlyph(mapping->codepoint))
            << symbol << " -> " << mapping->iconName << " has no glyph";
    }
}

}  // namespace
}  // namespace tessary::widgetkit::render
