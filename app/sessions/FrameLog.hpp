#pragma once

// Frame times for a performance session come from a MangoHud CSV log the user attaches, since
// Linux has no screen-recording permission to measure them from. docs/fan-tools.md describes
// what is accepted.

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "app/sessions/SessionStore.hpp"
#include "platform/base/Result.hpp"

namespace tessary::app {

inline constexpr std::size_t kMaxFrameLogBytes = 256u * 1024 * 1024;
inline constexpr std::size_t kMaxFrameLogFrames = 20'000'000;
/// The header must come within this many lines (MangoHud writes two lines of system details first).
inline constexpr std::size_t kMaxFrameLogPreambleLines = 10;
/// A frame longer than this is not a frame time but a broken line.
inline constexpr double kMaxFrameTimeMs = 60'000;

/// The frames of a MangoHud CSV log, their end times counted from the log's start. A file that
/// is not such a log is refused with the line at fault ("line 7: ...").
Result<std::vector<Frame>> parseMangoHudLog(std::string_view text);

/// Reads `file` (at most kMaxFrameLogBytes) and parses it; errors name the file.
Result<std::vector<Frame>> readMangoHudLog(const std::filesystem::path& file);

}  // namespace tessary::app
