// tessary-smc-sim: the simulated SMC daemon and its control tool.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/tessary-smc-sim/Arguments.hpp"
#include "tools/tessary-smc-sim/ControlCommand.hpp"
#include "tools/tessary-smc-sim/ServeCommand.hpp"

int main(int argc, char** argv) {
    using namespace tessary::smcsim;
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.empty()) return usageError("a command is needed: serve or ctl");
    const std::string command = arguments.front();
    arguments.erase(arguments.begin());
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (command == "serve") return runServe(arguments);
    if (command == "ctl") return runControl(arguments);
    return usageError("unknown command " + command);
}
