/*
 * Wraps the socket calls so that callers get Results and, where asked for, whole transfers instead
 * of EINTR and short counts. connectTo creates the socket, bounds the connect through the send
 * time-out and then installs the caller's own time-outs. These are socket options that the kernel
 * applies to each call, so sendAll and receiveExact can take far longer than one time-out when a
 * peer moves a few bytes at a time.
 */
#include "platform/net/Socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace tessary::net {

namespace {

// The microsecond field must stay below one million, so whole seconds are split off first:
// 1,500,000 µs becomes 1 s and 500,000 µs.
Status setTimeout(int fd, int option, std::chrono::microseconds timeout) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    timeval value{};
    value.tv_sec = static_cast<time_t>(seconds.count());
    value.tv_usec = static_cast<suseconds_t>((timeout - seconds).count());
    if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) {
        return Error::fromErrno("cannot set a socket time-out");
    }
    return {};
}

}  // namespace

Result<UniqueFd> makeStreamSocket() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Error::fromErrno("cannot create a socket");
    return fd;
}

Status setTimeouts(int fd, std::chrono::microseconds send, std::chrono::microseconds receive) {
    if (auto sent = setTimeout(fd, SO_SNDTIMEO, send); !sent) return sent;
    return setTimeout(fd, SO_RCVTIMEO, receive);
}

Result<UniqueFd> connectTo(const UnixAddress& address, const Timeouts& timeouts) {
    auto made = makeStreamSocket();
    if (!made) return std::move(made).error();
    UniqueFd fd = std::move(made.value());
    // A Unix connect waits for room in a full backlog for as long as the send time-out.
    if (auto set = setTimeout(fd.get(), SO_SNDTIMEO, timeouts.connect); !set) return std::move(set).error();
    int rc;
    do {
        rc = ::connect(fd.get(), address.get(), address.length());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        Error error = Error::fromErrno("cannot connect to " + address.path());
        // Nothing there, or nobody listening: the peer is unavailable, not a failure of ours.
        if (error.sysErrno == ENOENT || error.sysErrno == ECONNREFUSED) error.kind = ErrorKind::Unavailable;
        return error;
    }
    // Replaces the connect limit still held in SO_SNDTIMEO; without this, later sends would run
    // under the connect time-out.
    if (auto set = setTimeouts(fd.get(), timeouts.send, timeouts.receive); !set)
        return std::move(set).error();
    return fd;
}

// Resends from the first byte not yet taken until none is left; an empty span succeeds without a
// call. An error may come after part of the data has gone out, and that count is not returned, so
// the caller cannot resume the message.
Status sendAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::fromErrno("cannot send");
        }
        if (n == 0) return Error{ErrorKind::Unavailable, "cannot send: the peer takes nothing", 0};
        sent += static_cast<std::size_t>(n);
    }
    return {};
}

// An empty buffer also yields 0, which looks the same as end of stream; receiveExact avoids this
// by calling only while bytes are still wanted.
Result<std::size_t> receiveSome(int fd, std::span<std::uint8_t> into) {
    for (;;) {
        const ssize_t n = ::recv(fd, into.data(), into.size(), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return Error::fromErrno("cannot receive");
    }
}

Status receiveExact(int fd, std::span<std::uint8_t> into) {
    std::size_t got = 0;
    while (got < into.size()) {
        auto n = receiveSome(fd, into.subspan(got));
        if (!n) return std::move(n).error();
        if (*n == 0) return Error{ErrorKind::Unavailable, "the peer closed the connection", 0};
        got += *n;
    }
    return {};
}

Result<bool> PollWaiter::waitReadable(int fd, std::chrono::milliseconds timeout) {
    // A negative value would make poll wait for ever, so it becomes 0, an immediate check; values
    // too large for poll's int are capped at INT_MAX.
    const auto millis = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX);
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(millis));
        // poll also reports hang-ups and errors that were not asked for, so true means that the
        // next receive will not block, not that data has arrived.
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return Error::fromErrno("cannot wait for the socket");
    }
}

PollWaiter& PollWaiter::instance() {
    static PollWaiter waiter;
    return waiter;
}

}  // namespace tessary::net
