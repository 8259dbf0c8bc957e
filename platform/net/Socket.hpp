#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/base/Result.hpp"
#include "platform/base/UniqueFd.hpp"
#include "platform/net/UnixAddress.hpp"

namespace tessary::net {

/// Zero means "wait for ever" for every time-out below.
struct Timeouts {
    std::chrono::microseconds connect{0};  ///< while the server's backlog is full
    std::chrono::microseconds send{0};     ///< per send call (SO_SNDTIMEO)
    std::chrono::microseconds receive{0};  ///< per receive call (SO_RCVTIMEO)
};

/// A new Unix stream socket, close-on-exec.
Result<UniqueFd> makeStreamSocket();

/// Connects a close-on-exec stream socket to `address`, waiting at most `timeouts.connect`
/// for a full backlog, then sets the send and receive time-outs on it.
Result<UniqueFd> connectTo(const UnixAddress& address, const Timeouts& timeouts = {});

/// Sets SO_SNDTIMEO and SO_RCVTIMEO (zero: none).
Status setTimeouts(int fd, std::chrono::microseconds send, std::chrono::microseconds receive);

/// Sends every byte (MSG_NOSIGNAL: a vanished peer is an error, never a signal). A send
/// time-out gives ErrorKind::Timeout, a closed peer ErrorKind::Unavailable.
Status sendAll(int fd, std::span<const std::uint8_t> bytes);

/// One receive: the number of bytes read, 0 at end of stream. EINTR is retried.
Result<std::size_t> receiveSome(int fd, std::span<std::uint8_t> into);

/// Exactly into.size() bytes; an end of stream first is ErrorKind::Unavailable.
Status receiveExact(int fd, std::span<std::uint8_t> into);

/// Waits until `fd` is readable (or at end of stream). Injected where a reader keeps
/// deadlines, so tests can run them on a manual clock.
class ReadWaiter {
public:
    virtual ~ReadWaiter() = default;
    /// True when readable, false when `timeout` passed first.
    virtual Result<bool> waitReadable(int fd, std::chrono::milliseconds timeout) = 0;
};

/// poll(2).
class PollWaiter final : public ReadWaiter {
public:
    Result<bool> waitReadable(int fd, std::chrono::milliseconds timeout) override;
    static PollWaiter& instance();
};

}  // namespace tessary::net
