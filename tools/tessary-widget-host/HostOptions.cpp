#include "tools/tessary-widget-host/HostOptions.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>

#include "tools/tessary-widget-host/HostCommand.hpp"

namespace tessary::widgethost {

namespace {

constexpr const char kProgram[] = "tessary-widget-host";

// The registered command's usage and summary, for its help text.
std::string describe(const std::string& command) {
    for (const HostCommand& c : registeredCommands()) {
        if (command == c.name)
            return std::string(c.summary) + "\nusage: " + kProgram + " " + command + " " + c.usage;
    }
    return {};
}

}  // namespace

std::optional<std::string> ParsedOptions::value(const std::string& option) const {
    auto it = values.find(option);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

ParsedOptions parseOptions(const std::string& command, const std::vector<std::string>& arguments,
                           const OptionSpec& accepted) {
    ParsedOptions parsed;
    CLI::App app(describe(command), std::string(kProgram) + " " + command);
    app.allow_extras();
    // CLI11 keeps each value in a vector; the last one given wins, as before.
    std::map<std::string, std::vector<std::string>> given;
    for (const std::string& name : accepted.withValue) {
        app.add_option(name, given[name])
            ->type_name("VALUE")
            ->allow_extra_args(false)
            ->expected(1)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
    std::map<std::string, bool> set;
    for (const std::string& name : accepted.flags) app.add_flag(name, set[name]);
    // CLI11 takes the arguments in reverse order.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        parsed.help = app.help();
        return parsed;
    } catch (const CLI::ArgumentMismatch& e) {
        parsed.error = e.what();
        // "--kind" at the end: name the option that lacks its value.
        for (const std::string& name : accepted.withValue) {
            if (!arguments.empty() && (arguments.back() == name))
                parsed.error = "option " + name + " needs a value";
        }
        return parsed;
    } catch (const CLI::ParseError& e) {
        parsed.error = e.what();
        return parsed;
    }
    for (const auto& [name, values] : given) {
        if (!values.empty()) parsed.values[name] = values.back();
    }
    for (const auto& [name, on] : set) {
        if (on) parsed.flags.insert(name);
    }
    std::vector<std::string> extras = app.remaining();
    if (!extras.empty()) {
        const std::string& first = extras.front();
        parsed.error = first.rfind("-", 0) == 0 ? "unknown option '" + first + "'"
                                                : "unexpected argument '" + first + "'";
    }
    return parsed;
}

bool parseCommandLine(const std::string& command, const std::vector<std::string>& arguments,
                      const OptionSpec& accepted, ParsedOptions& parsed, int& exitCode) {
    parsed = parseOptions(command, arguments, accepted);
    if (parsed.help) {
        std::fwrite(parsed.help->data(), 1, parsed.help->size(), stdout);
        exitCode = std::fflush(stdout) == 0 ? kExitSuccess : kExitFailure;
        return false;
    }
    if (!parsed.error.empty()) {
        printError(command + ": " + parsed.error);
        exitCode = kExitUsage;
        return false;
    }
    return true;
}

}  // namespace tessary::widgethost
