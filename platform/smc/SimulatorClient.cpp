#include "platform/smc/SimulatorClient.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/net/Socket.hpp"
#include "platform/net/UnixAddress.hpp"
#include "platform/smc/SimulatorProtocol.hpp"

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
    auto address = net::UnixAddress::make(path_);
    if (!address) {
        error = address.error().message;
        return {};
    }
    const std::chrono::microseconds timeout(timeout_);
    auto connected = net::connectTo(*address, net::Timeouts{timeout, timeout, timeout});
    if (!connected) {
        error = connected.error().message;
        connectionLost();
        return {};
    }
    return std::move(connected.value());
}

void SimulatorClient::connectionLost() {
    {
        std::lock_guard<std::mutex> guard(sessionsMutex_);
        ++generation_;
    }
    std::vector<UniqueFd> dropped;
    {
        std::lock_guard<std::mutex> guard(poolMutex_);
        dropped.swap(idle_);
    }
}

void SimulatorClient::release(UniqueFd fd) {
    std::lock_guard<std::mutex> guard(poolMutex_);
    if (idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(fd));
}

bool SimulatorClient::exchange(int fd, std::span<const std::uint8_t> request,
                               std::vector<std::uint8_t>& reply, std::string& error) {
    if (!net::sendAll(fd, request)) {
        error = "cannot send to the simulator";
        connectionLost();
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
            connectionLost();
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
    if (!net::receiveExact(fd, std::span<std::uint8_t>(reply.data() + inHead, length - inHead))) {
        error = "the simulator's reply was cut short";
        connectionLost();
        return false;
    }
    return true;
}

std::optional<ConnectionHandle> SimulatorClient::open() {
    auto opened = openOnDaemon();
    if (!opened) return std::nullopt;
    std::lock_guard<std::mutex> guard(sessionsMutex_);
    // The daemon's own handle, unless one we gave out before a restart already has that
    // number: then a free one of ours stands for it.
    ConnectionHandle handle = *opened;
    while (sessions_.contains(handle) || handle == 0) ++handle;
    sessions_[handle] = Session{*opened, generation_};
    return handle;
}

std::optional<ConnectionHandle> SimulatorClient::daemonHandle(ConnectionHandle handle) {
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> guard(sessionsMutex_);
        auto found = sessions_.find(handle);
        // A handle this client did not open goes to the daemon as it is.
        if (found == sessions_.end()) return handle;
        if (found->second.generation == generation_) return found->second.daemon;
        generation = generation_;
    }
    // Opened again without the lock: no lock is held while waiting on the daemon.
    auto reopened = openOnDaemon();
    if (!reopened) return std::nullopt;
    std::lock_guard<std::mutex> guard(sessionsMutex_);
    auto found = sessions_.find(handle);
    if (found == sessions_.end()) return std::nullopt;  // closed meanwhile
    // Another thread may have reopened it first; its handle is as good as ours, and ours
    // stays open on the daemon unused (closing it could close a handle of someone else's
    // should the daemon have restarted again).
    if (found->second.generation != generation_) found->second = Session{*reopened, generation};
    return found->second.daemon;
}

std::optional<ConnectionHandle> SimulatorClient::openOnDaemon() {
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
    const auto target = daemonHandle(connection);
    if (!target) return kReturnError;
    std::string error;
    UniqueFd fd = acquire(error);
    if (!fd) return kReturnError;
    const auto request = wire::callRequestFrame(*target, selector, input);
    std::vector<std::uint8_t> reply;
    if (!exchange(fd.get(), request, reply, error)) return kReturnError;
    if (reply.size() != wire::kCallReplyPayload ||
        reply[0] != static_cast<std::uint8_t>(wire::MessageType::CallReply)) {
        return kReturnError;
    }
    release(std::move(fd));
    const auto code = static_cast<ReturnCode>(wire::load32(reply.data() + 1));
    if (code == kReturnSuccess) std::copy_n(reply.data() + 5, kRecordSize, output.begin());
    if (code == kReturnNotOpen) {
        // A handle we opened that the daemon no longer knows: it restarted while no
        // connection of ours was there to notice.
        std::lock_guard<std::mutex> guard(sessionsMutex_);
        if (sessions_.contains(connection)) ++generation_;
    }
    return code;
}

void SimulatorClient::close(ConnectionHandle connection) {
    ConnectionHandle target = connection;
    {
        std::lock_guard<std::mutex> guard(sessionsMutex_);
        auto found = sessions_.find(connection);
        if (found != sessions_.end()) {
            const bool current = found->second.generation == generation_;
            target = found->second.daemon;
            sessions_.erase(found);
            // Opened on a daemon since lost: there is nothing to close on the one there now.
            if (!current) return;
        }
    }
    std::string error;
    UniqueFd fd = acquire(error);
    if (!fd) return;
    std::vector<std::uint8_t> reply;
    if (exchange(fd.get(), wire::closeRequestFrame(target), reply, error) &&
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
