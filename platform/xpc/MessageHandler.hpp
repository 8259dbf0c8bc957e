#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tessary::xpc {

/// What a connection exports: turns one request body into one reply body. Called on the
/// connection's own thread, one request at a time per connection, possibly from several
/// connections at once. Must not throw; every request gets exactly one reply.
class MessageHandler {
public:
    virtual ~MessageHandler() = default;
    virtual std::vector<std::uint8_t> handleMessage(std::span<const std::uint8_t> request) noexcept = 0;
};

}  // namespace tessary::xpc
