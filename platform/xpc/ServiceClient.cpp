#include "platform/xpc/ServiceClient.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/net/Socket.hpp"
#include "platform/net/UnixAddress.hpp"

namespace tessary::xpc {

namespace {
// A service whose backlog stays full this long is taken as not answering.
constexpr std::chrono::seconds kConnectTimeout{10};
constexpr const char* kClosedMessage =
    "the service closed the connection without replying (this program may not be an authorised client)";
}  // namespace

std::variant<ServiceClient, CallError> ServiceClient::connect(const std::string& path) {
    auto address = net::UnixAddress::make(path);
    if (!address) return CallError{CallError::Kind::ConnectFailed, address.error().message};
    auto connected = net::connectTo(*address, net::Timeouts{kConnectTimeout, {}, {}});
    if (!connected) return CallError{CallError::Kind::ConnectFailed, connected.error().message};
    return ServiceClient(std::make_unique<FramedSocket>(std::move(connected.value())));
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
        case FrameStatus::TimedOut:
            return CallError{CallError::Kind::Failed, "the service did not reply in time"};
        case FrameStatus::IoError:
            if (frame.error == ECONNRESET) return CallError{CallError::Kind::Closed, kClosedMessage};
            return CallError{CallError::Kind::Failed,
                             std::string("cannot read the reply: ") + std::strerror(frame.error)};
    }
    return CallError{CallError::Kind::Failed, "cannot read the reply"};
}

}  // namespace tessary::xpc
