/*
 * Carries the fan helper's operations as byte messages, for both ends of the connection. On the
 * client side call() encodes a request, sends it and decodes the answer; on the helper side
 * handleMessage() decodes the request, dispatch() runs it on the handler and the result is encoded
 * again. A request starts with an operation byte and a reply with a kind byte. Texts and curve
 * data carry no length of their own and run to the end of the message, so they must come last.
 * Encoder and decoder of each pair have to change together.
 */
#include "Services/SMCHelperWire.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace tessary::helperwire {

namespace {

// First byte of every reply.
enum class ReplyKind : std::uint8_t { Status = 1, Version = 2, Error = 3 };

constexpr std::size_t kIntegerSize = 8;
constexpr const char* kMalformedText = "Malformed request";
constexpr const char* kUnknownOperationText = "Unknown operation";
constexpr const char* kNoReplyText = "The helper did not answer";

// Writes the highest byte first, whatever the host's order: 1200 becomes 00 00 00 00 00 00 04 B0.
// Going through the unsigned type keeps negative numbers intact, so -1 is eight FF bytes.
void putInt64(std::vector<std::uint8_t>& out, std::int64_t value) {
    auto bits = static_cast<std::uint64_t>(value);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

// Reads 8 bytes without checking, so the span must hold at least that many; decodeRequest()
// ensures it by comparing lengths first.
std::int64_t getInt64(std::span<const std::uint8_t> in) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < kIntegerSize; ++i) bits = (bits << 8) | in[i];
    return static_cast<std::int64_t>(bits);
}

void putText(std::vector<std::uint8_t>& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
}

std::string getText(std::span<const std::uint8_t> in) { return std::string(in.begin(), in.end()); }

// Total body length each fixed-size operation must have.
std::optional<std::size_t> fixedLength(Operation operation) {
    switch (operation) {
        case Operation::SetFanSpeed:
            // The operation byte and four integers make 33 bytes.
            return 1 + 4 * kIntegerSize;
        case Operation::ResetFan:
            return 1 + kIntegerSize;
        case Operation::ResetAllFans:
        case Operation::StopCurve:
        case Operation::GetVersion:
            return 1;
        case Operation::ApplyCurve:
            // Curve data may have any length, even none: a body of just the operation byte decodes
            // to an empty curve.
            return std::nullopt;
    }
    return std::nullopt;
}

// A range test, which relies on the operation codes being contiguous from SetFanSpeed to
// GetVersion. A new operation placed after GetVersion is rejected until the upper bound here
// moves.
bool knownOperation(std::uint8_t code) {
    return code >= static_cast<std::uint8_t>(Operation::SetFanSpeed) &&
           code <= static_cast<std::uint8_t>(Operation::GetVersion);
}

}  // namespace

const char* requestErrorText(RequestError error) {
    switch (error) {
        case RequestError::Malformed:
            return kMalformedText;
        case RequestError::UnknownOperation:
            return kUnknownOperationText;
        case RequestError::NoReply:
            return kNoReplyText;
    }
    // Reached only by a value outside the enum; it still yields a usable text instead of a null
    // pointer.
    return kMalformedText;
}

std::vector<std::uint8_t> encodeRequest(const Request& request) {
    std::vector<std::uint8_t> out;
    out.push_back(static_cast<std::uint8_t>(request.operation));
    switch (request.operation) {
        case Operation::SetFanSpeed:
            putInt64(out, request.fanId);
            putInt64(out, request.rpm);
            putInt64(out, request.minRPM);
            putInt64(out, request.maxRPM);
            break;
        case Operation::ResetFan:
            putInt64(out, request.fanId);
            break;
        case Operation::ApplyCurve:
            // resize + copy rather than insert: g++ 12 misreads the insert as out of bounds.
            out.resize(1 + request.curveJSON.size());
            // resize() kept the operation byte at index 0, so the curve is copied in from index 1.
            std::copy(request.curveJSON.begin(), request.curveJSON.end(), out.begin() + 1);
            break;
        case Operation::ResetAllFans:
        case Operation::StopCurve:
        case Operation::GetVersion:
            break;
    }
    return out;
}

