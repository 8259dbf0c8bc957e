#include "mcp/HostSocketClient.hpp"

#include <cstdint>
#include <exception>
#include <span>

#include "platform/foundation/JsonReader.hpp"
#include "platform/net/LineReader.hpp"
#include "platform/net/Socket.hpp"
#include "platform/net/UnixAddress.hpp"

namespace tessary::mcp {

using nlohmann::json;

namespace {

constexpr const char* kReplyOk = "ok";
constexpr const char* kReplyText = "text";
constexpr const char* kReplyJson = "json";
constexpr const char* kReplyError = "error";

ToolResult failure(std::string_view message) { return ToolResult{std::string(message), std::nullopt, true}; }

// Everything received up to and including the chunk that brought the first line feed (or
// the end, the time-out or the size bound), as the reply parser takes it. Each chunk is
// scanned for the line feed only in its new bytes.
std::string receiveReply(int fd) {
    net::LineReader reader(HostSocketConfig::kMaxReplyBytes, HostSocketConfig::kReadChunkBytes);
    net::LineReader::Line first = reader.next(fd);
    if (first.end != net::LineReader::End::LineFeed) return std::move(first.text);
    first.text.push_back('\n');
    first.text.append(reader.pending());
    return std::move(first.text);
}

}  // namespace

HostSocketClient::HostSocketClient(HostSocketConfig config, HostApplication& application, const Clock& clock,
                                   Sleeper& sleeper)
    : config_(std::move(config)), application_(application), clock_(clock), sleeper_(sleeper) {}

UniqueFd HostSocketClient::connectSocket() const {
    // Checked first: an empty path or one starting with NUL would otherwise name an
    // abstract socket, which any local user may bind.
    auto address = net::UnixAddress::make(config_.socketPath, HostSocketConfig::kMaxSocketPathBytes);
    if (!address) return {};
    // Close-on-exec: the application we may launch next must not inherit the connection.
    auto connected = net::connectTo(
        *address, net::Timeouts{config_.sendTimeout, config_.sendTimeout, config_.receiveTimeout});
    if (!connected) return {};
    return std::move(connected.value());
}

UniqueFd HostSocketClient::launchAppAndWait(std::chrono::microseconds timeout) const {
    application_.launch();
    const auto deadline = clock_.now() + timeout;
    while (clock_.now() < deadline) {
        if (auto socket = connectSocket()) return socket;
        sleeper_.sleepFor(config_.pollInterval);
    }
    return {};
}

std::optional<std::string> HostSocketClient::encodeRequest(const std::string& tool, const json& arguments) {
    // {"id":1,"tool":...,"args":...}, written without copying the arguments into a new value.
    try {
        std::string line = R"({"id":)" + std::to_string(HostSocketConfig::kRequestId) + R"(,"tool":)";
        line += json(tool).dump(-1, ' ', false, json::error_handler_t::strict);
        line += R"(,"args":)";
        line += arguments.dump(-1, ' ', false, json::error_handler_t::strict);
        line += '}';
        return line;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

ToolResult HostSocketClient::request(const std::string& tool, const json& arguments) const {
    UniqueFd socket = connectSocket();
    if (!socket) {
        // Running but not listening: the user has switched agents off; launching again would
        // not change that.
        if (application_.isRunning()) return failure(config_.notReachableMessage);
        socket = launchAppAndWait(config_.launchTimeout);
        if (!socket) return failure(config_.notReachableMessage);
    }
    // The socket closes when it goes out of scope, on every path from here.
    return exchange(socket, tool, arguments);
}

ToolResult HostSocketClient::exchange(const UniqueFd& socket, const std::string& tool,
                                      const json& arguments) const {
    auto line = encodeRequest(tool, arguments);
    if (!line) return failure(hostmessages::kCouldNotEncode);
    line->push_back('\n');
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(line->data()),
                                              line->size());
    if (!net::sendAll(socket.get(), bytes)) return failure(hostmessages::kLostConnection);
    return parseReply(receiveReply(socket.get()));
}

ToolResult HostSocketClient::parseReply(std::string_view received) {
    std::string_view first;
    while (!received.empty()) {
        const std::size_t end = received.find('\n');
        std::string_view piece = received.substr(0, end);
        if (!piece.empty()) {
            first = piece;
            break;
        }
        if (end == std::string_view::npos) break;
        received.remove_prefix(end + 1);
    }
    if (first.empty()) return failure(hostmessages::kNoAnswer);
    auto parsed = foundation::readJsonObject(first);
    if (!parsed) return failure(hostmessages::kNoAnswer);
    json& reply = parsed->object;

    auto ok = reply.find(kReplyOk);
    if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) {
        ToolResult result;
        auto text = reply.find(kReplyText);
        if (text != reply.end() && text->is_string()) result.text = std::move(text->get_ref<std::string&>());
        auto data = reply.find(kReplyJson);
        if (data != reply.end()) result.structured = std::move(*data);
        return result;
    }
    auto error = reply.find(kReplyError);
    if (error != reply.end() && error->is_string())
        return ToolResult{std::move(error->get_ref<std::string&>()), std::nullopt, true};
    return failure(hostmessages::kReportedError);
}

}  // namespace tessary::mcp
