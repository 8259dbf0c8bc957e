#pragma once

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace tessary {

/// One tool the agent bridge announces. Immutable, compiled in.
struct AgentTool {
    std::string_view name;
    std::string_view title;
    std::string_view description;
    /// JSON Schema of the "arguments" object, as compact JSON text.
    std::string_view inputSchema;
    /// True for the tools that change fan behaviour.
    bool destructive = false;

    /// The object "tools/list" returns for this tool: name, title, description, the parsed
    /// input schema ({"type":"object"} when the text does not parse or is not a JSON object)
    /// and the annotations.
    nlohmann::json catalogEntry() const;
};

/// The fixed set of tools, in the order "tools/list" returns them.
struct AgentToolCatalog {
    static constexpr std::size_t kCount = 17;
    static const std::array<AgentTool, kCount>& tools();
};

}  // namespace tessary
