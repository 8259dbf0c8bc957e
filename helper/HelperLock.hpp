#pragma once

#include <filesystem>
#include <string>

#include "platform/base/Result.hpp"
#include "platform/base/UniqueFd.hpp"

namespace tessary {

/// Who drives the fans, kept apart by two locks in the helper's state folder, each held for the
/// life of the process that took it and let go by the kernel however that process ends:
///
/// - `serving.lock`: the serving helper, and `--calibrate` for the whole of its run, so that
///   neither starts beside the other (a second helper would hand back the fans of the first
///   before finding its socket taken; a calibration would fight a curve for the same channels);
/// - `calibration.lock`: `--calibrate` only, so that `--hand-back` (the service's
///   ExecStopPost=, which runs after a helper that found a calibration running gave up) leaves
///   the channel being measured alone.
///
/// Each lock is taken without waiting: the answer is never a guess from a pid file.
class HelperLock {
public:
    static constexpr const char* kServingFile = "serving.lock";
    static constexpr const char* kCalibrationFile = "calibration.lock";

    /// Takes `folder`/`file` (created 0600, never through a symbolic link). Unavailable when
    /// another process holds it; the message names that process when it said who it is.
    static Result<HelperLock> take(const std::filesystem::path& folder, const char* file);

    /// Whether another process holds `folder`/`file` now. A missing file is not held.
    static Result<bool> held(const std::filesystem::path& folder, const char* file);

private:
    explicit HelperLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

/// The words a process that found a lock taken prints: "the fan-control helper is serving
/// (pid 4242)", "a fan calibration is running (pid 4242)".
std::string heldLockText(const char* file, const std::string& holder);

}  // namespace tessary
