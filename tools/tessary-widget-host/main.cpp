// tessary-widget-host: the widget host stand-in. Loads the widget extension library and
// asks it for entries and view trees, as the system's widget host would.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/base/CommandLine.hpp"
#include "platform/base/Version.hpp"
#include "tools/tessary-widget-host/HostCommand.hpp"
#include "tools/tessary-widget-host/TerminationCleanup.hpp"

using namespace tessary::widgethost;

namespace {

constexpr const char kHelpHint[] = "Run 'tessary-widget-host --help' for the commands.\n";

std::string commandNames() {
    std::string names;
    for (const HostCommand& c : registeredCommands())
        names += (names.empty() ? "" : ", ") + std::string(c.name);
    return names;
}

int usageError(const std::string& message) {
    printError(message);
    std::fputs(kHelpHint, stderr);
    return kExitUsage;
}

// The program's own help and version; each command parses its own options (HostOptions).
int answerProgramOptions(int argc, char** argv) {
    CLI::App app{
        "The widget host: loads the widget extension and shows its widgets as view trees, pictures "
        "and a gallery page.",
        "tessary-widget-host"};
    app.get_formatter()->label("Usage", "usage");
    app.set_version_flag("--version", std::string("tessary-widget-host ") + tessary::kProjectVersion,
                         "Print the version and exit");
    app.footer(
        "COMMAND --help describes a command's options. Exit status: 0 done, 1 the work failed, "
        "2 the command line was wrong.");
    for (const HostCommand& c : registeredCommands()) app.add_subcommand(c.name, c.summary);
    app.require_subcommand(1);
    if (auto done = tessary::parseCommandLine(app, argc, argv, usageError)) return *done;
    return usageError("a command is needed: " + commandNames());
}

}  // namespace

int main(int argc, char** argv) {
    // First, before the extension or the renderer can start a thread of their own.
    TerminationCleanup::install();
    if (argc < 2) return usageError("a command is needed: " + commandNames());
    const std::string name = argv[1];
    for (const HostCommand& c : registeredCommands()) {
        if (name == c.name) return c.run(std::vector<std::string>(argv + 2, argv + argc));
    }
    if (name.rfind("-", 0) == 0) return answerProgramOptions(argc, argv);
    return usageError("unknown command '" + name + "' (commands: " + commandNames() + ")");
}
