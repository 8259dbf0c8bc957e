#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/UniqueFd.hpp"
#include "platform/net/FrameReader.hpp"

namespace tessary::xpc {

/// Every message on a helper connection is one frame: a 4-byte big-endian body length,
/// then the body.
inline constexpr std::size_t kFrameHeaderSize = net::kFrameHeaderSize;
/// Largest body either side accepts. A curve of a few thousand points fits many times over;
/// anything bigger is treated as a broken or hostile peer.
inline constexpr std::uint32_t kMaxFrameSize = 256 * 1024;

using FrameStatus = net::FrameStatus;
using FrameResult = net::Frame;

/// A connected stream socket that carries length-prefixed frames. One reader and one
/// writer at a time; shutdown() may be called from any thread to wake a blocked read.
class FramedSocket {
public:
    explicit FramedSocket(UniqueFd fd, std::uint32_t maxFrameSize = kMaxFrameSize);
    /// With the reader's options in full (credentials, clock and waiter for the deadlines).
    FramedSocket(UniqueFd fd, net::FrameReader::Options options);

    /// Blocks until a whole frame, a close, an error or a deadline.
    FrameResult readFrame(const net::FrameDeadlines& deadlines = {});

    /// Sends header and body in one go; false when the body is too large or the socket failed
    /// (errno kept).
    bool writeFrame(std::span<const std::uint8_t> body);

    /// Stops both directions; a read blocked in another thread returns Closed or IoError.
    void shutdown() noexcept;

    int fd() const noexcept { return fd_.get(); }

private:
    UniqueFd fd_;
    std::uint32_t maxFrameSize_;
    net::FrameReader reader_;
};

/// The 4-byte header for a body of `size` bytes.
inline void encodeFrameHeader(std::uint32_t size, std::uint8_t out[kFrameHeaderSize]) noexcept {
    net::encodeFrameHeader(size, out);
}
inline std::uint32_t decodeFrameHeader(const std::uint8_t in[kFrameHeaderSize]) noexcept {
    return net::decodeFrameHeader(in);
}

}  // namespace tessary::xpc
