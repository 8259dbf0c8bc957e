#pragma once

// The application's end of the fan helper: the six operations, each over its own short
// connection with a time limit on connecting and on every call, so a helper that is missing,
// stuck or refusing us costs a clear error and never a hang.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "Services/SMCHelperProtocol.hpp"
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
    std::string socketPath_;
    std::chrono::milliseconds connectTimeout_;
    std::chrono::milliseconds callTimeout_;
};

}  // namespace tessary::app
