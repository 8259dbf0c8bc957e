#pragma once

// The application's end of the fan helper: the six operations over one kept connection, with a
// time limit on connecting and on every call, so a helper that is missing, stuck or refusing us
// costs a clear error and never a hang.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Services/SMCHelperProtocol.hpp"
#include "Services/SMCHelperWire.hpp"
#include "platform/base/Result.hpp"

namespace tessary::app {

/// What the fan tools need of the helper. Errors: Unavailable (not installed, not running, or
/// it refused this program), Timeout (it did not answer in time), Failure (it answered false;
/// the message is the helper's own text).
class FanHelper {
public:
    virtual ~FanHelper() = default;
    virtual Result<std::string> version() = 0;
    virtual Status setFanSpeed(std::int64_t fanId, std::int64_t rpm, std::int64_t minRPM,
                               std::int64_t maxRPM) = 0;
    virtual Status resetFan(std::int64_t fanId) = 0;
    virtual Status resetAllFans() = 0;
    virtual Status applyCurve(std::vector<std::uint8_t> curveJSON) = 0;
    virtual Status stopCurve() = 0;
};

/// The helper at the socket TESSARY_HELPER_SOCKET names, else the helper's default socket.
std::string helperSocketPathFromEnvironment();

/// The helper over its Unix socket (platform/xpc framing, Services/SMCHelperWire requests).
///
/// One connection is kept for every operation (the helper checks its peer once per connection),
/// made on the first operation and again after a loss. An operation that finds the kept
/// connection closed (the helper restarted, or closed it after its idle time) is sent once more
/// on a fresh one; the six operations set a state, so sending one twice leaves what once does.
/// A time-out, a malformed reply or any other failure drops the connection, so a late reply
/// is never taken for the next operation's.
///
/// Thread-safe: one operation uses the connection at a time, and no lock is held while it
/// waits on the socket. An operation that arrives while another is under way waits for it,
/// for at most the time the one under way may take (two connects and two calls), and then
/// reports the helper busy rather than waiting longer.
class SocketFanHelper final : public FanHelper {
public:
    static constexpr std::chrono::milliseconds kDefaultConnectTimeout{2000};
    /// Covers the helper's longest operation with room to spare, so an operation that succeeds
    /// late is never reported as a time-out; a helper that hangs is still found out (and killed
    /// by its service manager's watchdog).
    static constexpr std::chrono::milliseconds kDefaultCallTimeout{kHelperLongestOperation +
                                                                   std::chrono::seconds(4)};

    explicit SocketFanHelper(std::string socketPath,
                             std::chrono::milliseconds connectTimeout = kDefaultConnectTimeout,
                             std::chrono::milliseconds callTimeout = kDefaultCallTimeout);

    Result<std::string> version() override;
    Status setFanSpeed(std::int64_t fanId, std::int64_t rpm, std::int64_t minRPM,
                       std::int64_t maxRPM) override;
    Status resetFan(std::int64_t fanId) override;
    Status resetAllFans() override;
    Status applyCurve(std::vector<std::uint8_t> curveJSON) override;
    Status stopCurve() override;

    const std::string& socketPath() const { return socketPath_; }

private:
    Result<helperwire::Reply> exchange(const helperwire::Request& request);

    std::string socketPath_;
    std::chrono::milliseconds connectTimeout_;
    std::chrono::milliseconds callTimeout_;

    std::mutex mutex_;  // guards busy_ and connection_, never held across a socket wait
    std::condition_variable idle_;
    bool busy_ = false;  // an operation has taken connection_ out and is using it
    std::unique_ptr<helperwire::SMCHelperClient> connection_;
};

}  // namespace tessary::app
