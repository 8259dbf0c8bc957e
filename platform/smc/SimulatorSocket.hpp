#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/base/UniqueFd.hpp"

/// Unix-domain stream socket plumbing shared by the simulator's server and client.
namespace tessary::smc::sock {

/// A descriptor, or what went wrong (errno kept from the failing call).
struct SocketResult {
    UniqueFd fd;
    std::string error;
    int errorNumber = 0;

    explicit operator bool() const { return fd.valid(); }
};

/// Connects to a listening socket. Close-on-exec; send and receive give up after `timeout`
/// (zero: wait for ever). A path that does not fit sun_path is refused before any call.
SocketResult connectTo(const std::string& path, std::chrono::milliseconds timeout);

/// Binds and listens on `path` with mode 0600 (umask 0177 around bind), close-on-exec and
/// non-blocking. A stale socket file nobody listens on is replaced; a live one or any other
/// kind of file is left alone and reported. The file appears only once it listens, so a
/// client that sees it can connect at once.
SocketResult listenOn(const std::string& path, int backlog);

/// Sends everything (MSG_NOSIGNAL: a vanished peer is an error, never a signal). False on
/// failure or timeout.
bool sendAll(int fd, std::span<const std::uint8_t> bytes);

/// Receives exactly bytes.size() bytes. False on failure, timeout or end of stream.
bool receiveAll(int fd, std::span<std::uint8_t> bytes);

}  // namespace tessary::smc::sock
