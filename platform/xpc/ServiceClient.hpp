#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/base/Result.hpp"
#include "platform/net/Socket.hpp"
#include "platform/xpc/FramedSocket.hpp"

namespace tessary::xpc {

/// The client end of one connection to a service socket: one request, one reply, in order.
class ServiceClient {
public:
    /// A service whose backlog stays full this long is taken as not answering; a call waits for
    /// its reply for as long as the service takes.
    static constexpr net::Timeouts kDefaultTimeouts{std::chrono::seconds(10), {}, {}};

    /// Connects to the service at `path` (net::connectTo: `timeouts.connect` bounds the wait for
    /// room in a full backlog; `send` and `receive` then bound every send and receive of a call).
    /// Errors: InvalidArgument for a path no Unix address can hold; Unavailable when nothing
    /// listens there; PermissionDenied when this user may not open the socket; Timeout when the
    /// backlog stayed full. The message names the socket and the reason.
    static Result<ServiceClient> connect(const std::string& path,
                                         const net::Timeouts& timeouts = kDefaultTimeouts);

    /// Sends one request and waits for its reply. Errors: Unavailable when the service closed the
    /// connection without a reply (it refused this program); Timeout when a send or the reply
    /// took longer than the time-outs; TooLarge for a request or reply over kMaxFrameSize;
    /// Failure when the socket failed (sysErrno kept).
    Result<std::vector<std::uint8_t>> call(std::span<const std::uint8_t> request);

    int fd() const noexcept { return socket_->fd(); }

private:
    explicit ServiceClient(std::unique_ptr<FramedSocket> socket) : socket_(std::move(socket)) {}
    std::unique_ptr<FramedSocket> socket_;
};

}  // namespace tessary::xpc
