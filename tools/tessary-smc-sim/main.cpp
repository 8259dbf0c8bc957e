// tessary-smc-sim: the simulated SMC daemon and its control tool.
#include "tools/tessary-smc-sim/Arguments.hpp"
#include "tools/tessary-smc-sim/ControlCommand.hpp"
#include "tools/tessary-smc-sim/ServeCommand.hpp"

int main(int argc, char** argv) {
    using namespace tessary::smcsim;
    const auto parsed = parseCommandLine(argc, argv);
    // Without a command line, the parser's own exit status ends the program.
    if (!parsed.commandLine) return parsed.exitStatus;
    if (parsed.commandLine->serve) return runServe(*parsed.commandLine->serve);
    // Dereferenced without a test: the parser has to fill in control whenever serve is empty.
    return runControl(*parsed.commandLine->control);
}
