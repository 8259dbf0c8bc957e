// Whatever the desktop application sends back: a tool result, then a reply line for the client.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcp/HostSocketClient.hpp"
#include "mcp/MCPServer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessary::mcp;
    const std::string_view received(reinterpret_cast<const char*>(data), size);
    ToolResult result = HostSocketClient::parseReply(received);
    if (result.isError && result.structured) std::abort();
    // A new server is made for each input, since its handler refers to this input's result.
    const MCPServer server("fuzz", {nlohmann::json{{"name", "get_cpu"}}},
                           [&result](const std::string&, const nlohmann::json&) { return result; });
    // The request is fixed and carries an id, so a reply is due whatever the host sent; the fuzzed
    // bytes reach the server only through the tool's result.
    auto reply =
        server.handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_cpu"}})");
    if (!reply || reply->find('\n') != std::string::npos) std::abort();
    const auto parsed = nlohmann::json::parse(*reply, nullptr, false);
    // A failed tool call must still come back as a result, not as a JSON-RPC error.
    if (!parsed.is_object() || !parsed.contains("result")) std::abort();
    return 0;
}
