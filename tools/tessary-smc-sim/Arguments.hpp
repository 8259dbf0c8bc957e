#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::smcsim {

/// Exit statuses of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

inline constexpr const char* kProgramName = "tessary-smc-sim";

/// `serve`: the profile to load, the socket to serve on, and the load to start at.
struct ServeArguments {
    std::string profile;
    std::string socketPath;
    std::optional<double> loadPercent;
};

/// `ctl`: the socket, the control command ("fans", "read", ...), its operands in order and
/// its flags.
struct ControlArguments {
    std::string socketPath;
    std::string command;
    std::vector<std::string> operands;
    bool json = false;
    bool clear = false;
};

/// A command line that asks for work: exactly one of the two commands.
struct CommandLine {
    std::optional<ServeArguments> serve;
    std::optional<ControlArguments> control;
};

/// What parsing the command line came to: a command to run, or the status to exit with at
/// once (after --help, 0, with the help on stdout; after a usage error, kExitUsage, with the
/// message on stderr). Options may come in any order, before or after a ctl command.
struct ParsedCommandLine {
    std::optional<CommandLine> commandLine;
    int exitStatus = kExitOk;
};
ParsedCommandLine parseCommandLine(int argc, const char* const* argv);

/// A number written in full (no trailing text) and finite; nothing otherwise.
std::optional<double> parseNumber(std::string_view text);
/// A whole number in decimal.
std::optional<std::int64_t> parseInteger(std::string_view text);
/// A 32-bit return code: signed decimal (-536870207) or hexadecimal (0xe00002c1).
std::optional<std::int32_t> parseReturnCode(std::string_view text);

/// Prints "tessary-smc-sim: MESSAGE" and the hint to --help on stderr; returns kExitUsage.
int usageError(const std::string& message);

}  // namespace tessary::smcsim
