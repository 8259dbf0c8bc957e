/*
 * Builds widget view trees as plain values and reads them back field by field. Nodes come from
 * free functions such as vstack and localizedText, and chained modifiers then change them in
 * place. The JSON tests serialise such trees and hold the ordered form, the sorted form and the
 * dumped text against one another. A last test takes the widget family names to text and back. No
 * fixture or state is shared between the tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "platform/widgetkit/ViewNode.hpp"
#include "platform/widgetkit/ViewTreeJSON.hpp"
#include "platform/widgetkit/WidgetFamily.hpp"

namespace tessary::widgetkit {
namespace {

using ::testing::ElementsAre;

TEST(ViewNode, LocalisableTemplatesResolveTheirArgumentsInOrder) {
    struct Case {
        const char* key;
        std::vector<std::string> arguments;
        const char* resolved;
    };
    // Placeholders take arguments from left to right, and one without an argument becomes empty:
    // "%@ and %@" with only "a" gives "a and ". A lone percent sign is kept. An argument that
    // itself reads "%@" is inserted as it is and not filled again.
    const Case cases[] = {
        {"Open %@ to start monitoring", {"Tessary"}, "Open Tessary to start monitoring"},
        {"Health: %@", {""}, "Health: "},
        {"%@ and %@", {"a", "b"}, "a and b"},
        {"%@ and %@", {"a"}, "a and "},
        {"100%", {}, "100%"},
        {"%@", {"%@"}, "%@"},
    };
    for (const Case& c : cases) {
        ViewNode n = localizedText(c.key, c.arguments);
        EXPECT_EQ(n.text.resolved, c.resolved) << c.key;
        EXPECT_FALSE(n.text.verbatim);
        // The key keeps the template with its placeholders, next to the resolved text.
        EXPECT_EQ(n.text.key, c.key);
    }
    // Verbatim text skips substitution. As a template without arguments, "50%@" would lose its
    // placeholder.
    ViewNode v = verbatimText("50%@");
    EXPECT_TRUE(v.text.verbatim);
    EXPECT_EQ(v.text.resolved, "50%@");
    EXPECT_TRUE(v.text.key.empty());
}

TEST(ViewNode, ChildrenSkipEmptyOptionalsAndKeepOrder) {
    std::optional<ViewNode> none;
    std::optional<ViewNode> some = divider();
    // children() accepts nodes and optional nodes alike. The empty optional adds no element, so
    // four arguments give three children and the divider moves up to index 1.
    ViewNode stack =
        hstack(Alignment::Center, 12, children(spacer(), std::move(none), std::move(some), image("flame")));
    ASSERT_EQ(stack.children.size(), 3u);
    EXPECT_EQ(stack.children[0].type, NodeType::Spacer);
    EXPECT_EQ(stack.children[1].type, NodeType::Divider);
    EXPECT_EQ(stack.children[2].symbol, "flame");
}

TEST(ViewNode, ModifiersChainOntoTheNode) {
    // Modifiers are stored in the text node itself and not in wrapper nodes, so one node holds
    // them all at the end of the chain.
    ViewNode n = verbatimText("x")
                     .font(Font::system(TextStyle::Caption, FontDesign::Monospaced, FontWeight::Medium))
                     .foreground(colors::secondary())
                     .minimumScaleFactor(0.7)
                     .monospacedDigit()
                     .multilineTextAlignment(TextAlignment::Center)
                     .frame(Frame::flexibleWidth())
                     .padding(EdgeInsets::vertical(4))
                     .containerBackground(colors::windowBackground())
                     .named("cell");
    EXPECT_EQ(n.modifiers.font->design, FontDesign::Monospaced);
    EXPECT_EQ(n.modifiers.foreground, colors::secondary());
    EXPECT_EQ(n.modifiers.minimumScaleFactor, 0.7);
    EXPECT_EQ(n.modifiers.monospacedDigit, true);
    // A flexible width is held as an infinite maximum. JSON has no number for that, so the
    // serialiser writes the string "infinity" instead.
    EXPECT_EQ(n.modifiers.frame->maxWidth, std::numeric_limits<double>::infinity());
    EXPECT_EQ(n.modifiers.padding->top, 4);
    // Edges that were not given stay unset, which differs from an inset of zero.
    EXPECT_FALSE(n.modifiers.padding->leading);
    EXPECT_EQ(n.name, "cell");
}

TEST(ViewTreeJSON, WritesTypePropertiesModifiersAndChildrenInOrder) {
    ViewNode tree = vstack(Alignment::Leading, std::nullopt,
                           children(label("Charging", "bolt.fill").foreground(colors::yellow()),
                                    circle(Stroke{Color::rgb(0.2, 0.8, 0.3).withOpacity(0.15),
                                                  12,
                                                  LineCap::Round,
                                                  LineJoin::Miter,
                                                  10,
                                                  {},
                                                  0},
                                           Trim{0, 0.25}, -90),
                                    verbatimText("1 KB/s").frame(Frame::flexibleWidth()), spacer()))
                        .named("list");
    nlohmann::ordered_json j = toOrderedJSON(tree);
    // ordered_json keeps insertion order, so the first key can be checked. In the sorted form
    // "alignment" would come before "type".
    EXPECT_EQ(j.begin().key(), "type");
    EXPECT_EQ(j["type"], "vstack");
    EXPECT_EQ(j["name"], "list");
    EXPECT_EQ(j["alignment"], "leading");
    EXPECT_TRUE(j["spacing"].is_null()) << "null stands for the platform default";
    const auto& kids = j["children"];
    ASSERT_EQ(kids.size(), 4u);
    EXPECT_EQ(kids[0]["type"], "label");
    // A label is written as a node with two children, icon first and title second, although
    // label() takes the title first.
    EXPECT_EQ(kids[0]["children"][0]["symbol"], "bolt.fill");
    EXPECT_EQ(kids[0]["children"][1]["key"], "Charging");
    EXPECT_EQ(kids[0]["modifiers"]["foreground"],
              (nlohmann::ordered_json{{"system", "yellow"}, {"opacity", 1.0}}));
    EXPECT_EQ(kids[1]["stroke"]["color"]["rgb"], (nlohmann::ordered_json{0.2, 0.8, 0.3}));
    EXPECT_EQ(kids[1]["stroke"]["color"]["opacity"], 0.15);
    EXPECT_EQ(kids[1]["stroke"]["lineCap"], "round");
    EXPECT_EQ(kids[1]["trim"]["to"], 0.25);
    EXPECT_EQ(kids[1]["rotationDegrees"], -90.0);
    // Absent parts are treated in two ways: children, modifiers and key are left out, while an
    // unset spacing or minLength is written as null.
    EXPECT_FALSE(kids[1].contains("children"));
    EXPECT_EQ(kids[2]["text"], "1 KB/s");
    EXPECT_EQ(kids[2]["verbatim"], true);
    EXPECT_FALSE(kids[2].contains("key"));
    EXPECT_EQ(kids[2]["modifiers"]["frame"]["maxWidth"], "infinity");
    EXPECT_TRUE(kids[3]["minLength"].is_null());
    EXPECT_FALSE(kids[3].contains("modifiers"));

    // The sorted form holds the same content.
    EXPECT_EQ(nlohmann::json::parse(j.dump()), toJSON(tree));
    std::string dumped = dumpTree(tree);
    EXPECT_EQ(dumped.back(), '\n');
    // Objects of ordered_json compare in key order, so this also proves that the dump keeps the
    // order. The final newline is whitespace to the parser.
    EXPECT_EQ(nlohmann::ordered_json::parse(dumped), j);
}

TEST(ViewTreeJSON, InvalidUTF8IsReplacedNotThrown) {
    // The byte 0xFF cannot occur in UTF-8, and the JSON library throws on it by default. The dump
    // must put U+FFFD in its place, which is the bytes EF BF BD.
    std::string dumped = dumpTree(verbatimText("bad \xff byte"));
    EXPECT_NE(dumped.find("bad \xef\xbf\xbd byte"), std::string::npos);
}

TEST(WidgetFamily, NamesRoundTripAndUnknownNamesAreRefused) {
    // A new family changes this count and needs a name that maps back to it.
    EXPECT_EQ(allWidgetFamilies().size(), 7u);
    for (WidgetFamily f : allWidgetFamilies()) EXPECT_EQ(widgetFamilyNamed(name(f)), f);
    EXPECT_EQ(name(WidgetFamily::AccessoryRectangular), "accessoryRectangular");
    // Names match exactly: a short form, other capitals or a trailing space give an empty result.
    for (const char* bad : {"", "small", "SystemSmall", "systemsmall", "systemSmall "}) {
        EXPECT_FALSE(widgetFamilyNamed(bad)) << bad;
    }
}

}  // namespace
}  // namespace tessary::widgetkit
