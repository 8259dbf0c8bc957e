/*
 * Carries one request to a service over a Unix socket and brings back the reply, sorting failures
 * into error kinds. connect() opens the socket and hands it to a FramedSocket; call() writes one
 * frame there, then blocks reading one. Replies carry no tag that ties them to a request, so calls
 * on one client must not overlap.
 */
#include "platform/xpc/ServiceClient.hpp"

#include <cerrno>
#include <utility>

#include "platform/net/UnixAddress.hpp"

namespace tessary::xpc {

namespace {
constexpr const char* kClosedMessage =
    "the service closed the connection without replying (this program may not be an authorised client)";

Error closed(int err) { return Error{ErrorKind::Unavailable, kClosedMessage, err}; }

// A failed send or receive; a time-out (EAGAIN from SO_SNDTIMEO/SO_RCVTIMEO) is a Timeout.
Error transferFailed(const char* what, int err) {
    Error error = Error::fromErrno(what, err);
    if (error.kind != ErrorKind::Timeout) error.kind = ErrorKind::Failure;
    return error;
}
}  // namespace

Result<ServiceClient> ServiceClient::connect(const std::string& path, const net::Timeouts& timeouts) {
    auto address = net::UnixAddress::make(path);
    if (!address) return std::move(address).error();
    auto connected = net::connectTo(*address, timeouts);
    if (!connected) {
        Error error = std::move(connected).error();
        if (error.sysErrno == ENOTDIR) error.kind = ErrorKind::Unavailable;  // a path through a file
        // A missing socket file means the same to a caller as one nobody listens on; sysErrno
        // still tells them apart.
        if (error.kind == ErrorKind::NotFound) error.kind = ErrorKind::Unavailable;
        return error;
    }
    return ServiceClient(std::make_unique<FramedSocket>(std::move(connected.value())));
}

Result<std::vector<std::uint8_t>> ServiceClient::call(std::span<const std::uint8_t> request) {
    // Checked before writeFrame, whose own size refusal sets no errno for the code below to
    // report. A request of exactly 262144 bytes still passes.
    if (request.size() > kMaxFrameSize) return Error{ErrorKind::TooLarge, "the request is too large", 0};
    if (!socket_->writeFrame(request)) {
        const int err = errno;
        // A refused peer's connection is closed before anything is read; the write may or
        // may not notice that, the read below always does.
        if (err == EPIPE || err == ECONNRESET) return closed(err);
        return transferFailed("cannot send the request", err);
    }
    FrameResult frame = socket_->readFrame();
    switch (frame.status) {
        case FrameStatus::Ok:
            return std::move(frame.body);
        case FrameStatus::Closed:
        case FrameStatus::Truncated:
            // Zero because no system call failed. After a truncated reply the request may already
            // have been handled, so repeating it can run it twice.
            return closed(0);
        case FrameStatus::TooLarge:
            return Error{ErrorKind::TooLarge, "the reply is too large", 0};
        case FrameStatus::TimedOut:
            return Error{ErrorKind::Timeout, "the service did not reply in time", ETIMEDOUT};
        case FrameStatus::IoError:
            // Linux reports a reset instead of an end of stream when the peer closes a Unix socket
            // with our request still unread.
            if (frame.error == ECONNRESET) return closed(frame.error);
            return transferFailed("cannot read the reply", frame.error);
    }
    // Reached only by a status that has no case above.
    return Error{ErrorKind::Failure, "cannot read the reply", 0};
}

}  // namespace tessary::xpc
