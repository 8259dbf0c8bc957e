/*
 * Turns a view tree into JSON by walking it depth first, each node writing its own properties,
 * then its modifiers, then its children. The helpers are templates over the JSON type, so the
 * sorted and the ordered form share one implementation and differ only in member order. For the
 * ordered form, the order of the assignments is the order of the output, so moving a statement
 * changes the dump. Unset optionals are mostly left out, while a stack's spacing and a spacer's
 * minimum length are written as null.
 */
#include "platform/widgetkit/ViewTreeJSON.hpp"

#include <cmath>

namespace tessary::widgetkit {

namespace {

std::string_view typeName(NodeType t) {
    switch (t) {
        case NodeType::VStack:
            return "vstack";
        case NodeType::HStack:
            return "hstack";
        case NodeType::Overlay:
            return "overlay";
        case NodeType::Spacer:
            return "spacer";
        case NodeType::Divider:
            return "divider";
        case NodeType::Text:
            return "text";
        case NodeType::Image:
            return "image";
        case NodeType::Label:
            return "label";
        case NodeType::Circle:
            return "circle";
    }
    // Reached only by a value outside the enum; the switch covers each declared type.
    return "vstack";
}

// JSON has no infinity; an unbounded length is written as the text "infinity".
template <class J>
J length(double v) {
    // Handled before the plain number because the library would dump an infinite double as null,
    // which would read like an unset value.
    if (std::isinf(v)) return v > 0 ? J("infinity") : J("-infinity");
    return J(v);
}

template <class J>
J colorJSON(const Color& c) {
    J j = J::object();
    // Exactly one of "system", "level" and "rgb" is written, so the member's name tells a reader
    // which kind of colour it is.
    switch (c.kind) {
        case Color::Kind::System:
            j["system"] = name(c.system);
            break;
        case Color::Kind::Level:
            j["level"] = name(c.level);
            break;
        case Color::Kind::RGB:
            j["rgb"] = J::array({c.red, c.green, c.blue});
            break;
    }
    j["opacity"] = c.opacity;
    return j;
}

// A font given only a size of 12 yields "size" and "design"; style and weight appear only when
// set.
template <class J>
J fontJSON(const Font& f) {
    J j = J::object();
    if (f.style) j["style"] = name(*f.style);
    if (f.size) j["size"] = *f.size;
    if (f.weight) j["weight"] = name(*f.weight);
    j["design"] = name(f.design);
    return j;
}

template <class J>
J frameJSON(const Frame& f) {
    J j = J::object();
    if (f.width) j["width"] = length<J>(*f.width);
    if (f.height) j["height"] = length<J>(*f.height);
    if (f.maxWidth) j["maxWidth"] = length<J>(*f.maxWidth);
    if (f.maxHeight) j["maxHeight"] = length<J>(*f.maxHeight);
    j["alignment"] = name(f.alignment);
    return j;
}

template <class J>
J insetsJSON(const EdgeInsets& e) {
    J j = J::object();
    if (e.top) j["top"] = *e.top;
    if (e.leading) j["leading"] = *e.leading;
    if (e.bottom) j["bottom"] = *e.bottom;
    if (e.trailing) j["trailing"] = *e.trailing;
    return j;
}

template <class J>
J strokeJSON(const Stroke& s) {
    J j = J::object();
    j["color"] = colorJSON<J>(s.color);
    j["lineWidth"] = s.lineWidth;
    j["lineCap"] = name(s.lineCap);
    j["lineJoin"] = name(s.lineJoin);
    j["miterLimit"] = s.miterLimit;
    j["dash"] = s.dash;
    j["dashPhase"] = s.dashPhase;
    return j;
}

// Returns an empty object, not null, when nothing is set; nodeJSON relies on that to leave the
// member out.
template <class J>
J modifiersJSON(const Modifiers& m) {
    J j = J::object();
    if (m.font) j["font"] = fontJSON<J>(*m.font);
    if (m.foreground) j["foreground"] = colorJSON<J>(*m.foreground);
    if (m.minimumScaleFactor) j["minimumScaleFactor"] = *m.minimumScaleFactor;
    if (m.multilineTextAlignment) j["multilineTextAlignment"] = name(*m.multilineTextAlignment);
    if (m.monospacedDigit) j["monospacedDigit"] = *m.monospacedDigit;
    if (m.frame) j["frame"] = frameJSON<J>(*m.frame);
    if (m.padding) j["padding"] = insetsJSON<J>(*m.padding);
    if (m.containerBackground) j["containerBackground"] = colorJSON<J>(*m.containerBackground);
    return j;
}

template <class J>
J nodeJSON(const ViewNode& n) {
    J j = J::object();
    j["type"] = typeName(n.type);
    if (!n.name.empty()) j["name"] = n.name;
    switch (n.type) {
        case NodeType::VStack:
        case NodeType::HStack:
            j["alignment"] = name(n.alignment);
            // Both branches are wrapped in J because the conditional operator needs a common type,
            // which a double and nullptr do not have.
            j["spacing"] = n.spacing ? J(*n.spacing) : J(nullptr);  // null: platform default
            break;
        case NodeType::Overlay:
            j["alignment"] = name(n.alignment);
            break;
        case NodeType::Spacer:
            j["minLength"] = n.minLength ? J(*n.minLength) : J(nullptr);
            break;
        case NodeType::Text:
            j["text"] = n.text.resolved;
            j["verbatim"] = n.text.verbatim;
            // For a key "%@ left" with the argument "5", "text" holds "5 left" while "key" and
            // "arguments" keep the parts it was made from.
            if (!n.text.verbatim) {
                j["key"] = n.text.key;
                j["arguments"] = n.text.arguments;
            }
            break;
        case NodeType::Image:
            j["symbol"] = n.symbol;
            break;
        case NodeType::Circle:
            if (n.stroke) j["stroke"] = strokeJSON<J>(*n.stroke);
            // The library reads a braced list of pairs that each start with a string as an object,
            // so this gives {"from": ..., "to": ...} and not nested arrays.
            j["trim"] = J{{"from", n.trim.from}, {"to", n.trim.to}};
            j["rotationDegrees"] = n.rotationDegrees;
            break;
        case NodeType::Divider:
        case NodeType::Label:
            break;
    }
    J mods = modifiersJSON<J>(n.modifiers);
    // What counts is whether a modifier is set, not whether it holds anything: a padding with no
    // edges still gives "modifiers": {"padding": {}}.
    if (!mods.empty()) j["modifiers"] = std::move(mods);
    // These types write "children" even when empty, so an empty stack shows []. Other types write
    // it only if they have children, so none are lost from the dump.
    bool container = n.type == NodeType::VStack || n.type == NodeType::HStack ||
                     n.type == NodeType::Overlay || n.type == NodeType::Label;
    if (container || !n.children.empty()) {
        J kids = J::array();
        for (const ViewNode& child : n.children) kids.push_back(nodeJSON<J>(child));
        j["children"] = std::move(kids);
    }
    return j;
}

}  // namespace

nlohmann::json toJSON(const ViewNode& node) { return nodeJSON<nlohmann::json>(node); }
// ordered_json keeps insertion order, whereas the json type used by toJSON sorts members by key.
nlohmann::ordered_json toOrderedJSON(const ViewNode& node) { return nodeJSON<nlohmann::ordered_json>(node); }
nlohmann::json toJSON(const Color& color) { return colorJSON<nlohmann::json>(color); }
nlohmann::json toJSON(const Font& font) { return fontJSON<nlohmann::json>(font); }

// The false argument leaves non-ASCII characters as they are instead of escaping them. The default
// error handler would throw on invalid UTF-8.
std::string dumpTree(const ViewNode& node) {
    // Texts come from decoded JSON and ICU, so they are valid UTF-8; replace rather than
    // throw should that ever not hold.
    return toOrderedJSON(node).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace tessary::widgetkit
