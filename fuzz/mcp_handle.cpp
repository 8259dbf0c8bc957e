// Any line from an MCP client: at most one reply, always one line of JSON, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Services/Agents/AgentToolCatalog.hpp"
#include "mcp/MCPServer.hpp"

namespace {

const tessary::mcp::MCPServer& server() {
    static const tessary::mcp::MCPServer instance = [] {
        std::vector<nlohmann::json> tools;
        for (const auto& tool : tessary::AgentToolCatalog::tools()) tools.push_back(tool.catalogEntry());
        // The arguments come back as the structured result, so whatever the client sent also
        // goes through the rendering of tool results.
        return tessary::mcp::MCPServer("fuzz", std::move(tools),
                                       [](const std::string& tool, const nlohmann::json& args) {
                                           return tessary::mcp::ToolResult{tool, args, false};
                                       });
    }();
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    auto reply = server().handle(line);
    if (!reply) return 0;
    if (reply->find('\n') != std::string::npos) std::abort();
    const auto parsed = nlohmann::json::parse(*reply, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("jsonrpc") || !parsed.contains("id")) std::abort();
    if (parsed.contains("result") == parsed.contains("error")) std::abort();
    return 0;
}
