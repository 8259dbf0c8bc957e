#pragma once

// The commands for people (`tessary status`, `call`, `defaults`, `session`), each given the plain
// values the command line was parsed into, so none of them sees CLI11.

#include <cstdint>
#include <optional>
#include <string>

namespace tessary::app {

/// Exit statuses of every command: done, the work failed, the command line was wrong.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct CallCommand {
    std::optional<std::string> tool;  ///< none: list the tools
    std::string argsText;             ///< a JSON object, or empty for {}
    bool json = false;
};

struct DefaultsCommand {
    bool write = false;
    std::optional<std::string> key;  ///< none with read: list every setting
    std::optional<std::string> value;
};

struct SessionCommand {
    std::string action;  // start | stop | list | attach-frames
    std::string name, app, notes;
    std::int64_t id = 0;
    std::string file;
    int limit = 20;
};

/// The agent tools, one a line with what each is and the arguments it takes, after a heading.
std::string toolListing();

int runStatus(bool json);
int runCall(const CallCommand& command);
int runDefaults(const DefaultsCommand& command);
int runSession(const SessionCommand& command);

/// The bundle identifier the program runs under (its bundle's, else the application's).
std::string ownBundleIdentifier();

}  // namespace tessary::app
