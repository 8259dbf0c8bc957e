#include "helper/HelperOptions.hpp"

#include <CLI/CLI.hpp>
#include <sstream>

#include "Services/SMCHelperProtocol.hpp"

namespace tessary {

namespace {

constexpr const char* kHelperDescription =
    "The fan-control helper. Without options it serves the fan operations on its socket (a service "
    "manager starts it so). Settings come from the environment (see helper-service.md).";
constexpr const char* kHandBackHelp =
    "hand every fan the record of manual fans names back to automatic control (every fan the SMC counts "
    "when there is no readable record), print one line per fan and exit: 0 when every fan is automatic, "
    "1 otherwise; never listens on the socket";
constexpr const char* kVersionHelp = "print the version and exit";
constexpr const char* kUsageHint = "Run with --help for more information.";

}  // namespace

HelperOptions parseHelperOptions(int argc, const char* const* argv) {
    HelperOptions options;
    CLI::App app{kHelperDescription, kSMCHelperServiceName};
    bool handBack = false;
    bool version = false;
    auto* handBackFlag = app.add_flag("--hand-back", handBack, kHandBackHelp);
    auto* versionFlag = app.add_flag("--version", version, kVersionHelp);
    handBackFlag->excludes(versionFlag);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        options.action = HelperOptions::Action::Help;
        options.text = app.help();
        return options;
    } catch (const CLI::ParseError& error) {
        options.action = HelperOptions::Action::Usage;
        options.text = std::string(kSMCHelperServiceName) + ": " + error.what() + "\n" + kUsageHint + "\n";
        return options;
    }
    if (version) {
        options.action = HelperOptions::Action::Version;
        options.text = std::string(kSMCHelperServiceName) + " " + kSMCHelperVersion + "\n";
    } else if (handBack) {
        options.action = HelperOptions::Action::HandBack;
    }
    return options;
}

}  // namespace tessary
