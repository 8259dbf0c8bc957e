#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <optional>
#include <string>

namespace tessary {

/// Parses the command line with `app`, the same way in every program: nullopt when the program
/// goes on; else its exit status: 0 once CLI11 has printed --help or --version, or what
/// `usage` returns for a command line CLI11 refused (given CLI11's message).
inline std::optional<int> parseCommandLine(CLI::App& app, int argc, const char* const* argv,
                                           const std::function<int(const std::string&)>& usage) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        return usage(error.what());
    }
    return std::nullopt;
}

}  // namespace tessary
