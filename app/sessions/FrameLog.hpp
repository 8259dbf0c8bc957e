#pragma once

// Frame times for a performance session come from a MangoHud CSV log the user attaches, since
// Linux has no screen-recording permission to measure them from. docs/fan-tools.md describes
// what is accepted.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/sessions/SessionStore.hpp"
#include "platform/base/Result.hpp"

namespace tessary::app {

/// The most a log may hold: three hours at 1,000 FPS (86 MiB packed).
inline constexpr std::size_t kMaxFrameLogFrames = 10'800'000;
/// A bound on what is read at all; MangoHud's lines with every column are about 90 bytes.
inline constexpr std::uint64_t kMaxFrameLogBytes = 1024ull * 1024 * 1024;
inline constexpr std::size_t kMaxFrameLogLineBytes = 64 * 1024;
/// The header must come within this many lines (MangoHud writes two lines of system details first).
inline constexpr std::size_t kMaxFrameLogPreambleLines = 10;
/// A frame time outside these is not a frame time but a broken line.
inline constexpr double kMinFrameTimeMs = 0.01;
inline constexpr double kMaxFrameTimeMs = 60'000;
/// How long a log may run past the end of its session (a capture stopped a little late).
inline constexpr std::int64_t kFrameLogGraceSeconds = 60;

/// Parses a MangoHud CSV log fed in pieces of any size, keeping only the packed frames (end
/// times counted from the log's start). A log that is not such a log, or whose frames end more
/// than kFrameLogGraceSeconds after a session of `sessionSeconds`, is refused with the line at
/// fault ("line 7: ...").
class MangoHudParser {
public:
    explicit MangoHudParser(std::int64_t sessionSeconds);
    Status feed(std::string_view bytes);
    /// After the last piece: the frames, or why the log as a whole is refused.
    Result<PackedFrames> finish();

private:
    Status line(std::string_view text);
    Error refused(const std::string& why) const;

    static constexpr std::size_t kNoColumn = std::string_view::npos;
    std::int64_t sessionSeconds_;
    double maxEndMs_;
    std::string pending_;  // the line not yet ended
    std::uint64_t bytes_ = 0;
    std::size_t lineNumber_ = 0;
    std::size_t frameTimeAt_ = kNoColumn;
    std::size_t elapsedAt_ = kNoColumn;
    std::size_t columns_ = 0;
    double clockMs_ = 0;
    PackedFrames frames_;
};

Result<PackedFrames> parseMangoHudLog(std::string_view text, std::int64_t sessionSeconds);

/// Reads `file` ("-": standard input) a piece at a time and parses it; errors name the file.
/// Anything but a regular file (a FIFO, a device, a folder) is refused before a byte is read.
Result<PackedFrames> readMangoHudLog(const std::filesystem::path& file, std::int64_t sessionSeconds);

/// What a frame log may span for `session`, in seconds: its length (the logs start with it).
std::int64_t sessionSecondsForFrames(const SessionInfo& session);

}  // namespace tessary::app
