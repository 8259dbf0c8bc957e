#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "app/tools/ToolContext.hpp"
#include "app/tools/ToolReply.hpp"

namespace tessary::app {

/// The 17 tools of the agent catalog as the application answers them. Arguments are checked
/// here (a wrong type or a value out of range names the argument and what it takes); members
/// the schemas do not name are ignored. The fan, session and fan-control tools answer ok false
/// until the application drives them.
class AgentTools {
public:
    explicit AgentTools(ToolContext& context) : context_(context) {}

    /// Performs one tool. Never throws: whatever goes wrong becomes an ok-false reply.
    ToolReply call(std::string_view tool, const nlohmann::json& args);

    /// Reads one request line ({"id":1,"tool":"...","args":{...}}, a "\/" escape accepted like
    /// any JSON escape) within the bridge's bounds (RequestReader) and performs it.
    ToolReply handleRequestLine(std::string_view line);

private:
    ToolReply dispatch(std::string_view tool, const nlohmann::json& args);
    ToolContext& context_;
};

}  // namespace tessary::app
