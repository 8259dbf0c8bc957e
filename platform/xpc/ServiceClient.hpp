#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/xpc/FramedSocket.hpp"

namespace tessary::xpc {

/// Why a call did not produce a reply; `message` is ready to show to a person.
struct CallError {
    enum class Kind {
        ConnectFailed,  ///< nobody listens, or the socket may not be opened by this user
        Closed,         ///< the service closed the connection without a reply (a refused peer)
        Failed,         ///< the socket failed or the reply was malformed
    };
    Kind kind = Kind::Failed;
    std::string message;
};

/// The client end of one connection to a service socket: one request, one reply, in order.
class ServiceClient {
public:
    static std::variant<ServiceClient, CallError> connect(const std::string& path);

    /// Sends one request and waits for its reply.
    std::variant<std::vector<std::uint8_t>, CallError> call(std::span<const std::uint8_t> request);

    int fd() const noexcept { return socket_->fd(); }

private:
    explicit ServiceClient(std::unique_ptr<FramedSocket> socket) : socket_(std::move(socket)) {}
    std::unique_ptr<FramedSocket> socket_;
};

}  // namespace tessary::xpc
