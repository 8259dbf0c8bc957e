#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessary::foundation {

/// How a started program is set up. Standard input, output and error are /dev/null: the
/// programs that start others (the agent bridge above all) speak a protocol on their own
/// standard streams, and a child writing there would corrupt it or keep the pipe open.
/// Descriptors above 2 are closed and every signal disposition is back at its default.
struct LaunchOptions {
    /// Start the program in a session of its own, so it outlives the starter and receives
    /// none of the starter's terminal signals.
    bool newSession = false;
};

/// Starts `program` with `arguments` (not including argv[0]) and the current environment.
/// Returns the process id, or nothing when it could not be started.
std::optional<pid_t> startProcess(const std::filesystem::path& program,
                                  const std::vector<std::string>& arguments,
                                  const LaunchOptions& options = {});

/// Waits for a started process to end. Returns its exit status (128 + signal number when a
/// signal ended it), or nothing when it cannot be waited for.
std::optional<int> waitForExit(pid_t pid);

/// startProcess then waitForExit: the stand-in for NSTask's launch and waitUntilExit.
std::optional<int> runProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                              const LaunchOptions& options = {});

}  // namespace tessary::foundation
