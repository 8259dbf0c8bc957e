/*
 * Splits a byte stream into lines of bounded length. Both next() calls share one loop in read(),
 * which looks for a line in the bytes already held before it waits or receives more. Bytes from
 * begin_ onward are not yet handed out, and scanned_ counts from begin_ how many were already
 * searched, so the two have to be updated together. Leftover bytes and the dropping state outlast
 * a call, which ties a reader to one stream.
 */
#include "platform/net/LineReader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace tessary::net {

namespace {
constexpr char kTimedOut[] = "the line did not arrive in time";
}  // namespace

LineReader::LineReader(std::size_t maxLineBytes, std::size_t chunkBytes)
    : LineReader(maxLineBytes, Options{chunkBytes, Source::Socket, Overlong::Cut}) {}

// A chunk of 0 would make every receive return 0, which reads as end of stream, hence the minimum
// of 1.
LineReader::LineReader(std::size_t maxLineBytes, Options options)
    : maxLineBytes_(maxLineBytes),
      chunkBytes_(std::max<std::size_t>(options.chunkBytes, 1)),
      source_(options.source),
      overlong_(options.overlong) {}

Result<std::size_t> LineReader::receive(int fd, std::span<std::uint8_t> into) const {
    if (source_ == Source::Socket) return receiveSome(fd, into);
    for (;;) {
        const ssize_t n = ::read(fd, into.data(), into.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return Error::fromErrno("cannot read");
    }
}

LineReader::Line LineReader::next(int fd) { return read(fd, nullptr); }

LineReader::Line LineReader::next(int fd, const Deadline& deadline) { return read(fd, &deadline); }

// A null deadline means no time limit. Held bytes are searched first, so a complete line already
// in the buffer is returned even when the deadline has passed.
LineReader::Line LineReader::read(int fd, const Deadline* deadline) {
    Line line;
    // Hands out `length` bytes from begin_ and discards `skip` more, the line feed. For "abc\n"
    // alone in the buffer, length 3 and skip 1 match its size of 4, so the string is moved and
    // trimmed to 3; otherwise the text is copied.
    auto take = [&](std::size_t length, std::size_t skip) {
        if (begin_ == 0 && length + skip == buffer_.size()) {
            // The whole buffer is the line (the usual case: one request per connection): hand
            // it over rather than hold a long line twice.
            line.text = std::move(buffer_);
            line.text.resize(length);
            buffer_ = std::string();
            scanned_ = 0;
            return;
        }
        line.text.assign(buffer_, begin_, length);
        begin_ += length + skip;
        scanned_ = 0;
        if (begin_ == buffer_.size()) {
            buffer_.clear();
            begin_ = 0;
        }
    };
    for (;;) {
        const std::size_t held = buffer_.size() - begin_;
        if (dropping_) {
            // The rest of an overlong line: nothing of it is kept, up to its line feed.
            const std::size_t found = buffer_.find('\n', begin_);
            begin_ = found == std::string::npos ? buffer_.size() : found + 1;
            if (found != std::string::npos) {
                dropping_ = false;
                scanned_ = 0;
                line.end = End::TooLong;
                return line;
            }
            buffer_.clear();
            begin_ = 0;
        } else {
            // A line of the full length still needs its line feed looked at.
            const std::size_t searchable = std::min(held, maxLineBytes_ + 1);
            if (scanned_ < searchable) {
                const std::size_t found = buffer_.find('\n', begin_ + scanned_);
                // The search may run past the limit, so the position is checked too. With a limit
                // of 4, "abcd\n" has its line feed at 4 and is a whole line.
                if (found != std::string::npos && found - begin_ <= maxLineBytes_) {
                    take(found - begin_, 1);
                    line.end = End::LineFeed;
                    return line;
                }
                scanned_ = searchable;
            }
            if (held > maxLineBytes_ && overlong_ == Overlong::Drop) {
                dropping_ = true;
                buffer_.clear();
                buffer_.shrink_to_fit();
                begin_ = 0;
                scanned_ = 0;
                continue;
            }
            if (held > maxLineBytes_) {
                // With a limit of 4, "abcde" yields "abcd", and "e" begins the next line.
                take(maxLineBytes_, 0);
                line.end = End::TooLong;
                return line;
            }
        }
        // Drop handed-out bytes before growing, so the buffer holds one line at most.
        if (begin_ > 0) {
            // scanned_ counts from begin_, not from the buffer's start, so it stays valid here.
            buffer_.erase(0, begin_);
            begin_ = 0;
        }
        if (deadline != nullptr) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline->at - deadline->clock.now());
            // With no time left the waiter is not asked at all; a wait that ends without data is
            // likewise reported as a time-out.
            Result<bool> ready =
                left.count() > 0 ? deadline->waiter.waitReadable(fd, left) : Result<bool>(false);
            if (!ready || !*ready) {
                // The partial line leaves the buffer with the failure, so a later call does not
                // see it again.
                take(buffer_.size() - begin_, 0);
                line.end = End::Failed;
                line.error =
                    ready ? Error{ErrorKind::Timeout, std::string(kTimedOut), 0} : std::move(ready).error();
                return line;
            }
        }
        const std::size_t buffered = buffer_.size() - begin_;
        // At most the limit plus one byte is held: with a limit of 4 and 3 bytes buffered, 2 more
        // are asked for. No more than the limit is held at this point, so the chunk is at least 1.
        const std::size_t chunk =
            dropping_ ? chunkBytes_ : std::min(chunkBytes_, maxLineBytes_ + 1 - buffered);
        const std::size_t old = buffer_.size();
        buffer_.resize(old + chunk);
        auto got = receive(
            fd, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buffer_.data()) + old, chunk));
        // Cuts off the unfilled tail before anything is handed out; otherwise the zero bytes from
        // the resize would pass as received text.
        buffer_.resize(old + (got ? *got : 0));
        if (!got || *got == 0) {
            if (dropping_) {
                // The stream ended inside the overlong line: it is reported, and the next call
                // meets the end again.
                dropping_ = false;
                line.end = End::TooLong;
                return line;
            }
            // At the end of the stream the text may be empty, as when the last byte was a line
            // feed.
            take(buffer_.size() - begin_, 0);
            line.end = got ? End::Closed : End::Failed;
            if (!got) line.error = std::move(got).error();
            return line;
        }
    }
}

}  // namespace tessary::net
