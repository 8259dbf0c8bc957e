#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/widgetkit/ViewNode.hpp"

namespace tessary::widgets::testing {

using widgetkit::NodeType;
using widgetkit::ViewNode;

/// Every node for which `match` holds, parents before children.
inline std::vector<const ViewNode*> findAll(const ViewNode& root,
                                            const std::function<bool(const ViewNode&)>& match) {
    std::vector<const ViewNode*> out;
    widgetkit::forEachNode(root, [&](const ViewNode& n, int) {
        if (match(n)) out.push_back(&n);
    });
    return out;
}

inline std::vector<const ViewNode*> named(const ViewNode& root, const std::string& name) {
    return findAll(root, [&](const ViewNode& n) { return n.name == name; });
}

/// The texts shown, in tree order.
inline std::vector<std::string> texts(const ViewNode& root) {
    std::vector<std::string> out;
    widgetkit::forEachNode(root, [&](const ViewNode& n, int) {
        if (n.type == NodeType::Text) out.push_back(n.text.resolved);
    });
    return out;
}

/// The symbol names drawn, in tree order.
inline std::vector<std::string> symbols(const ViewNode& root) {
    std::vector<std::string> out;
    widgetkit::forEachNode(root, [&](const ViewNode& n, int) {
        if (n.type == NodeType::Image) out.push_back(n.symbol);
    });
    return out;
}

/// The first text node showing exactly `text`, or nullptr.
inline const ViewNode* textNode(const ViewNode& root, const std::string& text) {
    auto found =
        findAll(root, [&](const ViewNode& n) { return n.type == NodeType::Text && n.text.resolved == text; });
    return found.empty() ? nullptr : found.front();
}

/// The first image node of that symbol, or nullptr.
inline const ViewNode* imageNode(const ViewNode& root, const std::string& symbol) {
    auto found =
        findAll(root, [&](const ViewNode& n) { return n.type == NodeType::Image && n.symbol == symbol; });
    return found.empty() ? nullptr : found.front();
}

inline std::vector<NodeType> childTypes(const ViewNode& node) {
    std::vector<NodeType> out;
    for (const ViewNode& c : node.children) out.push_back(c.type);
    return out;
}

}  // namespace tessary::widgets::testing
