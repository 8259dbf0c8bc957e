#include "platform/xpc/FramedSocket.hpp"

#include <sys/socket.h>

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
        if (!haveHeader && buffer_.size() >= kFrameHeaderSize) {
            std::uint32_t size = decodeFrameHeader(buffer_.data());
            if (size > maxFrameSize_) {
                result.status = FrameStatus::TooLarge;
                return result;
            }
            haveHeader = true;
            wanted = kFrameHeaderSize + size;
        }
        if (haveHeader && buffer_.size() >= wanted) {
            result.body.assign(buffer_.begin() + kFrameHeaderSize, buffer_.begin() + static_cast<std::ptrdiff_t>(wanted));
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(wanted));
            result.status = FrameStatus::Ok;
            return result;
        }
        std::size_t old = buffer_.size();
        std::size_t chunk = std::max(kReadChunk, wanted - old);
        buffer_.resize(old + chunk);
        ssize_t got = ::recv(fd_.get(), buffer_.data() + old, chunk, 0);
        if (got < 0) {
            int saved = errno;
            buffer_.resize(old);
            if (saved == EINTR) continue;
            result.status = FrameStatus::IoError;
            result.error = saved;
            return result;
        }
        buffer_.resize(old + static_cast<std::size_t>(got));
        if (got == 0) {
            result.status = buffer_.empty() ? FrameStatus::Closed : FrameStatus::Truncated;
            return result;
        }
    }
}

bool FramedSocket::writeFrame(std::span<const std::uint8_t> body) {
    if (body.size() > maxFrameSize_) return false;
    std::vector<std::uint8_t> frame(kFrameHeaderSize + body.size());
    encodeFrameHeader(static_cast<std::uint32_t>(body.size()), frame.data());
    if (!body.empty()) std::memcpy(frame.data() + kFrameHeaderSize, body.data(), body.size());
    std::size_t sent = 0;
    while (sent < frame.size()) {
        // MSG_NOSIGNAL: a peer that went away must cost an error, not the process.
        ssize_t n = ::send(fd_.get(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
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
