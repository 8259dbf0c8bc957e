// tessary-mcp: the MCP server an AI agent starts to reach the Tessary desktop application.
// Standard output carries only JSON-RPC replies; standard error gets one start-up line.
#include <signal.h>
#include <unistd.h>

#include <vector>

#include "Services/Agents/AgentToolCatalog.hpp"
#include "mcp/HostSocketClient.hpp"
#include "mcp/MCPServer.hpp"
#include "mcp/StartupValues.hpp"
#include "mcp/StdioLoop.hpp"
#include "mcp/SystemHostApplication.hpp"
#include "platform/base/Time.hpp"

int main() {
    using namespace tessary;
    using namespace tessary::mcp;

    // A client that closes our output while we write must not kill us mid-call; the write
    // fails instead and the loop ends. Children get the default back (ProcessLaunch).
    ::signal(SIGPIPE, SIG_IGN);

    const StartupValues values = StartupValues::compute(foundation::Bundle::mainBundle());

    std::vector<nlohmann::json> tools;
    tools.reserve(AgentToolCatalog::kCount);
    for (const AgentTool& tool : AgentToolCatalog::tools()) tools.push_back(tool.catalogEntry());

    SystemHostApplication application(SystemHostApplication::defaultLauncher(), values.appBundleURL,
                                      values.bundleIdentifier);
    HostSocketConfig config;
    config.socketPath = values.socketPath;
    config.notReachableMessage = values.notReachableMessage;
    const HostSocketClient client(config, application, SteadyClock::instance(), ThreadSleeper::instance());

    const MCPServer server(values.version, std::move(tools),
                           [&client](const std::string& tool, const nlohmann::json& arguments) {
                               return client.request(tool, arguments);
                           });

    writeLog(STDERR_FILENO, values.startedMessage());
    runLoop(STDIN_FILENO, STDOUT_FILENO, [&server](std::string_view line) { return server.handle(line); });
    return 0;
}
