#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/base/Time.hpp"
#include "platform/net/Credentials.hpp"
#include "platform/net/Socket.hpp"

namespace tessary::net {

/// A frame is a 4-byte big-endian body length, then the body.
inline constexpr std::size_t kFrameHeaderSize = 4;

void encodeFrameHeader(std::uint32_t size, std::uint8_t out[kFrameHeaderSize]) noexcept;
std::uint32_t decodeFrameHeader(const std::uint8_t in[kFrameHeaderSize]) noexcept;

enum class FrameStatus {
    Ok,         ///< a whole frame arrived
    Closed,     ///< the peer closed cleanly between frames
    Truncated,  ///< the peer closed in the middle of a frame
    TooLarge,   ///< the announced length is above the limit; the body was not read
    IoError,    ///< the socket failed (errno in Frame::error)
    TimedOut,   ///< no frame began within the idle time, or one began and did not end in time
};

struct Frame {
    FrameStatus status = FrameStatus::IoError;
    std::vector<std::uint8_t> body;
    int error = 0;
    /// With credentials on: every process that sent a byte of this frame, in order, each
    /// once per receive. Empty when the kernel attached none.
    std::vector<std::shared_ptr<const Credentials>> senders;
    /// With credentials on: a byte of the frame came without any.
    bool unknownSender = false;
};

/// Optional bounds on one read. Zero: none.
struct FrameDeadlines {
    /// From the call until the first byte of a frame.
    std::chrono::milliseconds idle{0};
    /// From the first byte of a frame (when it arrived, possibly in an earlier read) to its end.
    std::chrono::milliseconds frame{0};
};

/// Reads length-prefixed frames from a stream socket into one reused buffer, so a small
/// frame costs one receive and no allocation but its body. Bytes after a frame are kept for
/// the next read (a peer may pipeline). Frames longer than the limit are refused unread.
class FrameReader {
public:
    struct Options {
        std::uint32_t maxFrameSize = 256 * 1024;
        /// Receive with the sender's credentials (the socket must have them enabled).
        bool withCredentials = false;
        /// Time source and waiter for the deadlines; the real ones when null.
        const Clock* clock = nullptr;
        ReadWaiter* waiter = nullptr;
    };

    explicit FrameReader(Options options);

    Frame read(int fd, const FrameDeadlines& deadlines = {});

    /// True while some bytes of a frame not yet returned are held.
    bool holdsPartialFrame() const noexcept { return end_ > begin_; }

private:
    struct Segment {
        std::size_t end;  // buffer offset one past the segment's last byte
        std::shared_ptr<const Credentials> sender;
    };
    void compact();
    void collectSenders(std::size_t frameEnd, Frame& frame);

    Options options_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::vector<Segment> segments_;  // who sent buffer_[begin_, end_), in order
    Clock::TimePoint frameStarted_{};
};

}  // namespace tessary::net
