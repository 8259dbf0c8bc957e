#include "tools/tessary-widget-host/HostOptions.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tools/tessary-widget-host/HostCommand.hpp"

namespace tessary::widgethost {

namespace {

constexpr const char kProgram[] = "tessary-widget-host";

// What each option takes and does; every command that accepts one describes it the same way.
struct OptionHelp {
    const char* command;  ///< the command this description is for; nullptr for every command
    const char* name;
    const char* value;  ///< nullptr for a flag
    const char* description;
};
constexpr OptionHelp kOptionHelp[] = {
    {nullptr, "--kind", "KIND|all", "The widget kind (the list command names them), or all (the default)"},
    {nullptr, "--family", "FAMILY|all", "systemSmall, systemMedium or systemLarge, or all (the default)"},
    {nullptr, "--snapshot", "FILE", "Draw from this widget snapshot instead of the application's"},
    {nullptr, "--preview", nullptr, "Draw the preview the widget gallery shows, not the snapshot's data"},
    {nullptr, "--appearance", "light|dark|both", "Light, dark or both (the default)"},
    {nullptr, "--scale", "1|2", "Pixels per point of the PNG pictures (default 2)"},
    {nullptr, "--margin", "POINTS", "Space around each widget, 0 to 100 points"},
    {nullptr, "--now", "ISO8601", "The time the widgets are drawn for, such as 2026-01-31T23:58:00Z"},
    {nullptr, "--out", "DIR",
     "Folder for the pictures and index.html (default $XDG_DATA_HOME/Tessary/widgets; created 0700 when "
     "missing)"},
    {nullptr, "--extension", "LIB", "The widget extension library (default: the bundle's PlugIns folder)"},
    {nullptr, "--json", nullptr, "Print JSON"},
    {nullptr, "--verbose", nullptr, "Show the widget extension's informational log lines too"},
    {"desktop", "--appearance", "light|dark|auto",
     "Light, dark, or auto (the default): the desktop's colour scheme"},
    {"desktop", "--scale", "1|2", "Pixels per point (default: the display's scale factor)"},
    {"desktop", "--snapshot", "FILE", "Follow this widget snapshot instead of the application's"},
    {nullptr, "--layout", "FILE",
     "The widgets and their places (default $XDG_CONFIG_HOME/Tessary/desktop-widgets.json)"},
    {nullptr, "--autostart", "on|off", "Start the desktop widgets with the session, or no longer, and exit"},
};

// The command's own description of the option, else the common one.
const OptionHelp* helpFor(const std::string& command, const std::string& name) {
    const OptionHelp* common = nullptr;
    for (const OptionHelp& help : kOptionHelp) {
        if (name != help.name) continue;
        if (help.command == nullptr)
            common = &help;
        else if (command == help.command)
            return &help;
    }
    return common;
}

// The registered command's summary, for its help text.
std::string describe(const std::string& command) {
    for (const HostCommand& c : registeredCommands()) {
        if (command == c.name) return c.summary;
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
    app.get_formatter()->label("Usage", "usage");
    app.allow_extras();
    // CLI11 keeps each value in a vector; the last one given wins, as before.
    std::map<std::string, std::vector<std::string>> given;
    for (const std::string& name : accepted.withValue) {
        const OptionHelp* help = helpFor(command, name);
        app.add_option(name, given[name], help ? help->description : "")
            ->type_name(help && help->value ? help->value : "VALUE")
            ->allow_extra_args(false)
            ->expected(1)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
    std::map<std::string, bool> set;
    for (const std::string& name : accepted.flags) {
        const OptionHelp* help = helpFor(command, name);
        app.add_flag(name, set[name], help ? help->description : "");
    }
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
    // The pictures are the output of a command that takes --verbose; the extension's info lines
    // about what it reads are for finding a fault. Set before the extension is loaded, which
    // picks its log level up then; a level the user set stays.
    if (accepted.flags.count("--verbose") != 0 && !parsed.has("--verbose"))
        ::setenv("TESSARY_LOG_LEVEL", "error", 0);
    return true;
}

}  // namespace tessary::widgethost
