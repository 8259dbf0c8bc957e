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
/// error message for an unknown option, a missing value or a stray argument.
struct ParsedOptions {
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    std::string error;

    bool has(const std::string& flag) const { return flags.count(flag) != 0; }
    std::optional<std::string> value(const std::string& option) const;
};

/// Accepts "--name value" and "--name=value".
ParsedOptions parseOptions(const std::vector<std::string>& arguments, const OptionSpec& accepted);

}  // namespace tessary::widgethost
