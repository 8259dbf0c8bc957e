#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/model/ToolAnswer.hpp"
#include "app/toolkit/ToolTable.hpp"
#include "app/tools/ToolContext.hpp"
#include "platform/base/Result.hpp"

namespace tessary::app {

/// The agent socket's side of the tools: reads a request line, finds its tool in the table the
/// areas filled and performs it. Arguments are checked by each tool (a wrong type or a value out
/// of range names the argument and what it takes); members the schemas do not name are ignored.
class AgentTools {
public:
    explicit AgentTools(ToolTable table) : table_(std::move(table)) {}

    /// Performs one tool. Never throws: whatever goes wrong becomes an error.
    Result<ToolAnswer> call(std::string_view tool, const nlohmann::json& args) const;

    /// Reads one request line ({"id":1,"tool":"...","args":{...}}, a "\/" escape accepted like
    /// any JSON escape) within the bridge's bounds (RequestReader) and performs it.
    Result<ToolAnswer> handleRequestLine(std::string_view line) const;

    const ToolTable& table() const { return table_; }

private:
    ToolTable table_;
};

/// Adds the tools that read a ToolContext (readings, history, insights); `context` must outlive
/// the table.
void addContextTools(ToolTable& table, ToolContext& context);

/// The reply line without its line feed: {"ok":true,"text":...,"json":...} or
/// {"ok":false,"error":...}. Text that is not UTF-8 is replaced, never refused.
std::string replyLine(const Result<ToolAnswer>& answer);

}  // namespace tessary::app
