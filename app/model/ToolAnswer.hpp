#pragma once

// What one agent tool gives back, as a Result<ToolAnswer>: a short text written for the model and
// a JSON object, or an error whose message is shown to the user as it is.

#include <nlohmann/json.hpp>
#include <string>

#include "platform/base/Result.hpp"

namespace tessary::app {

struct ToolAnswer {
    std::string text;
    nlohmann::json json = nlohmann::json::object();
};

/// A tool's error: its `message` is the reply's "error" text; its kind says why
/// (InvalidArgument for a bad argument, Unavailable when something the tool needs is not there).
inline Error toolError(ErrorKind kind, std::string message) { return Error{kind, std::move(message), 0}; }

/// A tool's refusal of its arguments: `message` names the argument and what it takes.
inline Error argumentError(std::string message) {
    return toolError(ErrorKind::InvalidArgument, std::move(message));
}

}  // namespace tessary::app
