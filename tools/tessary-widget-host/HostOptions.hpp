#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessary::widgethost {

/// The options a command accepts: those that take a value and plain flags.
struct OptionSpec {
    std::set<std::string> withValue;  ///< e.g. "--kind"
    std::set<std::string> flags;      ///< e.g. "--preview"
};

/// A parsed command line: each option's value (the last one wins), the flags given, or an
/// error message for an unknown option, a missing value or a stray argument. With --help (or
/// -h) anywhere, `help` holds the command's help text and nothing else is looked at.
struct ParsedOptions {
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    std::string error;
    std::optional<std::string> help;

    bool has(const std::string& flag) const { return flags.count(flag) != 0; }
    std::optional<std::string> value(const std::string& option) const;
};

/// Parses the arguments after the command's name with CLI11: options in any order, as
/// "--name value" or "--name=value". `command` names the command in the help text.
ParsedOptions parseOptions(const std::string& command, const std::vector<std::string>& arguments,
                           const OptionSpec& accepted);

/// Parses, and answers --help: true when the command should go on with `parsed`; otherwise
/// the help was printed (status 0) or the error reported (status 2) and `exitCode` says which.
/// A command whose flags include --verbose shows the extension's info log lines only with it.
bool parseCommandLine(const std::string& command, const std::vector<std::string>& arguments,
                      const OptionSpec& accepted, ParsedOptions& parsed, int& exitCode);

}  // namespace tessary::widgethost
