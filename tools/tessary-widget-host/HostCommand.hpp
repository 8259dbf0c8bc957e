#pragma once

#include <string>
#include <vector>

namespace tessary::widgethost {

/// One sub-command of tessary-widget-host ("tree", "list", ...). Each lives in its own
/// file and registers itself with HOST_COMMAND, so adding a command touches no other file.
struct HostCommand {
    const char* name;
    const char* summary;  ///< one line for the help text
    /// Runs with the arguments after the command name; returns the process exit status.
    int (*run)(const std::vector<std::string>& arguments);
};

/// Every registered command, in name order.
std::vector<HostCommand> registeredCommands();

/// Adds a command to the registry; used by HOST_COMMAND at start-up.
bool registerCommand(const HostCommand& command);

/// Exit statuses shared by the commands.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;  ///< the request could not be carried out
inline constexpr int kExitUsage = 2;    ///< the command line was wrong

/// Writes "tessary-widget-host: <message>" to stderr.
void printError(const std::string& message);

}  // namespace tessary::widgethost

#define HOST_COMMAND_CONCAT_INNER(a, b) a##b
#define HOST_COMMAND_CONCAT(a, b) HOST_COMMAND_CONCAT_INNER(a, b)
/// Registers a HostCommand value at start-up: HOST_COMMAND({"tree", "...", &runTree});
#define HOST_COMMAND(...)                                                                       \
    namespace {                                                                                 \
    [[maybe_unused]] const bool HOST_COMMAND_CONCAT(hostCommandRegistered_, __LINE__) =         \
        ::tessary::widgethost::registerCommand(::tessary::widgethost::HostCommand __VA_ARGS__); \
    }
