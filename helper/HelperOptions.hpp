#pragma once

#include <string>

namespace tessary {

/// What the helper's command line asks for. With no argument it serves, as a service manager
/// starts it.
struct HelperOptions {
    enum class Action {
        Serve,     ///< no argument: run the daemon
        HandBack,  ///< --hand-back: hand the recorded fans back and exit
        Help,      ///< --help: `text` is the help
        Version,   ///< --version: `text` is the version line
        Usage,     ///< anything else: `text` says what is wrong (status 2)
    };
    Action action = Action::Serve;
    std::string text;
};

/// Exit status of a usage error.
inline constexpr int kHelperUsageStatus = 2;

/// Parses the helper's arguments (CLI11); never exits the process.
HelperOptions parseHelperOptions(int argc, const char* const* argv);

}  // namespace tessary
