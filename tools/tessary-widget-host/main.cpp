// tessary-widget-host: the widget host stand-in. Loads the widget extension library and
// asks it for entries and view trees, as the system's widget host would.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/tessary-widget-host/HostCommand.hpp"
#include "tools/tessary-widget-host/TerminationCleanup.hpp"

using namespace tessary::widgethost;

namespace {

void printUsage(std::FILE* out) {
    std::fprintf(out, "usage: tessary-widget-host COMMAND [OPTIONS]\n\ncommands:\n");
    for (const HostCommand& c : registeredCommands()) {
        std::fprintf(out, "  %s %s\n      %s\n", c.name, c.usage, c.summary);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // First, before the extension or the renderer can start a thread of their own.
    TerminationCleanup::install();
    if (argc < 2) {
        printUsage(stderr);
        return kExitUsage;
    }
    std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        printUsage(stdout);
        return kExitSuccess;
    }
    std::vector<std::string> arguments(argv + 2, argv + argc);
    for (const HostCommand& c : registeredCommands()) {
        if (name == c.name) return c.run(arguments);
    }
    printError("unknown command '" + name + "' (try --help)");
    return kExitUsage;
}
