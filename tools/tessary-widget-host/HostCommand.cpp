/*
 * Keeps one process-wide list of sub-commands, filled by static initialisers and handed out as
 * sorted copies under a mutex, and writes prefixed error lines to stderr.
 */
#include "tools/tessary-widget-host/HostCommand.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace tessary::widgethost {

namespace {
std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}
// The registered commands; guarded by registryMutex().
std::vector<HostCommand>& registry() {
    // Built on first use, so a HOST_COMMAND initialiser in another source file can register
    // whatever the initialisation order.
    static std::vector<HostCommand> commands;
    return commands;
}
}  // namespace

bool registerCommand(const HostCommand& command) {
    std::lock_guard<std::mutex> guard(registryMutex());
    registry().push_back(command);
    return true;
}

std::vector<HostCommand> registeredCommands() {
    std::lock_guard<std::mutex> guard(registryMutex());
    std::vector<HostCommand> out = registry();
    // Static initialisation order across source files is unspecified; sorting the copy gives a
    // stable order.
    std::sort(out.begin(), out.end(),
              [](const HostCommand& a, const HostCommand& b) { return std::strcmp(a.name, b.name) < 0; });
    return out;
}

void printError(const std::string& message) {
    std::string line = "tessary-widget-host: " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tessary::widgethost
