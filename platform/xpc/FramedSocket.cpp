#include "platform/xpc/FramedSocket.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tessary::xpc {

namespace {
// Large enough that a typical request or reply arrives in one recv.
constexpr std::size_t kReadChunk = 4096;
}  // namespace

void encodeFrameHeader(std::uint32_t size, std::uint8_t out[kFrameHeaderSize]) noexcept {
    out[0] = static_cast<std::uint8_t>(size >> 24);
    out[1] = static_cast<std::uint8_t>(size >> 16);
    out[2] = static_cast<std::uint8_t>(size >> 8);
    out[3] = static_cast<std::uint8_t>(size);
}

std::uint32_t decodeFrameHeader(const std::uint8_t in[kFrameHeaderSize]) noexcept {
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
           std::uint32_t{in[3]};
}

FramedSocket::FramedSocket(UniqueFd fd, std::uint32_t maxFrameSize)
    : fd_(std::move(fd)), maxFrameSize_(maxFrameSize) {}

FrameResult FramedSocket::readFrame() {
    FrameResult result;
    std::size_t wanted = kFrameHeaderSize;
    bool haveHeader = false;
    for (;;) {
        std::size_t available = end_ - begin_;
        if (!haveHeader && available >= kFrameHeaderSize) {
            std::uint32_t size = decodeFrameHeader(buffer_.data() + begin_);
            if (size > maxFrameSize_) {
                result.status = FrameStatus::TooLarge;
                return result;
            }
            haveHeader = true;
            wanted = kFrameHeaderSize + size;
        }
        if (haveHeader && available >= wanted) {
            auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(begin_);
            result.body.assign(first + kFrameHeaderSize, first + static_cast<std::ptrdiff_t>(wanted));
            begin_ += wanted;
            if (begin_ == end_) begin_ = end_ = 0;
            result.status = FrameStatus::Ok;
            return result;
        }
        // Make room for the rest of this frame (at least one chunk) after the bytes we have.
        if (begin_ > 0) {
            std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
                      buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
            end_ -= begin_;
            begin_ = 0;
        }
        std::size_t room = std::max(kReadChunk, wanted);
        if (buffer_.size() < room) buffer_.resize(room);
        ssize_t got = ::recv(fd_.get(), buffer_.data() + end_, buffer_.size() - end_, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            result.status = FrameStatus::IoError;
            result.error = errno;
            return result;
        }
        if (got == 0) {
            result.status = end_ == 0 ? FrameStatus::Closed : FrameStatus::Truncated;
            return result;
        }
        end_ += static_cast<std::size_t>(got);
    }
}

bool FramedSocket::writeFrame(std::span<const std::uint8_t> body) {
    if (body.size() > maxFrameSize_) return false;
    std::uint8_t header[kFrameHeaderSize];
    encodeFrameHeader(static_cast<std::uint32_t>(body.size()), header);
    // Header and body leave in one call, without copying the body.
    const std::size_t total = kFrameHeaderSize + body.size();
    std::size_t sent = 0;
    while (sent < total) {
        iovec parts[2];
        std::size_t count = 0;
        if (sent < kFrameHeaderSize) {
            parts[count++] = {header + sent, kFrameHeaderSize - sent};
            if (!body.empty()) parts[count++] = {const_cast<std::uint8_t*>(body.data()), body.size()};
        } else {
            std::size_t done = sent - kFrameHeaderSize;
            parts[count++] = {const_cast<std::uint8_t*>(body.data()) + done, body.size() - done};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = count;
        // MSG_NOSIGNAL: a peer that went away must cost an error, not the process.
        ssize_t n = ::sendmsg(fd_.get(), &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void FramedSocket::shutdown() noexcept {
    if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace tessary::xpc
