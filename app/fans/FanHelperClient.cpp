#include "app/fans/FanHelperClient.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <variant>

#include "Services/SMCHelperWire.hpp"
#include "platform/base/UniqueFd.hpp"
#include "platform/xpc/FramedSocket.hpp"

namespace tessary::app {

namespace {

using helperwire::Reply;
using helperwire::Request;

constexpr const char* kStartHint =
    " Start the fan helper (sudo systemctl start com.orvane.Tessary.SMCHelper.socket), or install it "
    "if it is missing (/usr/share/doc/tessary/helper-service.md).";
constexpr const char* kRefusedHint =
    " The helper serves only the program its TESSARY_HELPER_CLIENT setting names: install this "
    "application there (owned by root, not writable by others) or point the setting at it, then restart "
    "the helper.";
constexpr const char* kPermissionHint =
    " This user may not open the helper's socket: add the user to the socket's group (tessary).";

timeval toTimeval(std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;  // zero would mean "wait for ever"
    return tv;
}

bool setTimeout(int fd, int option, std::chrono::milliseconds limit) {
    timeval tv = toTimeval(limit);
    return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

std::string seconds(std::chrono::milliseconds limit) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(limit.count()) / 1000.0);
    return text;
}

Error unavailable(std::string message) { return Error{ErrorKind::Unavailable, std::move(message), 0}; }

// One connection: connect (bounded by the connect limit), then one request and its reply,
// each direction bounded by the call limit.
class Exchange {
public:
    Exchange(const std::string& path, std::chrono::milliseconds connectTimeout,
             std::chrono::milliseconds callTimeout)
        : path_(path), connectTimeout_(connectTimeout), callTimeout_(callTimeout) {}

    Result<Reply> run(const Request& request) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path_.empty() || path_.size() >= sizeof address.sun_path)
            return unavailable("The fan helper's socket path is empty or too long: \"" + path_ + "\".");
        std::memcpy(address.sun_path, path_.data(), path_.size());

        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) return Error::fromErrno("cannot create a socket");
        // A Unix-socket connect waits (when the helper's queue is full) for as long as the
        // send time-out allows, so that bounds the connect too.
        if (!setTimeout(fd.get(), SO_SNDTIMEO, connectTimeout_))
            return Error::fromErrno("cannot set a time limit");
        int rc;
        do {
            rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) return connectError(errno);
        if (!setTimeout(fd.get(), SO_SNDTIMEO, callTimeout_) ||
            !setTimeout(fd.get(), SO_RCVTIMEO, callTimeout_))
            return Error::fromErrno("cannot set a time limit");

        xpc::FramedSocket socket(std::move(fd));
        if (!socket.writeFrame(helperwire::encodeRequest(request))) return transferError(errno);
        xpc::FrameResult frame = socket.readFrame();
        switch (frame.status) {
            case xpc::FrameStatus::Ok:
                break;
            case xpc::FrameStatus::Closed:
            case xpc::FrameStatus::Truncated:
                return refused();
            case xpc::FrameStatus::TooLarge:
                return Error{ErrorKind::Failure,
                             "The fan helper sent a reply too large to be one of its own.", 0};
            case xpc::FrameStatus::IoError:
                return transferError(frame.error);
            case xpc::FrameStatus::TimedOut:
                return transferError(ETIMEDOUT);
        }
        auto reply = helperwire::decodeReply(frame.body);
        if (!reply) return Error{ErrorKind::Failure, "The fan helper sent a malformed reply.", 0};
        return std::move(*reply);
    }

