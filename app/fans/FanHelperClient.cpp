/*
 * Carries each fan operation to the helper over one connection that is kept between calls. The
 * public methods build a request and pass it to exchange, which takes the connection out of the
 * object, sends the request, reconnects once if the kept connection had been closed, and puts the
 * connection back. Transport errors are reworded by Errors. Replies that did arrive are turned
 * into a Status by statusFrom, except the version text, which version() picks out itself. The
 * mutex guards only the handover of the connection; busy_ is what keeps a second operation off it
 * meanwhile.
 */
#include "app/fans/FanHelperClient.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include "platform/net/Socket.hpp"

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

// Timeouts are held in milliseconds but shown in seconds: 2000 becomes "2" and 2500 becomes "2.5".
std::string seconds(std::chrono::milliseconds limit) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(limit.count()) / 1000.0);
    return text;
}

Error unavailable(std::string message) { return Error{ErrorKind::Unavailable, std::move(message), 0}; }

// The errors of the helper's client, told again in the user's terms.
class Errors {
public:
    Errors(const std::string& path, std::chrono::milliseconds connectTimeout,
           std::chrono::milliseconds callTimeout)
        : path_(path), connectTimeout_(connectTimeout), callTimeout_(callTimeout) {}
    // For failures before any request was sent. A missing socket and one nobody listens on get the
    // same answer, because the user's next step is the same.
    Error connectError(const Error& error) const {
        switch (error.kind) {
            case ErrorKind::Unavailable:
            case ErrorKind::NotFound:
                return unavailable("The fan helper is not running (nothing listens at " + path_ + ")." +
                                   kStartHint);
            case ErrorKind::PermissionDenied:
                return Error{ErrorKind::PermissionDenied,
                             "The fan helper's socket " + path_ + " may not be opened." + kPermissionHint,
                             error.sysErrno};
            case ErrorKind::Timeout:
                return Error{ErrorKind::Timeout,
                             "The fan helper did not take the connection within " + seconds(connectTimeout_) +
                                 " s." + kStartHint,
                             error.sysErrno};
            // No start hint here, because starting the helper would not change an empty or
            // overlong path.
            case ErrorKind::InvalidArgument:
                return unavailable("The fan helper's socket path is empty or too long: \"" + path_ + "\".");
            default:
                return unavailable("Cannot connect to the fan helper at " + path_ + ": " + error.message +
                                   "." + kStartHint);
        }
    }

    // For failures after a connection was made.
    Error callError(const Error& error) const {
        switch (error.kind) {
            // exchange retries once when a kept connection turns out closed, so an Unavailable
            // that reaches this point came from a fresh connection. That is why it is told as a
            // refusal and not as a lost connection.
            case ErrorKind::Unavailable:
                return unavailable(
                    std::string("The fan helper refused this application (it closed the connection without "
                                "answering).") +
                    kRefusedHint);
            case ErrorKind::Timeout:
                return Error{
                    ErrorKind::Timeout,
                    "The fan helper did not answer within " + seconds(callTimeout_) +
                        " s; restart it (sudo systemctl restart com.orvane.Tessary.SMCHelper.service).",
                    error.sysErrno};
            case ErrorKind::TooLarge:
                return Error{ErrorKind::Failure,
                             "The fan helper sent a reply too large to be one of its own.", 0};
            default:
                // Without an errno the bytes came but were not one of the helper's replies.
                if (error.sysErrno == 0)
                    return Error{ErrorKind::Failure, "The fan helper sent a malformed reply.", 0};
                return Error{ErrorKind::Failure, "The connection to the fan helper failed: " + error.message,
                             error.sysErrno};
        }
    }

    // A reference, not a copy: an Errors object must not outlive the path it was given. exchange
    // builds it on the stack from socketPath_, which lives as long as the client.
    const std::string& path_;
    std::chrono::milliseconds connectTimeout_;
    std::chrono::milliseconds callTimeout_;
};

// Sorts four outcomes: a transport error is passed on unchanged, a status reply counts by its
// success flag, an error reply becomes a Failure with the helper's text, and a reply of some other
// type is a Failure too. Only a status reply with success set gives an ok Status.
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
    // A variable that is set but empty counts as not set. The value is copied into a string at
    // once, because the pointer from getenv can be invalidated by later changes to the
    // environment.
    const char* value = std::getenv(helperwire::kSocketPathVariable);
    return (value != nullptr && *value != '\0') ? std::string(value)
                                                : std::string(helperwire::kDefaultSocketPath);
}

SocketFanHelper::SocketFanHelper(std::string socketPath, std::chrono::milliseconds connectTimeout,
                                 std::chrono::milliseconds callTimeout)
    : socketPath_(std::move(socketPath)), connectTimeout_(connectTimeout), callTimeout_(callTimeout) {}

