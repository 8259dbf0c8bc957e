#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Services/SMCHelperProtocol.hpp"
#include "platform/xpc/MessageHandler.hpp"
#include "platform/xpc/ServiceClient.hpp"

/// How the six operations of SMCHelperProtocol travel over the helper's socket. Each frame
/// body (see platform/xpc/FramedSocket) is one request or one reply; docs/helper-service.md
/// describes the bytes.
namespace tessary::helperwire {

/// Where the helper listens when it binds its socket itself, and the variable that overrides
/// it for the helper and its clients alike.
inline constexpr const char* kDefaultSocketPath = "/run/tessary/com.orvane.Tessary.SMCHelper.sock";
inline constexpr const char* kSocketPathVariable = "TESSARY_HELPER_SOCKET";

/// First byte of every request.
enum class Operation : std::uint8_t {
    SetFanSpeed = 1,
    ResetFan = 2,
    ResetAllFans = 3,
    ApplyCurve = 4,
    StopCurve = 5,
    GetVersion = 6,
};

struct Request {
    Operation operation = Operation::GetVersion;
    std::int64_t fanId = 0;
    std::int64_t rpm = 0;
    std::int64_t minRPM = 0;
    std::int64_t maxRPM = 0;
    /// The curve JSON exactly as the client holds it; the helper decodes it, not the wire.
    std::vector<std::uint8_t> curveJSON;

    static Request setFanSpeed(std::int64_t fanId, std::int64_t rpm, std::int64_t minRPM,
                               std::int64_t maxRPM) {
        return {Operation::SetFanSpeed, fanId, rpm, minRPM, maxRPM, {}};
    }
    static Request resetFan(std::int64_t fanId) { return {Operation::ResetFan, fanId, 0, 0, 0, {}}; }
    static Request resetAllFans() { return {Operation::ResetAllFans, 0, 0, 0, 0, {}}; }
    static Request applyCurve(std::vector<std::uint8_t> curveJSON) {
        return {Operation::ApplyCurve, 0, 0, 0, 0, std::move(curveJSON)};
    }
    static Request stopCurve() { return {Operation::StopCurve, 0, 0, 0, 0, {}}; }
    static Request getVersion() { return {Operation::GetVersion, 0, 0, 0, 0, {}}; }
};

/// Why a request got an error reply instead of an operation's reply.
enum class RequestError : std::uint8_t {
    Malformed = 1,         ///< empty, or the wrong length for its operation
    UnknownOperation = 2,  ///< first byte names no operation
    NoReply = 3,           ///< the handler failed to answer (never expected)
};
/// "Malformed request", "Unknown operation", "The helper did not answer".
const char* requestErrorText(RequestError error);

/// Reply of the five fan operations: (success, message or none).
struct StatusReply {
    bool success = false;
    std::optional<std::string> message;
    bool operator==(const StatusReply&) const = default;
};
struct VersionReply {
    std::string version;
    bool operator==(const VersionReply&) const = default;
};
struct ErrorReply {
    RequestError error = RequestError::Malformed;
    std::string message;
    bool operator==(const ErrorReply&) const = default;
};
using Reply = std::variant<StatusReply, VersionReply, ErrorReply>;

std::vector<std::uint8_t> encodeRequest(const Request& request);
std::variant<Request, RequestError> decodeRequest(std::span<const std::uint8_t> body);

std::vector<std::uint8_t> encodeReply(const Reply& reply);
/// Nothing when the body is not a well-formed reply.
std::optional<Reply> decodeReply(std::span<const std::uint8_t> body);

/// The helper's exported object: decodes each request, calls the shared handler, and encodes
/// the one reply. Stateless apart from the handler, so every connection may share one.
class SMCHelperWireExporter final : public xpc::MessageHandler {
public:
    explicit SMCHelperWireExporter(std::shared_ptr<SMCHelperProtocol> handler);
    std::vector<std::uint8_t> handleMessage(std::span<const std::uint8_t> request) noexcept override;
    /// Runs one decoded request against the handler; always exactly one reply.
    Reply dispatch(const Request& request) noexcept;

private:
    std::shared_ptr<SMCHelperProtocol> handler_;
};

/// The client's end: one connection to the helper, requests answered in order. Errors are
/// xpc::ServiceClient's, and Failure for a reply that is not one of the helper's.
class SMCHelperClient {
public:
    static Result<SMCHelperClient> connect(
        const std::string& socketPath, const net::Timeouts& timeouts = xpc::ServiceClient::kDefaultTimeouts);
    Result<Reply> call(const Request& request);

private:
    explicit SMCHelperClient(xpc::ServiceClient client) : client_(std::move(client)) {}
    xpc::ServiceClient client_;
};

}  // namespace tessary::helperwire