std::variant<Request, RequestError> decodeRequest(std::span<const std::uint8_t> body) {
    // The order of these checks matters: body[0] may be read only once the body is known not to be
    // empty, and the byte becomes an Operation only once its range is confirmed.
    if (body.empty()) return RequestError::Malformed;
    if (!knownOperation(body[0])) return RequestError::UnknownOperation;
    Request request;
    request.operation = static_cast<Operation>(body[0]);
    // The length must match exactly, so surplus bytes are refused as well as missing ones: a
    // set-fan-speed body of 32 or 34 bytes is malformed, 33 is right. This is what lets the reads
    // below go without bounds checks.
    if (auto length = fixedLength(request.operation); length && body.size() != *length)
        return RequestError::Malformed;
    auto args = body.subspan(1);
    switch (request.operation) {
        case Operation::SetFanSpeed:
            // The four integers sit at argument offsets 0, 8, 16 and 24, in the order
            // encodeRequest() wrote them. Decoding looks at lengths only; the numbers reach the
            // handler as they were sent.
            request.fanId = getInt64(args.subspan(0, kIntegerSize));
            request.rpm = getInt64(args.subspan(kIntegerSize, kIntegerSize));
            request.minRPM = getInt64(args.subspan(2 * kIntegerSize, kIntegerSize));
            request.maxRPM = getInt64(args.subspan(3 * kIntegerSize, kIntegerSize));
            break;
        case Operation::ResetFan:
            request.fanId = getInt64(args);
            break;
        case Operation::ApplyCurve:
            request.curveJSON.assign(args.begin(), args.end());
            break;
        case Operation::ResetAllFans:
        case Operation::StopCurve:
        case Operation::GetVersion:
            break;
    }
    return request;
}

std::vector<std::uint8_t> encodeReply(const Reply& reply) {
    std::vector<std::uint8_t> out;
    if (const auto* status = std::get_if<StatusReply>(&reply)) {
        out.push_back(static_cast<std::uint8_t>(ReplyKind::Status));
        out.push_back(status->success ? 1 : 0);
        // The flag keeps "no message" apart from "empty message". Success without a message is 01
        // 01 00; failure with an empty message is 01 00 01.
        out.push_back(status->message ? 1 : 0);
        if (status->message) putText(out, *status->message);
    } else if (const auto* version = std::get_if<VersionReply>(&reply)) {
        out.push_back(static_cast<std::uint8_t>(ReplyKind::Version));
        putText(out, version->version);
    } else {
        const auto& error = std::get<ErrorReply>(reply);
        out.push_back(static_cast<std::uint8_t>(ReplyKind::Error));
        out.push_back(static_cast<std::uint8_t>(error.error));
        putText(out, error.message);
    }
    return out;
}

std::optional<Reply> decodeReply(std::span<const std::uint8_t> body) {
    if (body.empty()) return std::nullopt;
    switch (static_cast<ReplyKind>(body[0])) {
        case ReplyKind::Status: {
            // Both flags must be exactly 0 or 1, and the three-byte header must be complete before
            // either is read. Without a message, bytes after the header make the reply malformed.
            if (body.size() < 3 || body[1] > 1 || body[2] > 1) return std::nullopt;
            StatusReply status{body[1] == 1, std::nullopt};
            if (body[2] == 1)
                status.message = getText(body.subspan(3));
            else if (body.size() != 3)
                return std::nullopt;
            return status;
        }
        case ReplyKind::Version:
            // An empty version text is accepted. VersionReply here is the message struct, not the
            // callback type of the same name in the enclosing namespace.
            return VersionReply{getText(body.subspan(1))};
        case ReplyKind::Error: {
            if (body.size() < 2) return std::nullopt;
            return ErrorReply{static_cast<RequestError>(body[1]), getText(body.subspan(2))};
        }
    }
    // A kind byte that matches none of the cases ends here and counts as malformed.
    return std::nullopt;
}

