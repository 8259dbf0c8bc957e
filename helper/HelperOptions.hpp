#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tessary {

/// What the helper's command line asks for. With no argument it serves, as a service manager
/// starts it.
struct HelperOptions {
    enum class Action {
        Serve,      ///< no argument: run the daemon
        HandBack,   ///< --hand-back: hand the recorded fans back and exit
        Calibrate,  ///< --calibrate [FAN...]: measure the PC's PWM fans and write their table
        Help,       ///< --help: `text` is the help
        Version,    ///< --version: `text` is the version line
        Usage,      ///< anything else: `text` says what is wrong (status 2)
    };
    Action action = Action::Serve;
    std::string text;
    /// With Calibrate: the fans to measure, numbered as the hwmon transport numbers them
    /// (empty: every fan), and how long each duty is given to settle.
    std::vector<int> calibrateFans;
    std::chrono::microseconds settle = kDefaultCalibrationSettle;

    static constexpr std::chrono::microseconds kDefaultCalibrationSettle = std::chrono::seconds(4);
    /// The longest --settle taken: a fan that needs longer is not settling, it is broken.
    static constexpr double kMaxSettleSeconds = 60.0;
};

/// Exit status of a usage error.
inline constexpr int kHelperUsageStatus = 2;

/// Parses the helper's arguments (CLI11); never exits the process.
HelperOptions parseHelperOptions(int argc, const char* const* argv);

}  // namespace tessary
