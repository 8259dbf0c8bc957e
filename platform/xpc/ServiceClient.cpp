#include "platform/xpc/ServiceClient.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace tessary::xpc {

namespace {
constexpr const char* kClosedMessage =
    "the service closed the connection without replying (this program may not be an authorised client)";
}  // namespace

std::variant<ServiceClient, CallError> ServiceClient::connect(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        return CallError{CallError::Kind::ConnectFailed, "socket path is empty or too long: " + path};
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return CallError{CallError::Kind::ConnectFailed,
                         std::string("cannot create socket: ") + std::strerror(errno)};
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        return CallError{CallError::Kind::ConnectFailed,
                         "cannot connect to " + path + ": " + std::strerror(errno)};
    }
    return ServiceClient(std::make_unique<FramedSocket>(std::move(fd)));
}

std::variant<std::vector<std::uint8_t>, CallError> ServiceClient::call(
    std::span<const std::uint8_t> request) {
    if (request.size() > kMaxFrameSize) return CallError{CallError::Kind::Failed, "request too large"};
    if (!socket_->writeFrame(request)) {
        // A refused peer's connection is closed before anything is read; the write may or
        // may not notice that, the read below always does.
        if (errno == EPIPE || errno == ECONNRESET) return CallError{CallError::Kind::Closed, kClosedMessage};
        return CallError{CallError::Kind::Failed,
                         std::string("cannot send the request: ") + std::strerror(errno)};
    }
    FrameResult frame = socket_->readFrame();
    switch (frame.status) {
        case FrameStatus::Ok:
            return std::move(frame.body);
        case FrameStatus::Closed:
        case FrameStatus::Truncated:
            return CallError{CallError::Kind::Closed, kClosedMessage};
        case FrameStatus::TooLarge:
            return CallError{CallError::Kind::Failed, "the reply is too large"};
        case FrameStatus::IoError:
            if (frame.error == ECONNRESET) return CallError{CallError::Kind::Closed, kClosedMessage};
            return CallError{CallError::Kind::Failed,
                             std::string("cannot read the reply: ") + std::strerror(frame.error)};
    }
    return CallError{CallError::Kind::Failed, "cannot read the reply"};
}

}  // namespace tessary::xpc
