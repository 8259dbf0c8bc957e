#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/Result.hpp"
#include "platform/base/Time.hpp"
#include "platform/net/Socket.hpp"

namespace tessary::net {

/// Reads lines ended by a line feed from a stream socket (or, with Source::Stream, from any
/// descriptor read(2) takes: a pipe, a terminal, a file), at most `maxLineBytes` bytes a line.
/// Each receive is scanned only in its new bytes, so a long line costs linear time. Bytes after
/// a line are kept for the next call.
class LineReader {
public:
    enum class End {
        LineFeed,  ///< `text` is a whole line (without its line feed)
        Closed,    ///< end of stream; `text` is what came after the last line feed
        TooLong,   ///< `maxLineBytes` arrived without a line feed; `text` is those bytes (Cut),
                   ///< or nothing when the line was read to its end and dropped (Drop)
        Failed,    ///< the socket failed, its receive time-out or the deadline passed; `text` as
                   ///< for Closed (ErrorKind::Timeout for a time-out)
    };
    struct Line {
        std::string text;
        End end = End::Failed;
        Error error;  ///< for Failed
    };

    /// recv(2) on a socket, or read(2) on anything else.
    enum class Source { Socket, Stream };
    /// What becomes of a line longer than the limit: its first `maxLineBytes` are handed out as
    /// TooLong and the rest read as the next line (Cut); or it is read up to its line feed (or
    /// the end of the stream), never held beyond the limit, and reported once as TooLong
    /// without text, the stream going on with the line after it (Drop).
    enum class Overlong { Cut, Drop };
    struct Options {
        std::size_t chunkBytes = 16384;
        Source source = Source::Socket;
        Overlong overlong = Overlong::Cut;
    };

    explicit LineReader(std::size_t maxLineBytes, std::size_t chunkBytes = 16384);
    LineReader(std::size_t maxLineBytes, Options options);

    Line next(int fd);

    /// One time limit for a whole line, however it is split into receives.
    struct Deadline {
        Clock::TimePoint at;
        const Clock& clock;
        ReadWaiter& waiter;
    };
    /// As next(fd), but every receive first waits on `deadline.waiter` for at most the time
    /// left, so a peer that trickles bytes cannot stretch a line past `deadline.at`.
    Line next(int fd, const Deadline& deadline);

    /// Bytes received after the last line returned and not yet handed out.
    std::string_view pending() const noexcept { return std::string_view(buffer_).substr(begin_); }

private:
    Line read(int fd, const Deadline* deadline);
    Result<std::size_t> receive(int fd, std::span<std::uint8_t> into) const;

    std::size_t maxLineBytes_;
    std::size_t chunkBytes_;
    Source source_;
    Overlong overlong_;
    bool dropping_ = false;  // Drop: the bytes read are the rest of an overlong line
    std::string buffer_;
    std::size_t begin_ = 0;    // first byte not handed out
    std::size_t scanned_ = 0;  // bytes from begin_ known to hold no line feed
};

}  // namespace tessary::net
