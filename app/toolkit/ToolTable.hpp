#pragma once

// The agent tools as one table: each tool's name from the catalog to the handler that answers
// it. Each area (readings, history, insights, fans, sessions) adds its own tools.

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/ToolAnswer.hpp"
#include "platform/base/Result.hpp"

namespace tessary::app {

/// Answers one tool call from its arguments (an object, or null when the request had none).
using ToolHandler = std::function<Result<ToolAnswer>(const nlohmann::json& arguments)>;

class ToolTable {
public:
    /// Adds the handler of `name`; a second handler for the same name replaces the first.
    void add(std::string_view name, ToolHandler handler);

    /// The handler of `name`, null when no area added one.
    const ToolHandler* find(std::string_view name) const;

    /// The names added, in name order.
    std::vector<std::string> names() const;

private:
    std::map<std::string, ToolHandler, std::less<>> handlers_;
};

}  // namespace tessary::app