private:
    Error connectError(int err) const {
        switch (err) {
            case ENOENT:
            case ECONNREFUSED:
            case ENOTDIR:
                return unavailable("The fan helper is not running (nothing listens at " + path_ + ")." +
                                   kStartHint);
            case EACCES:
            case EPERM:
                return Error{ErrorKind::PermissionDenied,
                             "The fan helper's socket " + path_ + " may not be opened." + kPermissionHint,
                             err};
            case EAGAIN:
            case ETIMEDOUT:
                return Error{ErrorKind::Timeout,
                             "The fan helper did not take the connection within " + seconds(connectTimeout_) +
                                 " s." + kStartHint,
                             err};
            default:
                return unavailable("Cannot connect to the fan helper at " + path_ + ": " +
                                   std::strerror(err) + "." + kStartHint);
        }
    }

    Error transferError(int err) const {
        if (err == EPIPE || err == ECONNRESET) return refused();
        if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT)
            return Error{ErrorKind::Timeout,
                         "The fan helper did not answer within " + seconds(callTimeout_) +
                             " s; restart it (sudo systemctl restart com.orvane.Tessary.SMCHelper.service).",
                         err};
        return Error{ErrorKind::Failure,
                     std::string("The connection to the fan helper failed: ") + std::strerror(err), err};
    }

    static Error refused() {
        return unavailable(
            std::string("The fan helper refused this application (it closed the connection without "
                        "answering).") +
            kRefusedHint);
    }

    const std::string& path_;
    std::chrono::milliseconds connectTimeout_;
    std::chrono::milliseconds callTimeout_;
};

Status statusFrom(Result<Reply> reply) {
    if (!reply) return std::move(reply).error();
    if (const auto* status = std::get_if<helperwire::StatusReply>(&reply.value())) {
        if (status->success) return {};
        return Error{ErrorKind::Failure, status->message.value_or("The fan helper reported a failure."), 0};
    }
    if (const auto* error = std::get_if<helperwire::ErrorReply>(&reply.value()))
        return Error{ErrorKind::Failure, "The fan helper rejected the request: " + error->message, 0};
    return Error{ErrorKind::Failure, "The fan helper answered with a reply of another operation.", 0};
}

}  // namespace

std::string helperSocketPathFromEnvironment() {
    const char* value = std::getenv(helperwire::kSocketPathVariable);
    return (value != nullptr && *value != '\0') ? std::string(value)
                                                : std::string(helperwire::kDefaultSocketPath);
}

SocketFanHelper::SocketFanHelper(std::string socketPath, std::chrono::milliseconds connectTimeout,
                                 std::chrono::milliseconds callTimeout)
    : socketPath_(std::move(socketPath)), connectTimeout_(connectTimeout), callTimeout_(callTimeout) {}

Result<std::string> SocketFanHelper::version() {
    auto reply = Exchange(socketPath_, connectTimeout_, callTimeout_).run(Request::getVersion());
    if (!reply) return std::move(reply).error();
    if (const auto* version = std::get_if<helperwire::VersionReply>(&reply.value())) return version->version;
    Status status = statusFrom(std::move(reply));
    if (!status) return std::move(status).error();
    return Error{ErrorKind::Failure, "The fan helper sent no version.", 0};
}

Status SocketFanHelper::setFanSpeed(std::int64_t fanId, std::int64_t rpm, std::int64_t minRPM,
                                    std::int64_t maxRPM) {
    return statusFrom(Exchange(socketPath_, connectTimeout_, callTimeout_)
                          .run(Request::setFanSpeed(fanId, rpm, minRPM, maxRPM)));
}

Status SocketFanHelper::resetFan(std::int64_t fanId) {
    return statusFrom(Exchange(socketPath_, connectTimeout_, callTimeout_).run(Request::resetFan(fanId)));
}

Status SocketFanHelper::resetAllFans() {
    return statusFrom(Exchange(socketPath_, connectTimeout_, callTimeout_).run(Request::resetAllFans()));
}

Status SocketFanHelper::applyCurve(std::vector<std::uint8_t> curveJSON) {
    return statusFrom(
        Exchange(socketPath_, connectTimeout_, callTimeout_).run(Request::applyCurve(std::move(curveJSON))));
}

Status SocketFanHelper::stopCurve() {
    return statusFrom(Exchange(socketPath_, connectTimeout_, callTimeout_).run(Request::stopCurve()));
}

}  // namespace tessary::app
