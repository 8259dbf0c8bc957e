#include "platform/smc/SimulatorClient.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/smc/SimulatorProtocol.hpp"
#include "platform/smc/SimulatorSocket.hpp"

namespace tessary::smc {
namespace {

/// Idle connections kept for reuse; more are closed after their call.
constexpr std::size_t kMaxIdleConnections = 8;
constexpr const char* kOutOfProtocol = "the simulator answered out of protocol";

}  // namespace

SimulatorClient::SimulatorClient(std::string socketPath, std::chrono::milliseconds timeout)
    : path_(std::move(socketPath)), timeout_(timeout) {}

UniqueFd SimulatorClient::acquire(std::string& error) {
    {
        std::lock_guard<std::mutex> guard(poolMutex_);
        if (!idle_.empty()) {
            UniqueFd fd = std::move(idle_.back());
            idle_.pop_back();
            return fd;
        }
    }
    auto connected = sock::connectTo(path_, timeout_);
    if (!connected) error = connected.error;
    return std::move(connected.fd);
}

void SimulatorClient::release(UniqueFd fd) {
    std::lock_guard<std::mutex> guard(poolMutex_);
    if (idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(fd));
}

bool SimulatorClient::exchange(int fd, std::span<const std::uint8_t> request,
                               std::vector<std::uint8_t>& reply, std::string& error) {
    if (!sock::sendAll(fd, request)) {
        error = "cannot send to the simulator";
        return false;
    }
    // One receive usually brings a whole call reply; longer replies are read on after it.
    std::array<std::uint8_t, wire::kHeaderSize + wire::kCallReplyPayload> head;
    std::size_t got = 0;
    while (got < wire::kHeaderSize) {
        const ssize_t n = ::recv(fd, head.data() + got, head.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = "no reply from the simulator";
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    const std::size_t length = wire::load32(head.data());
    const std::size_t inHead = got - wire::kHeaderSize;
    if (length == 0 || length > wire::kMaxReplyPayload || inHead > length) {
        error = kOutOfProtocol;
        return false;
    }
    reply.resize(length);
    std::copy_n(head.data() + wire::kHeaderSize, inHead, reply.begin());
    if (!sock::receiveAll(fd, std::span<std::uint8_t>(reply.data() + inHead, length - inHead))) {
        error = "the simulator's reply was cut short";
        return false;
    }
    return true;
}

std::optional<ConnectionHandle> SimulatorClient::open() {
    std::string error;
    UniqueFd fd = acquire(error);
    if (!fd) return std::nullopt;
    std::vector<std::uint8_t> reply;
    if (!exchange(fd.get(), wire::openRequestFrame(), reply, error)) return std::nullopt;
    if (reply.size() != wire::kOpenReplyPayload ||
        reply[0] != static_cast<std::uint8_t>(wire::MessageType::OpenReply)) {
        return std::nullopt;
    }
    release(std::move(fd));
    const auto code = static_cast<ReturnCode>(wire::load32(reply.data() + 1));
    const ConnectionHandle handle = wire::load32(reply.data() + 5);
    if (code != kReturnSuccess || handle == 0) return std::nullopt;
    return handle;
}

ReturnCode SimulatorClient::call(ConnectionHandle connection, std::uint32_t selector, const Record& input,
                                 Record& output) {
    output.fill(0);
    std::string error;
    UniqueFd fd = acquire(error);
    if (!fd) return kReturnError;
    const auto request = wire::callRequestFrame(connection, selector, input);
    std::vector<std::uint8_t> reply;
    if (!exchange(fd.get(), request, reply, error)) return kReturnError;
    if (reply.size() != wire::kCallReplyPayload ||
        reply[0] != static_cast<std::uint8_t>(wire::MessageType::CallReply)) {
        return kReturnError;
    }
    release(std::move(fd));
    const auto code = static_cast<ReturnCode>(wire::load32(reply.data() + 1));
    if (code == kReturnSuccess) std::copy_n(reply.data() + 5, kRecordSize, output.begin());
    return code;
}

void SimulatorClient::close(ConnectionHandle connection) {
    std::string error;
    UniqueFd fd = acquire(error);
    if (!fd) return;
    std::vector<std::uint8_t> reply;
    if (exchange(fd.get(), wire::closeRequestFrame(connection), reply, error) &&
        reply.size() == wire::kCloseReplyPayload &&
        reply[0] == static_cast<std::uint8_t>(wire::MessageType::CloseReply)) {
        release(std::move(fd));
    }
}

SimulatorClient::ControlReply SimulatorClient::control(std::string_view requestJson) {
    ControlReply result;
    if (requestJson.size() + 1 > wire::kMaxRequestPayload) {
        result.error = "control request too long";
        return result;
    }
    UniqueFd fd = acquire(result.error);
    if (!fd) return result;
    std::vector<std::uint8_t> reply;
    if (!exchange(fd.get(), wire::controlRequestFrame(requestJson), reply, result.error)) return result;
    if (reply[0] == static_cast<std::uint8_t>(wire::MessageType::Error)) {
        result.error = "the simulator refused the request: " + std::string(reply.begin() + 1, reply.end());
        return result;
    }
    if (reply[0] != static_cast<std::uint8_t>(wire::MessageType::ControlReply)) {
        result.error = kOutOfProtocol;
        return result;
    }
    release(std::move(fd));
    result.json = std::string(reply.begin() + 1, reply.end());
    return result;
}

}  // namespace tessary::smc
