#pragma once

#include <filesystem>

namespace tessary::widgethost {

/// Removes the host's private folders when it is stopped by SIGTERM or SIGINT, then ends the
/// process by that same signal, so whoever stopped it sees why it ended.
///
/// install() must run first in main, before any other thread exists: it blocks the two
/// signals for the whole process and leaves them to one waiting thread.
class TerminationCleanup {
public:
    static void install();
    /// The folder is removed, with what it holds, if a stop signal arrives while it is listed.
    static void add(const std::filesystem::path& folder);
    static void remove(const std::filesystem::path& folder);
};

}  // namespace tessary::widgethost
