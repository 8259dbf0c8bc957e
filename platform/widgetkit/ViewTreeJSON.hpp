#pragma once

#include <nlohmann/json.hpp>

#include "platform/widgetkit/ViewNode.hpp"

namespace tessary::widgetkit {

/// The inspection form of a view tree: one JSON object per node with "type", the
/// properties its type uses, "modifiers" when any is set, and "children" in order for
/// stacks, overlays and labels. docs/widgets.md describes the schema.
nlohmann::json toJSON(const ViewNode& node);
/// The same, with each object's members in a fixed reading order ("type" first, then the
/// type's properties, "modifiers", "children") instead of sorted by name.
nlohmann::ordered_json toOrderedJSON(const ViewNode& node);
nlohmann::json toJSON(const Color& color);
nlohmann::json toJSON(const Font& font);

/// toOrderedJSON, pretty-printed with two-space indentation and a final newline.
std::string dumpTree(const ViewNode& node);

}  // namespace tessary::widgetkit
