#pragma once

#include <filesystem>

#include "platform/base/Result.hpp"
#include "platform/base/UniqueFd.hpp"

namespace tessary::app {

/// One service per user: an exclusive lock on a file, held while the object lives and let go
/// by the kernel when the process ends however it ends.
class InstanceLock {
public:
    /// Takes the lock (creating the file and its folder, 0700). Unavailable with a message for
    /// a person when another process holds it.
    static Result<InstanceLock> acquire(const std::filesystem::path& file);

    /// Whether a running service holds the lock at `file`, without creating anything: false
    /// when the file is missing or free, true when it is held. Any other outcome (a symbolic
    /// link in its place, a file that cannot be opened or locked) is an error, never taken
    /// for a running service.
    static Result<bool> isHeld(const std::filesystem::path& file);

    static constexpr const char kAlreadyRunning[] = "Tessary is already running for this user";

private:
    explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace tessary::app
