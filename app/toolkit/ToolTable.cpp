/*
 * Keeps the handlers in an ordered map keyed by name, which the areas fill and calls then look up.
 */
#include "app/toolkit/ToolTable.hpp"

#include <utility>

namespace tessary::app {

void ToolTable::add(std::string_view name, ToolHandler handler) {
    handlers_.insert_or_assign(std::string(name), std::move(handler));
}

// The map's transparent comparator allows a lookup by string_view without building a string.
const ToolHandler* ToolTable::find(std::string_view name) const {
    auto found = handlers_.find(name);
    return found == handlers_.end() ? nullptr : &found->second;
}

std::vector<std::string> ToolTable::names() const {
    std::vector<std::string> names;
    names.reserve(handlers_.size());
    for (const auto& [name, handler] : handlers_) names.push_back(name);
    return names;
}

}  // namespace tessary::app
