#pragma once

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "mcp/MCPServer.hpp"
#include "platform/base/Time.hpp"
#include "platform/base/UniqueFd.hpp"

namespace tessary::mcp {

/// The user-facing texts of a failed tool call.
namespace hostmessages {
inline constexpr std::string_view kNotReachable =
    "Tessary isn't accepting AI agent connections. Open Tessary \u203a Settings \u203a AI Agents and turn on "
    "\"Allow AI agents\", then try again.";
inline constexpr std::string_view kCouldNotEncode = "Couldn't encode the request.";
inline constexpr std::string_view kLostConnection = "Lost connection to Tessary.";
inline constexpr std::string_view kNoAnswer = "Tessary didn't answer in time. Try again.";
inline constexpr std::string_view kReportedError = "Tessary reported an error.";
}  // namespace hostmessages

/// The desktop application as the socket client sees it: is it running, and start it.
class HostApplication {
public:
    virtual ~HostApplication() = default;
    /// Whether at least one instance of the application runs.
    virtual bool isRunning() = 0;
    /// Starts the application in the background and returns once the launcher has finished.
    /// A launcher that cannot be started is ignored.
    virtual void launch() = 0;
};

struct HostSocketConfig {
    /// Longest socket path tried, in bytes: the path field of the original platform's
    /// address holds 104 bytes with the terminating zero.
    static constexpr std::size_t kMaxSocketPathBytes = 103;
    static constexpr std::size_t kReadChunkBytes = 16384;
    /// A reply that grows this large without a line feed is cut off there: no answer of the
    /// application comes near it, and memory must not grow without end.
    static constexpr std::size_t kMaxReplyBytes = 64 * 1024 * 1024;
    static constexpr int kRequestId = 1;

    std::string socketPath;
    std::string notReachableMessage{hostmessages::kNotReachable};
    /// Per read call (SO_RCVTIMEO). Shorter only in tests.
    std::chrono::microseconds receiveTimeout = std::chrono::seconds(60);
    /// Per write call (SO_SNDTIMEO), and for room in a full backlog when connecting: a host
    /// that stops reading cannot hold the call for ever. Shorter only in tests.
    std::chrono::microseconds sendTimeout = std::chrono::seconds(60);
    /// How long to wait for the socket after launching the application.
    std::chrono::microseconds launchTimeout = std::chrono::seconds(15);
    std::chrono::microseconds pollInterval = std::chrono::milliseconds(250);
};

/// Carries one tool call to the desktop application over its Unix-domain socket: one
/// connection, one request line, one reply line.
class HostSocketClient {
public:
    HostSocketClient(HostSocketConfig config, HostApplication& application, const Clock& clock,
                     Sleeper& sleeper);

    /// A connected stream socket to the configured path, or an invalid descriptor. A path of
    /// more than 103 bytes is never tried, nor an empty one or one holding a NUL byte (which
    /// would name an abstract socket any local user could bind): they are not connectable.
    UniqueFd connectSocket() const;

    /// Launches the application, then tries to connect every poll interval until `timeout`
    /// after the launcher finished. An invalid descriptor when the time is up.
    UniqueFd launchAppAndWait(std::chrono::microseconds timeout) const;

    /// One tool call. Every failure is a result with isError true and a message for the user.
    ToolResult request(const std::string& tool, const nlohmann::json& arguments) const;

    /// Turns the bytes received from the application into the result: the first non-empty
    /// line, read as a JSON object. Never throws.
    static ToolResult parseReply(std::string_view received);

    /// The request line without its line feed.
    static std::optional<std::string> encodeRequest(const std::string& tool, const nlohmann::json& arguments);

    const HostSocketConfig& config() const { return config_; }

private:
    ToolResult exchange(const UniqueFd& socket, const std::string& tool,
                        const nlohmann::json& arguments) const;

    HostSocketConfig config_;
    HostApplication& application_;
    const Clock& clock_;
    Sleeper& sleeper_;
};

}  // namespace tessary::mcp
