#include "platform/xpc/FramedSocket.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace tessary::xpc {

FramedSocket::FramedSocket(UniqueFd fd, std::uint32_t maxFrameSize)
    : FramedSocket(std::move(fd), net::FrameReader::Options{maxFrameSize}) {}

FramedSocket::FramedSocket(UniqueFd fd, net::FrameReader::Options options)
    : fd_(std::move(fd)), maxFrameSize_(options.maxFrameSize), reader_(options) {}

FrameResult FramedSocket::readFrame(const net::FrameDeadlines& deadlines) {
    return reader_.read(fd_.get(), deadlines);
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
        // MSG_NOSIGNAL: a peer that went away must cost an error, not the process. A send
        // time-out on the socket (SO_SNDTIMEO) ends the write with EAGAIN.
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
