/*
 * Turns a byte stream into length-prefixed frames, and converts the four-byte length header both
 * ways. Each pass of read() first tries to cut a frame out of the bytes already held, then waits
 * if a deadline applies, and then does one receive. Held bytes lie between begin_ and end_ of a
 * buffer that lives across calls, so a partial or pipelined frame carries over to the next read on
 * the same stream. With credentials on, a list of segments runs parallel to the bytes and has to
 * move and shrink with them.
 */
#include "platform/net/FrameReader.hpp"

#include <algorithm>
#include <cerrno>

namespace tessary::net {

namespace {
// Large enough that a typical request or reply arrives in one receive.
constexpr std::size_t kReadChunk = 4096;
}  // namespace

// Most significant byte first: a size of 258 becomes 0, 0, 1, 2.
void encodeFrameHeader(std::uint32_t size, std::uint8_t out[kFrameHeaderSize]) noexcept {
    out[0] = static_cast<std::uint8_t>(size >> 24);
    out[1] = static_cast<std::uint8_t>(size >> 16);
    out[2] = static_cast<std::uint8_t>(size >> 8);
    out[3] = static_cast<std::uint8_t>(size);
}

// Each byte is widened before its shift; a plain uint8_t would promote to int, and 0x80 shifted by
// 24 would run into the sign bit.
std::uint32_t decodeFrameHeader(const std::uint8_t in[kFrameHeaderSize]) noexcept {
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
           std::uint32_t{in[3]};
}

FrameReader::FrameReader(Options options) : options_(options) {}

// Moves the held bytes to the front to free room at the back. Segment ends are buffer offsets, so
// they shift by the same amount.
void FrameReader::compact() {
    if (begin_ == 0) return;
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
              buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
    for (Segment& segment : segments_) segment.end -= begin_;
    end_ -= begin_;
    begin_ = 0;
}

// Must run before begin_ moves past the frame, since the walk starts there. With begin_ 0, a frame
// end of 10 and segments ending at 6 and 14, both senders are reported; the first segment is
// erased and the second stays for the next frame.
void FrameReader::collectSenders(std::size_t frameEnd, Frame& frame) {
    if (!options_.withCredentials) return;
    std::size_t covered = begin_;
    std::size_t used = 0;
    for (const Segment& segment : segments_) {
        if (covered >= frameEnd) break;
        if (segment.sender)
            frame.senders.push_back(segment.sender);
        else
            frame.unknownSender = true;
        covered = segment.end;
        // A segment that ends inside or at the frame's end is used up; one running past it
        // also carries the next frame's first bytes and stays.
        if (segment.end <= frameEnd) ++used;
    }
    segments_.erase(segments_.begin(), segments_.begin() + static_cast<std::ptrdiff_t>(used));
}

Frame FrameReader::read(int fd, const FrameDeadlines& deadlines) {
    const Clock& clock = options_.clock != nullptr ? *options_.clock : SteadyClock::instance();
    ReadWaiter& waiter = options_.waiter != nullptr ? *options_.waiter : PollWaiter::instance();
    const bool timed = deadlines.idle.count() > 0 || deadlines.frame.count() > 0;
    const auto called = timed ? clock.now() : Clock::TimePoint{};

    Frame result;
    std::size_t wanted = kFrameHeaderSize;
    bool haveHeader = false;
    for (;;) {
        const std::size_t available = end_ - begin_;
        if (!haveHeader && available >= kFrameHeaderSize) {
            const std::uint32_t size = decodeFrameHeader(buffer_.data() + begin_);
            // Checked before anything is sized from the announced length. The header stays in the
            // buffer, so another read reports TooLarge again.
            if (size > options_.maxFrameSize) {
                result.status = FrameStatus::TooLarge;
                return result;
            }
            haveHeader = true;
            wanted = kFrameHeaderSize + size;
        }
        if (haveHeader && available >= wanted) {
            collectSenders(begin_ + wanted, result);
            auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(begin_);
            result.body.assign(first + kFrameHeaderSize, first + static_cast<std::ptrdiff_t>(wanted));
            begin_ += wanted;
            // With nothing left over, resetting the offsets spares the next receive a move.
            if (begin_ == end_) {
                begin_ = end_ = 0;
                segments_.clear();
            } else if (timed) {
                frameStarted_ = clock.now();  // the next frame has begun already
            }
            result.status = FrameStatus::Ok;
            return result;
        }

        if (timed) {
            // Started frames are held to their own deadline, idle waits to the idle one.
            Clock::TimePoint deadline{};
            bool bounded = false;
            if (available > 0 && deadlines.frame.count() > 0) {
                deadline = frameStarted_ + deadlines.frame;
                bounded = true;
            } else if (available == 0 && deadlines.idle.count() > 0) {
                deadline = called + deadlines.idle;
                bounded = true;
            }
            if (bounded) {
                // Rounded up, so 0.4 ms left still waits 1 ms instead of counting as expired.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.now());
                if (left.count() <= 0) {
                    result.status = FrameStatus::TimedOut;
                    return result;
                }
                auto ready = waiter.waitReadable(fd, left);
                if (!ready) {
                    result.status = FrameStatus::IoError;
                    result.error = ready.error().sysErrno;
                    return result;
                }
                if (!*ready) continue;  // the deadline is looked at again above
            }
        }

        compact();
        // Fewer than `wanted` bytes are held here, so the span below has room for at least one
        // byte and a receive of 0 can stand for end of stream. An announced body of 10000 grows
        // the buffer to 10004.
        const std::size_t room = std::max(kReadChunk, wanted);
        if (buffer_.size() < room) buffer_.resize(room);
        std::span<std::uint8_t> into(buffer_.data() + end_, buffer_.size() - end_);
        std::size_t got = 0;
        std::shared_ptr<const Credentials> sender;
        if (options_.withCredentials) {
            auto received = receiveWithCredentials(fd, into);
            if (!received) {
                result.status = FrameStatus::IoError;
                result.error = received.error().sysErrno;
                return result;
            }
            got = received->size;
            sender = std::move(received->sender);
        } else {
            auto received = receiveSome(fd, into);
            if (!received) {
                result.status = FrameStatus::IoError;
                result.error = received.error().sysErrno;
                return result;
            }
            got = *received;
        }
        if (got == 0) {
            // compact() has set begin_ to 0, so end_ is the number of bytes held: none means the
            // peer closed between frames.
            result.status = end_ == 0 ? FrameStatus::Closed : FrameStatus::Truncated;
            return result;
        }
        // Set just for the first bytes of a frame; later receives leave it alone, so trickled
        // bytes do not extend the deadline.
        if (end_ == begin_ && timed) frameStarted_ = clock.now();
        end_ += got;
        if (options_.withCredentials) segments_.push_back(Segment{end_, std::move(sender)});
    }
}

}  // namespace tessary::net
