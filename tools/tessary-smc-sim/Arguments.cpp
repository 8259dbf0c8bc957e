/*
 * Turns the command line into a request to serve or to control a simulator, or into an exit status
 * when there is nothing to run. CLI11 fills local variables while it parses, and only after it
 * succeeds are those of the chosen command copied into the result. The operands of a ctl command
 * become a list whose order matters, because the code that builds the request reads it by index.
 * The number parsers take a text only as a whole and return an empty optional on failure.
 */
#include "tools/tessary-smc-sim/Arguments.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/base/CommandLine.hpp"
#include "platform/base/Version.hpp"

namespace tessary::smcsim {
namespace {

constexpr const char kDescription[] = "The simulated SMC: serves one on a Unix socket and drives it.";
constexpr const char kProfilesFooter[] =
    "Profiles: apple-silicon, intel, no-mode-key, fanless, or the path of a profile file. Exit status: 0 "
    "done, 1 the work failed (no simulator at the socket, a refused write), 2 the command line was wrong.";
constexpr const char kNoCommand[] = "a command is needed: serve or ctl";
constexpr const char kUnknownControlCommand[] = "unknown ctl command ";
constexpr const char kLoadRange[] = "takes a percentage from 0 to 100";
constexpr const char kHelpHint[] = "Run 'tessary-smc-sim --help' (or COMMAND --help) for the options.\n";

/// The operands of every ctl command, each bound to its own named positional for the help.
struct ControlOperands {
    // One string can be bound by several commands (read, write, fail and remove all fill this one)
    // because a run accepts a single ctl command, so they cannot overwrite each other.
    std::string key;
    std::string value;
    std::string number;
    std::string count;
    std::string code;
    std::string operation;
};

/// Adds one ctl command; the parent's --socket may come after it.
CLI::App* addControlCommand(CLI::App& ctl, const char* name, const char* description) {
    CLI::App* command = ctl.add_subcommand(name, description);
    command->fallthrough();
    return command;
}

}  // namespace

ParsedCommandLine parseCommandLine(int argc, const char* const* argv) {
    // With no arguments the message is chosen here, before the parser is built, so its wording
    // does not depend on CLI11.
    if (argc <= 1) return {std::nullopt, usageError(kNoCommand)};

    CLI::App app{kDescription, kProgramName};
    app.get_formatter()->label("Usage", "usage");
    app.require_subcommand(1);
    app.footer(kProfilesFooter);
    app.set_version_flag("--version", std::string(kProgramName) + " " + kProjectVersion,
                         "Print the version and exit");

    ServeArguments serve;
    std::string load;
    CLI::App* serveCommand = app.add_subcommand("serve", "Serves a simulated SMC until SIGTERM or SIGINT.");
    serveCommand->add_option("--profile", serve.profile, "Profile name or file")
        ->required()
        ->type_name("NAME|FILE");
    serveCommand->add_option("--socket", serve.socketPath, "Socket to serve on")
        ->required()
        ->type_name("PATH");
    // Bound to a string rather than a double so that parseNumber decides what counts as a number:
    // 50 and 12.5 pass, while 50%, +50 and nan are refused.
    serveCommand->add_option("--load", load, "CPU load to start the thermal model at")
        ->type_name("PERCENT")
        ->check(CLI::Validator(
            [](std::string& text) {
                // For CLI11 an empty string means the value is accepted and any other text is the
                // error. Both ends of the range pass.
                const auto percent = parseNumber(text);
                return percent && *percent >= 0 && *percent <= 100 ? std::string() : std::string(kLoadRange);
            },
            "PERCENT"));

    ControlArguments control;
    ControlOperands operands;
    CLI::App* controlCommand = app.add_subcommand("ctl", "Sends one control request to a running simulator.");
    controlCommand->add_option("--socket", control.socketPath, "Socket of the simulator")
        ->required()
        ->type_name("PATH");
    // Without this a bare "ctl --socket PATH" would parse, and the loop at the end would leave the
    // command name empty.
    controlCommand->require_subcommand(1);

    CLI::App* fans = addControlCommand(*controlCommand, "fans",
                                       "One row per fan: index, mode, min, max, target, actual (RPM).");
    fans->add_flag("--json", control.json, "Print a JSON array");
    CLI::App* read =
        addControlCommand(*controlCommand, "read", "Type, size, bytes and decoded value of a key.");
    read->add_option("KEY", operands.key, "Four-character SMC key, such as F0Ac")->required();
    CLI::App* write = addControlCommand(*controlCommand, "write", "Writes a key through the SMC's rules.");
    write->add_option("KEY", operands.key, "Four-character SMC key, such as F0Tg")->required();
    write->add_option("VALUE", operands.value, "A number in the key's type, or 0x and hexadecimal bytes")
        ->required();
    CLI::App* setTemp = addControlCommand(*controlCommand, "set-temp", "Pins every CPU temperature key.");
    setTemp->add_option("CELSIUS", operands.number, "Temperature in degrees Celsius")->required();
    CLI::App* loadCommand = addControlCommand(*controlCommand, "load",
                                              "Hands the temperature back to the thermal model at a load.");
    loadCommand->add_option("PERCENT", operands.number, "CPU load from 0 to 100")->required();
    addControlCommand(*controlCommand, "temp", "The CPU temperature now.");
    CLI::App* fail = addControlCommand(*controlCommand, "fail", "The next COUNT calls for KEY answer CODE.");
    fail->add_option("KEY", operands.key, "Four-character SMC key that fails")->required();
    fail->add_option("COUNT", operands.count, "How many calls fail")->required();
    fail->add_option("CODE", operands.code, "e.g. 0xe00002c1 or -536870207")->required();
    fail->add_option("OPERATION", operands.operation, "info, read or write; every call when left out");
    CLI::App* remove = addControlCommand(*controlCommand, "remove", "The machine loses KEY.");
    remove->add_option("KEY", operands.key, "Four-character SMC key to remove")->required();
    CLI::App* journal =
        addControlCommand(*controlCommand, "journal", "The calls received so far, oldest first.");
    journal->add_flag("--json", control.json, "Print a JSON array");
    journal->add_flag("--clear", control.clear, "Empty the journal after printing it");

    // The qualified name picks the shared helper instead of this namespace's function of the same
    // name. A returned value means there is nothing to run and is the status to exit with.
    if (auto done = tessary::parseCommandLine(app, argc, argv, [&](const std::string& refused) {
            // A word where a ctl command belongs is named, rather than reported as no command.
            if (controlCommand->parsed() && controlCommand->get_subcommands().empty() &&
                !controlCommand->remaining().empty()) {
                return usageError(kUnknownControlCommand + controlCommand->remaining().front());
            }
            return usageError(refused);
        })) {
        return {std::nullopt, *done};
    }

    CommandLine commandLine;
    if (serveCommand->parsed()) {
        // Empty means --load was not given, and loadPercent then stays unset. Otherwise the
        // validator has already accepted this same text, so parseNumber gives a value.
        if (!load.empty()) serve.loadPercent = parseNumber(load);
        commandLine.serve = serve;
        return {commandLine, kExitOk};
    }
    // Holds just the one parsed command. The operand order set below must match the indexes
    // parseCommand in ControlCommand.cpp uses; fans, temp and journal leave the list empty.
    for (CLI::App* command : controlCommand->get_subcommands()) {
        control.command = command->get_name();
        if (command == read || command == remove) {
            control.operands = {operands.key};
        } else if (command == write) {
            control.operands = {operands.key, operands.value};
        } else if (command == setTemp || command == loadCommand) {
            control.operands = {operands.number};
        } else if (command == fail) {
            // "fail F0Ac 3 0xe00002c1" gives three operands, and a trailing "read" makes it four.
            // The receiver tells from the length whether an operation was named.
            control.operands = {operands.key, operands.count, operands.code};
            if (!operands.operation.empty()) control.operands.push_back(operands.operation);
        }
    }
    commandLine.control = control;
    return {commandLine, kExitOk};
}

std::optional<double> parseNumber(std::string_view text) {
    double value = 0;
    const char* end = text.data() + text.size();
    if (!text.empty() && text.front() == '+') return std::nullopt;
    // from_chars skips no leading blanks and ignores the locale. It stops at the first character
    // it cannot use, so "40C" leaves ptr before end and is refused. It does read "inf" and "nan",
    // which is why isfinite is tested.
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

// A minus sign is accepted; a plus sign, a fraction or trailing text is not. A value that does not
// fit 64 bits sets ec and gives nothing.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
    return value;
}

// Both spellings of a code end as the same number: 0xe00002c1 is read as 3758097089 and the cast
// wraps it to -536870207. Written in decimal, 3758097089 exceeds the signed maximum and is
// refused.
std::optional<std::int32_t> parseReturnCode(std::string_view text) {
    if (text.starts_with("0x") || text.starts_with("0X")) {
        std::uint32_t value = 0;
        const auto digits = text.substr(2);
        const char* end = digits.data() + digits.size();
        // from_chars does not understand the 0x prefix, so it is cut off first. The unsigned
        // 32-bit target makes it refuse a minus sign and anything longer than 32 bits, such as
        // 0x1ffffffff.
        const auto [ptr, ec] = std::from_chars(digits.data(), end, value, 16);
        if (digits.empty() || ec != std::errc() || ptr != end) return std::nullopt;
        return static_cast<std::int32_t>(value);
    }
    // Read as 64 bits first, so that a value too large for 32 bits is noticed here instead of
    // being cut short by the cast.
    const auto value = parseInteger(text);
    if (!value || *value < std::numeric_limits<std::int32_t>::min() ||
        *value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(*value);
}

int usageError(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n%s", kProgramName, message.c_str(), kHelpHint);
    return kExitUsage;
}

}  // namespace tessary::smcsim
