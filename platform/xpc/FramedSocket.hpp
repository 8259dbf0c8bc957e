#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/UniqueFd.hpp"

namespace tessary::xpc {

/// Every message on a helper connection is one frame: a 4-byte big-endian body length,
/// then the body.
inline constexpr std::size_t kFrameHeaderSize = 4;
/// Largest body either side accepts. A curve of a few thousand points fits many times over;
/// anything bigger is treated as a broken or hostile peer.
inline constexpr std::uint32_t kMaxFrameSize = 256 * 1024;

enum class FrameStatus {
    Ok,         ///< a whole frame arrived
    Closed,     ///< the peer closed cleanly between frames
    Truncated,  ///< the peer closed in the middle of a frame
    TooLarge,   ///< the announced length is above the limit; the body was not read
    IoError,    ///< the socket failed (errno in FrameResult::error)
};

struct FrameResult {
    FrameStatus status = FrameStatus::IoError;
    std::vector<std::uint8_t> body;
    int error = 0;
};

/// A connected stream socket that carries length-prefixed frames. One reader and one
/// writer at a time; shutdown() may be called from any thread to wake a blocked read.
class FramedSocket {
public:
    explicit FramedSocket(UniqueFd fd, std::uint32_t maxFrameSize = kMaxFrameSize);

    /// Blocks until a whole frame, a close or an error.
    FrameResult readFrame();

    /// Sends header and body in one go; false when the body is too large or the socket failed.
    bool writeFrame(std::span<const std::uint8_t> body);

    /// Stops both directions; a read blocked in another thread returns Closed or IoError.
    void shutdown() noexcept;

    int fd() const noexcept { return fd_.get(); }

private:
    UniqueFd fd_;
    std::uint32_t maxFrameSize_;
    // Received bytes not yet returned live in buffer_[begin_, end_): a peer may pipeline
    // requests. The buffer is kept between reads so a small frame costs one recv and no
    // allocation but its body.
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

/// The 4-byte header for a body of `size` bytes.
void encodeFrameHeader(std::uint32_t size, std::uint8_t out[kFrameHeaderSize]) noexcept;
std::uint32_t decodeFrameHeader(const std::uint8_t in[kFrameHeaderSize]) noexcept;

}  // namespace tessary::xpc
