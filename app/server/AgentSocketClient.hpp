#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/base/Result.hpp"

namespace tessary::app {

/// Performs one request on the agent socket as the bridge does: connect, one line out, one line
/// back (the reply without its line feed), taken only when it is one JSON object within
/// foundation/JsonBounds, read as the bridge reads it (foundation::readJsonObject): Failure
/// otherwise. Unavailable when nothing listens there.
Result<std::string> requestOverAgentSocket(const std::filesystem::path& socketPath, std::string_view tool,
                                           const nlohmann::json& args,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace tessary::app
