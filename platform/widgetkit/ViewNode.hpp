#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/widgetkit/Style.hpp"

namespace tessary::widgetkit {

/// The kinds of node a view tree is made of. Views are pure functions that return such a
/// tree; the host lays it out and draws it.
enum class NodeType {
    VStack,   ///< children top to bottom; `alignment` (horizontal part) and `spacing`
    HStack,   ///< children leading to trailing; `alignment` (vertical part) and `spacing`
    Overlay,  ///< the first child is the base and sets the size; later children are drawn
              ///< over it, each placed on the base by `alignment`
    Spacer,   ///< flexible space along the enclosing stack's axis; `minLength`
    Divider,  ///< a hairline across the enclosing stack (vertical in an HStack, else horizontal)
    Text,     ///< one text: `text`
    Image,    ///< a symbol image named by `symbol`; sized by the font like a text glyph
    Label,    ///< a symbol followed by a title: exactly two children, an Image and a Text;
              ///< font and foreground set on the label apply to both
    Circle,   ///< a circle of diameter min(width, height) centred in the space offered,
              ///< stroked with `stroke`, drawn between `trim`, turned by `rotationDegrees`
};

/// What a Text node shows. Localisable texts carry their key (the English text, with
/// "%@" where an argument goes) and arguments; `resolved` is the text to draw in every case.
struct TextContent {
    bool verbatim = true;
    std::string key;                     ///< localisation key; empty for verbatim texts
    std::vector<std::string> arguments;  ///< values for the key's "%@" placeholders, in order
    std::string resolved;                ///< the text as shown

    bool operator==(const TextContent&) const = default;
};

/// Modifiers a view may carry. The text environment (font, foreground, minimumScaleFactor,
/// multilineTextAlignment, monospacedDigit) is inherited by every descendant that does not
/// set its own. The others apply to the node itself, innermost first: the node's content,
/// then its frame, then padding outside the frame, then the container background behind
/// everything.
struct Modifiers {
    std::optional<Font> font;
    std::optional<Color> foreground;
    std::optional<double> minimumScaleFactor;  ///< smallest scale a text may shrink to (0 to 1)
    std::optional<TextAlignment> multilineTextAlignment;
    std::optional<bool> monospacedDigit;  ///< digits of equal width
    std::optional<Frame> frame;
    std::optional<EdgeInsets> padding;
    std::optional<Color> containerBackground;  ///< the widget container's fill, edge to edge

    bool operator==(const Modifiers&) const = default;
};

/// One node of a view tree: a type, the properties that type uses, modifiers and children
/// in order. Properties a type does not use keep their defaults and are left out of the
/// JSON dump.
struct ViewNode {
    NodeType type = NodeType::VStack;
    /// Which view built this node ("WidgetGaugeView", "infoRow", ...); for inspection only.
    std::string name;

    Alignment alignment = Alignment::Center;  ///< stacks and overlays
    std::optional<double> spacing;            ///< stacks; empty means the platform default
    std::optional<double> minLength;          ///< spacers; empty means none
    TextContent text;                         ///< Text
    std::string symbol;                       ///< Image: the symbol name
    std::optional<Stroke> stroke;             ///< Circle
    Trim trim;                                ///< Circle
    double rotationDegrees = 0.0;             ///< Circle; positive turns clockwise

    Modifiers modifiers;
    std::vector<ViewNode> children;

    bool operator==(const ViewNode&) const = default;

    // Modifiers, written as a view would chain them: text("x").font(f).foreground(c).
    ViewNode font(Font f) &&;
    ViewNode foreground(Color c) &&;
    ViewNode minimumScaleFactor(double factor) &&;
    ViewNode multilineTextAlignment(TextAlignment a) &&;
    ViewNode monospacedDigit() &&;
    ViewNode frame(Frame f) &&;
    ViewNode frame(std::optional<double> width, std::optional<double> height) &&;
    ViewNode padding(EdgeInsets insets) &&;
    ViewNode containerBackground(Color c) &&;
    ViewNode named(std::string viewName) &&;
};

// Builders, one per node type.

/// Children for a stack; empty optionals are skipped, so a conditional child can be
/// written inline.
using Children = std::vector<ViewNode>;

ViewNode vstack(Alignment alignment, std::optional<double> spacing, Children children);
ViewNode hstack(Alignment alignment, std::optional<double> spacing, Children children);
ViewNode overlay(Alignment alignment, Children layers);
ViewNode spacer(std::optional<double> minLength = std::nullopt);
ViewNode divider();
/// A localisable text whose key is the English text itself.
ViewNode localizedText(std::string key);
/// A localisable template: `key` holds one "%@" per argument, replaced in order.
ViewNode localizedText(std::string key, std::vector<std::string> arguments);
/// A text shown exactly as given.
ViewNode verbatimText(std::string text);
ViewNode image(std::string symbolName);
/// A symbol followed by a localisable title.
ViewNode label(std::string title, std::string symbolName);
/// A symbol followed by a title shown exactly as given.
ViewNode verbatimLabel(std::string title, std::string symbolName);
ViewNode circle(Stroke stroke, Trim trim = {}, double rotationDegrees = 0.0);

/// Replaces each "%@" of `key` by the next argument; extra placeholders stay empty.
std::string substituteArguments(const std::string& key, const std::vector<std::string>& arguments);

/// Builds a child list from nodes and optional nodes, skipping the empty ones.
template <class... Nodes>
Children children(Nodes&&... nodes) {
    Children out;
    out.reserve(sizeof...(nodes));
    auto add = [&out](auto&& n) {
        if constexpr (std::is_same_v<std::decay_t<decltype(n)>, std::optional<ViewNode>>) {
            if (n) out.push_back(std::move(*n));
        } else {
            out.push_back(std::forward<decltype(n)>(n));
        }
    };
    (add(std::forward<Nodes>(nodes)), ...);
    return out;
}

/// Calls `visit(node, depth)` for every node, parents before children.
template <class Visit>
void forEachNode(const ViewNode& node, Visit&& visit, int depth = 0) {
    visit(node, depth);
    for (const ViewNode& child : node.children) forEachNode(child, visit, depth + 1);
}

}  // namespace tessary::widgetkit