// Sends one request and returns the helper's reply or an error worded for the user. Once busy_ is
// set, the way out leads through the block at the end that clears it; a return added in between
// would leave later operations waiting until they time out.
Result<Reply> SocketFanHelper::exchange(const Request& request) {
    const Errors errors(socketPath_, connectTimeout_, callTimeout_);
    std::unique_ptr<helperwire::SMCHelperClient> connection;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The longest course is a call on the kept connection, then a connect and a second call on
        // a fresh one. Twice the sum covers that: with limits of 2 s and 5 s, a waiter gives up
        // after 14 s.
        const auto longestOperation = 2 * (connectTimeout_ + callTimeout_);
        // On a time-out the method returns before it has set busy_ or taken the connection, so
        // there is nothing to undo.
        if (!idle_.wait_for(lock, longestOperation, [this] { return !busy_; }))
            return Error{ErrorKind::Timeout,
                         "The fan helper is still busy with another operation after " +
                             seconds(longestOperation) + " s; try again.",
                         0};
        busy_ = true;
        // Moved out while the lock is held, so the socket work below touches only a local
        // variable. It is null on the first operation and after a loss.
        connection = std::move(connection_);
    }
    // Zero would mean "wait for ever" to the socket; a limit this small still ends.
    const auto atLeastOne = [](std::chrono::milliseconds limit) {
        return std::max(limit, std::chrono::milliseconds(1));
    };
    const net::Timeouts timeouts{atLeastOne(connectTimeout_), atLeastOne(callTimeout_),
                                 atLeastOne(callTimeout_)};
    // Only a starting value: each way out of the loop assigns reply first.
    Result<Reply> reply = Error{ErrorKind::Unavailable, "not sent", 0};
    // Runs at most twice. kept is true only if the connection came from an earlier operation; the
    // retry sets it to false, and from then on any outcome leaves the loop.
    for (bool kept = connection != nullptr;;) {
        if (!connection) {
            auto connected = helperwire::SMCHelperClient::connect(socketPath_, timeouts);
            if (!connected) {
                reply = errors.connectError(connected.error());
                break;
            }
            connection = std::make_unique<helperwire::SMCHelperClient>(std::move(connected).value());
        }
        reply = connection->call(request);
        // Any decoded reply counts as success here, even one in which the helper reports an error,
        // so the connection is kept in that case as well.
        if (reply) break;
        connection.reset();  // its state is unknown: a late reply must not answer the next request
        const Error& failure = reply.error();
        // A closed connection can show up as the Unavailable kind or as one of these errno values,
        // depending on whether it was noticed while reading or writing.
        const bool closedUnderUs = failure.kind == ErrorKind::Unavailable || failure.sysErrno == EPIPE ||
                                   failure.sysErrno == ECONNRESET || failure.sysErrno == ENOTCONN;
        // A time-out is not retried, so a helper that hangs costs one call limit and not two. The
        // same closure on a fresh connection is final, which keeps a helper that refuses this
        // program from being asked again and again.
        if (!kept || !closedUnderUs) {
            reply = errors.callError(failure);
            break;
        }
        kept = false;  // the kept connection was gone: once more on a fresh one
    }
    {
        // Puts back the live connection, or null after a failure so that the next operation
        // connects anew. Both members change under one lock, so a waiter that sees busy_ false
        // also sees the returned connection.
        std::lock_guard<std::mutex> guard(mutex_);
        connection_ = std::move(connection);
        busy_ = false;
    }
    // Waking one waiter is enough, since only one can take the connection; it wakes the next when
    // it is done.
    idle_.notify_one();
    return reply;
}

// A version reply is the only success. Anything else goes through statusFrom for the helper's own
// error text, and a plain success status, which carries no version, ends in the last line.
Result<std::string> SocketFanHelper::version() {
    auto reply = exchange(Request::getVersion());
    if (!reply) return std::move(reply).error();
    if (const auto* version = std::get_if<helperwire::VersionReply>(&reply.value())) return version->version;
    Status status = statusFrom(std::move(reply));
    if (!status) return std::move(status).error();
    return Error{ErrorKind::Failure, "The fan helper sent no version.", 0};
}

// The numbers go out as given, without a range check. FanTools clamps the speed into the fan's
// range before it calls this.
Status SocketFanHelper::setFanSpeed(std::int64_t fanId, std::int64_t rpm, std::int64_t minRPM,
                                    std::int64_t maxRPM) {
    return statusFrom(exchange(Request::setFanSpeed(fanId, rpm, minRPM, maxRPM)));
}

Status SocketFanHelper::resetFan(std::int64_t fanId) {
    return statusFrom(exchange(Request::resetFan(fanId)));
}

Status SocketFanHelper::resetAllFans() { return statusFrom(exchange(Request::resetAllFans())); }

// The bytes are passed on without being looked at; FanCurve::helperJSON produces them in the form
// the helper reads.
Status SocketFanHelper::applyCurve(std::vector<std::uint8_t> curveJSON) {
    return statusFrom(exchange(Request::applyCurve(std::move(curveJSON))));
}

Status SocketFanHelper::stopCurve() { return statusFrom(exchange(Request::stopCurve())); }

}  // namespace tessary::app
