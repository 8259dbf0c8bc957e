/*
 * Turns the command line into one HelperOptions value that tells the caller which action to run.
 * The options are registered on a CLI11 app together with their ranges and mutual exclusions, so a
 * bad combination already fails in the parse. Help requests and parse errors are caught here and
 * come back as an action with its text, leaving printing and exiting to the caller. When no option
 * is given, the default action, Serve, stands.
 */
#include "helper/HelperOptions.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <sstream>

#include "Services/SMCHelperProtocol.hpp"

namespace tessary {

namespace {

constexpr const char* kHelperDescription =
    "The fan-control helper. Without options it serves the fan operations on its socket (a service "
    "manager starts it so). Settings come from the environment (see "
    "/usr/share/doc/tessary/helper-service.md).";
constexpr const char* kHelperFooter =
    "Exit status: 0 done, 1 the work failed (it could not serve, a fan not handed back, a calibration "
    "that did not finish), 2 the command line was wrong.";
constexpr const char* kHandBackHelp =
    "Hand every fan the record of manual fans names back to automatic control (every fan the SMC counts "
    "when there is no readable record), print one line per fan and exit: 0 when every fan is automatic, "
    "1 otherwise; never listens on the socket";
constexpr const char* kCalibrateHelp =
    "Measure the PWM fans of this PC's hwmon chips (the given fans, numbered from 0 as the helper numbers "
    "them; every fan when none is given), write the calibration table the helper drives them by, print what "
    "was found and exit: 0 when every fan was calibrated, 1 otherwise; every channel gets its own mode back, "
    "also when interrupted. Refused while the helper serves: stop it first";
constexpr const char* kSettleHelp =
    "With --calibrate: seconds each duty is given before the fan's speed is read (default 4)";
constexpr const char* kVersionHelp = "Print the version and exit";
// The helper reaches fans 0 to 9.
constexpr int kHighestFan = 9;
// After a usage error: where to look, naming the program as it is run.
std::string usageHint() { return std::string("Run '") + kSMCHelperServiceName + " --help' for the options."; }

}  // namespace

HelperOptions parseHelperOptions(int argc, const char* const* argv) {
    HelperOptions options;
    CLI::App app{kHelperDescription, kSMCHelperServiceName};
    app.get_formatter()->label("Usage", "usage");
    app.footer(kHelperFooter);
    // CLI11 writes into these variables during the parse, so they must stay alive until it has
    // run.
    bool handBack = false;
    bool version = false;
    auto* handBackFlag = app.add_flag("--hand-back", handBack, kHandBackHelp);
    auto* versionFlag = app.add_flag("--version", version, kVersionHelp);
    std::vector<int> fans;
    // Zero or more values: a bare --calibrate is accepted, and so is --calibrate 0 2.
    auto* calibrateOption = app.add_option("--calibrate", fans, kCalibrateHelp)->expected(0, -1);
    calibrateOption->type_name("[FAN...]");
    // Starts at 4.0, so a run without --settle converts back to the same default below.
    double settleSeconds = std::chrono::duration<double>(HelperOptions::kDefaultCalibrationSettle).count();
    auto* settleOption = app.add_option("--settle", settleSeconds, kSettleHelp)
                             ->check(CLI::Range(0.0, HelperOptions::kMaxSettleSeconds))
                             ->needs(calibrateOption);
    settleOption->type_name("SECONDS");
    // With these exclusions at most one of the three actions survives the parse, so the order of
    // the branches below decides nothing.
    handBackFlag->excludes(versionFlag);
    calibrateOption->excludes(handBackFlag);
    calibrateOption->excludes(versionFlag);
    // Applies to each value given: --calibrate 3 10 ends as a usage error because of the 10.
    calibrateOption->check(CLI::Range(0, kHighestFan));
    // CLI11 reports help by throwing, and CallForHelp derives from ParseError. It has to be caught
    // first, or --help would be answered as a usage error.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        options.action = HelperOptions::Action::Help;
        options.text = app.help();
        return options;
    } catch (const CLI::ParseError& error) {
        options.action = HelperOptions::Action::Usage;
        options.text = std::string(kSMCHelperServiceName) + ": " + error.what() + "\n" + usageHint() + "\n";
        return options;
    }
    if (version) {
        options.action = HelperOptions::Action::Version;
        options.text = std::string(kSMCHelperServiceName) + " " + kSMCHelperVersion + "\n";
    } else if (handBack) {
        options.action = HelperOptions::Action::HandBack;
    } else if (calibrateOption->count() > 0) {
        options.action = HelperOptions::Action::Calibrate;
        // Given alone, the option still hands the vector a default value; only what was
        // written on the command line names fans.
        const auto& given = calibrateOption->results();
        // With no fan named, calibrateFans stays empty, which means every fan. Repeated numbers
        // are kept as given.
        if (std::any_of(given.begin(), given.end(), [](const std::string& value) { return !value.empty(); }))
            options.calibrateFans = std::move(fans);
        // Fractions of a second survive down to the microsecond: 0.5 becomes 500000.
        options.settle = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::duration<double>(settleSeconds));
    }
    return options;
}

}  // namespace tessary
