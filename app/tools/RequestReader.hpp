#pragma once

// The agent socket's request line, read within the bounds the bridge reads its own lines with
// (foundation/JsonBounds: nesting, number of values; a NUL byte refuses the whole line) and
// without building the tree of what the tools never look at.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace tessary::app {

struct AgentRequest {
    enum class Refusal {
        NotJson,        ///< not one JSON text, a NUL byte in it, or not an object at the top
        TooDeep,        ///< nested deeper than foundation::kMaxJsonDepth
        TooManyValues,  ///< more than foundation::kMaxJsonValues values
    };
    /// Set when the line is refused; the members below are then empty.
    std::optional<Refusal> refusal;
    /// The top-level "tool" member as read (the last one when repeated); nothing when absent.
    std::optional<nlohmann::json> tool;
    /// The top-level "args" member (the last one when repeated); nothing when absent. An object
    /// keeps only the members some tool's input schema names, since every other member is
    /// ignored; an array or object inside one of them is kept empty, since every argument a tool
    /// takes is a scalar and a container is refused by its kind alone.
    std::optional<nlohmann::json> args;
};

/// Reads one request line (without its line feed). Never throws. Memory beyond the line stays
/// a few hundred bytes however many values the line holds: the bridge passes up to 100,000 and
/// 32 connections may be read at once.
AgentRequest readAgentRequest(std::string_view line);

}  // namespace tessary::app
