#include "platform/widgetkit/ViewTreeJSON.hpp"

#include <cmath>

namespace tessary::widgetkit {

namespace {

using nlohmann::json;

std::string_view typeName(NodeType t) {
    switch (t) {
        case NodeType::VStack: return "vstack";
        case NodeType::HStack: return "hstack";
        case NodeType::Overlay: return "overlay";
        case NodeType::Spacer: return "spacer";
        case NodeType::Divider: return "divider";
        case NodeType::Text: return "text";
        case NodeType::Image: return "image";
        case NodeType::Label: return "label";
        case NodeType::Circle: return "circle";
    }
    return "vstack";
}

// JSON has no infinity; an unbounded length is written as the text "infinity".
json length(double v) {
    if (std::isinf(v)) return v > 0 ? json("infinity") : json("-infinity");
    return json(v);
}

json toJSON(const Frame& f) {
    json j = json::object();
    if (f.width) j["width"] = length(*f.width);
    if (f.height) j["height"] = length(*f.height);
    if (f.maxWidth) j["maxWidth"] = length(*f.maxWidth);
    if (f.maxHeight) j["maxHeight"] = length(*f.maxHeight);
    j["alignment"] = name(f.alignment);
    return j;
}

json toJSON(const EdgeInsets& e) {
    json j = json::object();
    if (e.top) j["top"] = *e.top;
    if (e.leading) j["leading"] = *e.leading;
    if (e.bottom) j["bottom"] = *e.bottom;
    if (e.trailing) j["trailing"] = *e.trailing;
    return j;
}

json toJSON(const Stroke& s) {
    json j = json::object();
    j["color"] = toJSON(s.color);
    j["lineWidth"] = s.lineWidth;
    j["lineCap"] = name(s.lineCap);
    j["lineJoin"] = name(s.lineJoin);
    j["miterLimit"] = s.miterLimit;
    j["dash"] = s.dash;
    j["dashPhase"] = s.dashPhase;
    return j;
}

json toJSON(const Modifiers& m) {
    json j = json::object();
    if (m.font) j["font"] = toJSON(*m.font);
    if (m.foreground) j["foreground"] = toJSON(*m.foreground);
    if (m.minimumScaleFactor) j["minimumScaleFactor"] = *m.minimumScaleFactor;
    if (m.multilineTextAlignment) j["multilineTextAlignment"] = name(*m.multilineTextAlignment);
    if (m.monospacedDigit) j["monospacedDigit"] = *m.monospacedDigit;
    if (m.frame) j["frame"] = toJSON(*m.frame);
    if (m.padding) j["padding"] = toJSON(*m.padding);
    if (m.containerBackground) j["containerBackground"] = toJSON(*m.containerBackground);
    return j;
}

}  // namespace

json toJSON(const Color& c) {
    json j = json::object();
    switch (c.kind) {
        case Color::Kind::System: j["system"] = name(c.system); break;
        case Color::Kind::Level: j["level"] = name(c.level); break;
        case Color::Kind::RGB: j["rgb"] = json::array({c.red, c.green, c.blue}); break;
    }
    j["opacity"] = c.opacity;
    return j;
}

json toJSON(const Font& f) {
    json j = json::object();
    if (f.style) j["style"] = name(*f.style);
    if (f.size) j["size"] = *f.size;
    if (f.weight) j["weight"] = name(*f.weight);
    j["design"] = name(f.design);
    return j;
}

json toJSON(const ViewNode& n) {
    json j = json::object();
    j["type"] = typeName(n.type);
    if (!n.name.empty()) j["name"] = n.name;
    switch (n.type) {
        case NodeType::VStack:
        case NodeType::HStack:
            j["alignment"] = name(n.alignment);
            j["spacing"] = n.spacing ? json(*n.spacing) : json(nullptr);  // null: platform default
            break;
        case NodeType::Overlay:
            j["alignment"] = name(n.alignment);
            break;
        case NodeType::Spacer:
            j["minLength"] = n.minLength ? json(*n.minLength) : json(nullptr);
            break;
        case NodeType::Text:
            j["text"] = n.text.resolved;
            j["verbatim"] = n.text.verbatim;
            if (!n.text.verbatim) {
                j["key"] = n.text.key;
                j["arguments"] = n.text.arguments;
            }
            break;
        case NodeType::Image:
            j["symbol"] = n.symbol;
            break;
        case NodeType::Circle:
            if (n.stroke) j["stroke"] = toJSON(*n.stroke);
            j["trim"] = json{{"from", n.trim.from}, {"to", n.trim.to}};
            j["rotationDegrees"] = n.rotationDegrees;
            break;
        case NodeType::Divider:
        case NodeType::Label:
            break;
    }
    json mods = toJSON(n.modifiers);
    if (!mods.empty()) j["modifiers"] = std::move(mods);
    bool container = n.type == NodeType::VStack || n.type == NodeType::HStack || n.type == NodeType::Overlay ||
                     n.type == NodeType::Label;
    if (container || !n.children.empty()) {
        json kids = json::array();
        for (const ViewNode& child : n.children) kids.push_back(toJSON(child));
        j["children"] = std::move(kids);
    }
    return j;
}

std::string dumpTree(const ViewNode& node) {
    // Texts come from decoded JSON and ICU, so they are valid UTF-8; replace rather than
    // throw should that ever not hold.
    return toJSON(node).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace tessary::widgetkit
