#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::mcp {

/// Prefix of the bridge's one line on standard error.
inline constexpr std::string_view kLogPrefix = "tessary-mcp: ";

/// A line longer than this is not kept: it is dropped up to its line feed and answered as
/// text that is not JSON, so an endless line cannot exhaust memory.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024 * 1024;

/// Answers one line; nothing when no reply is due.
using LineHandler = std::function<std::optional<std::string>(std::string_view line)>;

/// True when the line holds only tabs and Unicode space separators (general category Zs),
/// or nothing. Bytes that are not UTF-8 count as content.
bool isBlankLine(std::string_view line);

/// Writes every byte, going on after short writes and interruptions. False on failure.
bool writeAll(int fd, std::string_view bytes);

/// "tessary-mcp: " + message + line feed, in one write.
bool writeLog(int fd, std::string_view message);

/// Reads lines from `in` until its end and writes each reply to `out`, followed by a line
/// feed in a second write. A CR right before the LF is dropped; blank lines are skipped; the
/// last line needs no line feed. Stops early only when `out` cannot be written (nobody is
/// left to read the replies). `maxLineBytes` is lowered only by tests.
void runLoop(int in, int out, const LineHandler& handle, std::size_t maxLineBytes = kMaxLineBytes);

}  // namespace tessary::mcp
