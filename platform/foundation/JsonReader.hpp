#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/JsonBounds.hpp"

namespace tessary::foundation {

/// One JSON object read from a line.
struct JsonObjectText {
    nlohmann::json object;
    /// The exact text of the top-level "id" member when it is a number that the reader turns
    /// into a floating-point value (a fraction, an exponent, or an integer beyond 64 bits),
    /// so a reply can repeat it unchanged. Empty otherwise: other ids survive a round trip
    /// through the JSON value as they are.
    std::optional<std::string> rawNumericId;
};

/// Reads `bytes` as one JSON text whose top level is an object, within JsonBounds: the one reader
/// of JSON from outside on both ends of the agent socket and in the bridge. Nothing when the text is not
/// JSON (invalid UTF-8 and any NUL byte included), nests deeper than kMaxJsonDepth, holds more
/// than kMaxJsonValues values, has a number that does not fit a double, or is not an object at
/// the top. Never throws.
std::optional<JsonObjectText> readJsonObject(std::string_view bytes);

}  // namespace tessary::foundation
