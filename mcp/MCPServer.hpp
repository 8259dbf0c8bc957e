#pragma once

#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::mcp {

/// What one tool call produced.
struct ToolResult {
    /// The answer for the user, or the error message when isError is true. Never absent.
    std::string text;
    /// Machine-readable data that came with a successful answer, of any JSON type.
    std::optional<nlohmann::json> structured;
    bool isError = false;
};

/// Performs one tool call: tool name and arguments object in, result out. Must not throw.
using CallTool = std::function<ToolResult(const std::string& tool, const nlohmann::json& arguments)>;

/// JSON-RPC codes and the fixed texts of the replies.
namespace rpc {
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr std::string_view kParseErrorMessage = "Parse error";
inline constexpr std::string_view kInvalidRequestMessage = "Invalid Request";
inline constexpr std::string_view kMethodNotFoundPrefix = "Method not found: ";
inline constexpr std::string_view kMissingToolNameMessage = "Missing tool name";
inline constexpr std::string_view kUnknownToolPrefix = "Unknown tool: ";
/// What serialize returns when an object cannot be written.
inline constexpr std::string_view kInternalErrorReply =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Internal error"}})";
}  // namespace rpc

/// The MCP dispatcher: one JSON-RPC message in, at most one reply out. Holds no protocol state;
/// every line stands on its own.
class MCPServer {
public:
    static constexpr std::array<std::string_view, 4> supportedProtocolVersions{"2025-11-25", "2025-06-18",
                                                                               "2025-03-26", "2024-11-05"};
    static constexpr std::string_view kServerName = "tessary";
    static constexpr std::string_view kServerTitle = "Tessary";
    static const std::string_view kInstructions;

    /// `tools` are the catalog entries in catalog order; `callTool` performs a tool call.
    MCPServer(std::string version, std::vector<nlohmann::json> tools, CallTool callTool);

    /// Answers one input line (JSON text without its terminator): the reply's bytes, or nothing
    /// for a notification. Never throws; whatever goes wrong becomes a reply.
    std::optional<std::string> handle(std::string_view line) const;

    /// {"jsonrpc":"2.0","id":id,"result":result}
    static nlohmann::json encode(nlohmann::json result, nlohmann::json id);
    /// {"jsonrpc":"2.0","id":id,"error":{"code":code,"message":message}}
    static nlohmann::json encode(int error, std::string_view message, nlohmann::json id);
    /// Compact JSON text, slashes unescaped, no raw line break; rpc::kInternalErrorReply when the
    /// object cannot be written (text that is not UTF-8).
    static std::string serialize(const nlohmann::json& object);

    const std::string& version() const { return version_; }
    const std::vector<nlohmann::json>& tools() const { return tools_; }

private:
    struct Request;
    std::string dispatch(const Request& request) const;
    std::string initialize(const Request& request) const;
    std::string callTool(const Request& request) const;

    std::string version_;
    std::vector<nlohmann::json> tools_;
    /// The names of the entries of tools_ that have one, to check a call's tool quickly.
    std::vector<std::string> toolNames_;
    CallTool callTool_;
    /// The "tools/list" result, written at its first use and kept: it is the largest reply and
    /// never changes, and writing it at start-up would delay the first reply. One thread only.
    mutable std::optional<std::string> toolsListResult_;
};

}  // namespace tessary::mcp
