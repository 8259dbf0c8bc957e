#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::mcp {

/// Nesting deeper than this is refused: the writer recurses, and no message of this protocol
/// comes anywhere near it. The same bound as Foundation's JSON reader.
inline constexpr std::size_t kMaxJsonDepth = 512;

/// A text with more values than this (every number, text, boolean, null, array and object
/// counts, members' names do not) is refused while it is read, before its tree grows: the
/// tree of a line of small values costs far more memory than the line, and no message of this
/// protocol comes anywhere near this many values.
inline constexpr std::size_t kMaxJsonValues = 100'000;

/// One JSON object read from a line.
struct JsonObjectText {
    nlohmann::json object;
    /// The exact text of the top-level "id" member when it is a number that the reader turns
    /// into a floating-point value (a fraction, an exponent, or an integer beyond 64 bits),
    /// so a reply can repeat it unchanged. Empty otherwise: other ids survive a round trip
    /// through the JSON value as they are.
    std::optional<std::string> rawNumericId;
};

/// Reads `bytes` as one JSON text whose top level is an object. Nothing when the text is not
/// JSON (invalid UTF-8 and any NUL byte included), nests deeper than kMaxJsonDepth, holds more
/// than kMaxJsonValues values, has a number that does not fit a double, or is not an object at
/// the top. Never throws.
std::optional<JsonObjectText> readJsonObject(std::string_view bytes);

}  // namespace tessary::mcp
