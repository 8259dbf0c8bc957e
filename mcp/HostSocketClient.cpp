#include "mcp/HostSocketClient.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "mcp/JsonReader.hpp"

namespace tessary::mcp {

using nlohmann::json;

namespace {

constexpr const char* kReplyOk = "ok";
constexpr const char* kReplyText = "text";
constexpr const char* kReplyJson = "json";
constexpr const char* kReplyError = "error";

ToolResult failure(std::string_view message) { return ToolResult{std::string(message), std::nullopt, true}; }

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a peer that went away is an error to report, not a signal that ends us.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::string receiveLine(int fd) {
    std::string received;
    char chunk[HostSocketConfig::kReadChunkBytes];
    while (received.find('\n') == std::string::npos && received.size() < HostSocketConfig::kMaxReplyBytes) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        // End of stream, an error, or the receive time-out (EAGAIN): what arrived is all there is.
        if (got <= 0) break;
        received.append(chunk, static_cast<std::size_t>(got));
    }
    return received;
}

}  // namespace

HostSocketClient::HostSocketClient(HostSocketConfig config, HostApplication& application, const Clock& clock,
                                   Sleeper& sleeper)
    : config_(std::move(config)), application_(application), clock_(clock), sleeper_(sleeper) {}

UniqueFd HostSocketClient::connectSocket() const {
    const std::string& path = config_.socketPath;
    sockaddr_un address{};
    static_assert(sizeof(address.sun_path) > HostSocketConfig::kMaxSocketPathBytes);
    if (path.size() > HostSocketConfig::kMaxSocketPathBytes) return {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());

    // Close-on-exec: the application we may launch next must not inherit the connection.
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return {};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(config_.receiveTimeout);
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(seconds.count());
    timeout.tv_usec = static_cast<suseconds_t>((config_.receiveTimeout - seconds).count());
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // The whole structure, as the original platform passes it: the zero fill ends the path.
    int result = 0;
    do {
        result = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return {};
    return socket;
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
    if (!sendAll(socket.get(), *line)) return failure(hostmessages::kLostConnection);
    return parseReply(receiveLine(socket.get()));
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
    auto parsed = readJsonObject(first);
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
