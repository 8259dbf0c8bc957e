/*
 * Builds view trees by value: a free builder makes one node with its type and properties, and the
 * chained member functions then fill in its modifiers or name. A node owns its children outright,
 * so finished subtrees are moved into their parent and trees share no nodes. Localisable texts are
 * resolved as the node is built, by putting the arguments into the key itself; no translation is
 * looked up here.
 */
#include "platform/widgetkit/ViewNode.hpp"

namespace tessary::widgetkit {

// Like the other modifiers, this is callable only on an rvalue and returns the node by move, so a
// chain passes the whole subtree along without copying it. Each modifier has one slot:
// font(a).font(b) keeps b and does not nest.
ViewNode ViewNode::font(Font f) && {
    modifiers.font = f;
    return std::move(*this);
}

ViewNode ViewNode::foreground(Color c) && {
    modifiers.foreground = c;
    return std::move(*this);
}

ViewNode ViewNode::minimumScaleFactor(double factor) && {
    modifiers.minimumScaleFactor = factor;
    return std::move(*this);
}

ViewNode ViewNode::multilineTextAlignment(TextAlignment a) && {
    modifiers.multilineTextAlignment = a;
    return std::move(*this);
}

ViewNode ViewNode::monospacedDigit() && {
    modifiers.monospacedDigit = true;
    return std::move(*this);
}

ViewNode ViewNode::frame(Frame f) && {
    modifiers.frame = f;
    return std::move(*this);
}

// Writes the same slot as the overload above, so the later of the two calls replaces the whole
// frame.
ViewNode ViewNode::frame(std::optional<double> width, std::optional<double> height) && {
    modifiers.frame = Frame::fixed(width, height);
    return std::move(*this);
}

ViewNode ViewNode::padding(EdgeInsets insets) && {
    modifiers.padding = insets;
    return std::move(*this);
}

ViewNode ViewNode::containerBackground(Color c) && {
    modifiers.containerBackground = c;
    return std::move(*this);
}

ViewNode ViewNode::named(std::string viewName) && {
    name = std::move(viewName);
    return std::move(*this);
}

namespace {
ViewNode stack(NodeType type, Alignment alignment, std::optional<double> spacing, Children children) {
    ViewNode n;
    n.type = type;
    n.alignment = alignment;
    n.spacing = spacing;
    n.children = std::move(children);
    return n;
}
}  // namespace

ViewNode vstack(Alignment alignment, std::optional<double> spacing, Children children) {
    return stack(NodeType::VStack, alignment, spacing, std::move(children));
}

ViewNode hstack(Alignment alignment, std::optional<double> spacing, Children children) {
    return stack(NodeType::HStack, alignment, spacing, std::move(children));
}

ViewNode overlay(Alignment alignment, Children layers) {
    return stack(NodeType::Overlay, alignment, std::nullopt, std::move(layers));
}

ViewNode spacer(std::optional<double> minLength) {
    ViewNode n;
    n.type = NodeType::Spacer;
    n.minLength = minLength;
    return n;
}

ViewNode divider() {
    ViewNode n;
    n.type = NodeType::Divider;
    return n;
}

// Searches only the key, never the output, so a "%@" inside an argument is not expanded. With key
// "%@ of %@" and the single argument "3", the placeholders at 0 and 6 give "3 of ". Surplus
// arguments are dropped.
std::string substituteArguments(const std::string& key, const std::vector<std::string>& arguments) {
    static constexpr std::string_view kPlaceholder = "%@";
    std::string out;
    out.reserve(key.size() + 16);
    std::size_t next = 0;
    std::size_t pos = 0;
    while (true) {
        std::size_t found = key.find(kPlaceholder, pos);
        if (found == std::string::npos) break;
        out.append(key, pos, found - pos);
        if (next < arguments.size()) out += arguments[next];
        ++next;
        pos = found + kPlaceholder.size();
    }
    out.append(key, pos, std::string::npos);
    return out;
}

ViewNode localizedText(std::string key) { return localizedText(std::move(key), {}); }

ViewNode localizedText(std::string key, std::vector<std::string> arguments) {
    ViewNode n;
    n.type = NodeType::Text;
    n.text.verbatim = false;
    // Must run before the two moves below, which empty key and arguments. Without arguments the
    // key is taken as it is, so a "%@" in it stays visible.
    n.text.resolved = arguments.empty() ? key : substituteArguments(key, arguments);
    n.text.key = std::move(key);
    n.text.arguments = std::move(arguments);
    return n;
}

ViewNode verbatimText(std::string text) {
    ViewNode n;
    n.type = NodeType::Text;
    n.text.verbatim = true;
    n.text.resolved = std::move(text);
    return n;
}

ViewNode image(std::string symbolName) {
    ViewNode n;
    n.type = NodeType::Image;
    n.symbol = std::move(symbolName);
    return n;
}

ViewNode label(std::string title, std::string symbolName) {
    ViewNode n;
    n.type = NodeType::Label;
    n.children.reserve(2);
    // The symbol goes in first because a label's children are told apart by position.
    n.children.push_back(image(std::move(symbolName)));
    n.children.push_back(localizedText(std::move(title)));
    return n;
}

ViewNode verbatimLabel(std::string title, std::string symbolName) {
    ViewNode n;
    n.type = NodeType::Label;
    n.children.reserve(2);
    n.children.push_back(image(std::move(symbolName)));
    n.children.push_back(verbatimText(std::move(title)));
    return n;
}

ViewNode circle(Stroke stroke, Trim trim, double rotationDegrees) {
    ViewNode n;
    n.type = NodeType::Circle;
    n.stroke = std::move(stroke);
    n.trim = trim;
    n.rotationDegrees = rotationDegrees;
    return n;
}

}  // namespace tessary::widgetkit