// Shares ownership, so the handler lives at least as long as the exporter. It must not be null,
// because dispatch() uses it unchecked.
SMCHelperWireExporter::SMCHelperWireExporter(std::shared_ptr<SMCHelperProtocol> handler)
    : handler_(std::move(handler)) {}

Reply SMCHelperWireExporter::dispatch(const Request& request) noexcept {
    // The protocol promises one reply per call; should a handler ever break that, the first
    // answer counts and a missing one still becomes a reply, so the client never waits for ever.
    std::optional<Reply> answer;
    // Holds a reference to the local answer, so it may be called only while dispatch() is running.
    // A handler that kept it and replied after returning would write to a dead variable.
    auto status = [&answer](bool success, std::optional<std::string> message) {
        if (!answer) answer = StatusReply{success, std::move(message)};
    };
    try {
        switch (request.operation) {
            case Operation::SetFanSpeed:
                handler_->setFanSpeed(request.fanId, request.rpm, request.minRPM, request.maxRPM, status);
                break;
            case Operation::ResetFan:
                handler_->resetFan(request.fanId, status);
                break;
            case Operation::ResetAllFans:
                handler_->resetAllFans(status);
                break;
            case Operation::ApplyCurve:
                // The request is const, so the handler receives its own copy of the curve bytes.
                handler_->applyCurve(request.curveJSON, status);
                break;
            case Operation::StopCurve:
                handler_->stopCurve(status);
                break;
            case Operation::GetVersion:
                handler_->getVersion([&answer](std::string version) {
                    if (!answer) answer = VersionReply{std::move(version)};
                });
                break;
        }
    } catch (const std::exception&) {
        // Out of memory or a broken handler: the connection stays usable and answers in step.
    }
    // Reached when the handler returned without replying or threw before it did. If it replied and
    // then threw, the recorded answer is still sent.
    if (!answer) return ErrorReply{RequestError::NoReply, kNoReplyText};
    return std::move(*answer);
}

std::vector<std::uint8_t> SMCHelperWireExporter::handleMessage(std::span<const std::uint8_t> body) noexcept {
    try {
        auto decoded = decodeRequest(body);
        // A request that cannot be decoded is answered with an error and never reaches the
        // handler.
        if (const auto* error = std::get_if<RequestError>(&decoded)) {
            return encodeReply(ErrorReply{*error, requestErrorText(*error)});
        }
        return encodeReply(dispatch(std::get<Request>(decoded)));
    } catch (const std::exception&) {
        // decodeReply() refuses an empty body, so the client sees this as a malformed reply rather
        // than as a result.
        return {};  // allocation failed; an empty body still keeps the connection in step
    }
}

Result<SMCHelperClient> SMCHelperClient::connect(const std::string& socketPath,
                                                 const net::Timeouts& timeouts) {
    auto connected = xpc::ServiceClient::connect(socketPath, timeouts);
    // The transport's own error is passed on unchanged, so the caller can see why connecting
    // failed.
    if (!connected) return std::move(connected).error();
    return SMCHelperClient(std::move(connected).value());
}

// A successful Result means only that a well-formed reply arrived. It may still hold an
// ErrorReply, or a StatusReply with success false, so callers must look at the variant as well.
// Transport failures and undecodable replies come back as an Error instead.
Result<Reply> SMCHelperClient::call(const Request& request) {
    auto body = client_.call(encodeRequest(request));
    if (!body) return std::move(body).error();
    auto reply = decodeReply(*body);
    if (!reply) return Error{ErrorKind::Failure, "the helper sent a malformed reply", 0};
    return std::move(*reply);
}

}  // namespace tessary::helperwire
