#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Version.hpp"

namespace tessary {

/// The Mach service name; also the helper's executable name, bundle identifier and label.
inline constexpr const char* kSMCHelperServiceName = "com.orvane.Tessary.SMCHelper";
/// What getVersion answers, the same text as the helper's CFBundleVersion.
inline constexpr const char* kSMCHelperVersion = kProjectVersion;

/// The longest an operation may take before the helper replies, when every SMC write it makes
/// is refused until its last attempt: reset-all and stop-curve wait for a running curve tick
/// (10 fans, each a mode write and a target write of 10 attempts with a 50 ms pause after each)
/// and then hand back 10 fans (10 attempts each), about 15 s of pauses. The helper checks this
/// against its own constants; a client gives each call at least this long.
inline constexpr std::chrono::milliseconds kHelperLongestOperation{16000};

/// Reply of the five fan operations: success carries no message, failure a fixed text.
using HelperReply = std::function<void(bool success, std::optional<std::string> message)>;
using VersionReply = std::function<void(std::string version)>;

/// The six operations the helper serves to its one authorised client. Each implementation
/// calls the reply exactly once, before the method returns.
///
/// Selectors on the original platform, in order: setFanSpeedWithFanId:rpm:minRPM:maxRPM:withReply:,
/// resetFanWithFanId:withReply:, resetAllFansWithReply:, applyCurveWithCurveJSON:withReply:,
/// stopCurveWithReply:, getVersionWithReply:.
class SMCHelperProtocol {
public:
    virtual ~SMCHelperProtocol() = default;

    virtual void setFanSpeed(std::int64_t fanId, std::int64_t rpm, std::int64_t minRPM, std::int64_t maxRPM,
                             HelperReply reply) = 0;
    virtual void resetFan(std::int64_t fanId, HelperReply reply) = 0;
    virtual void resetAllFans(HelperReply reply) = 0;
    /// `curveJSON` is the curve as bytes, exactly as the client sent them.
    virtual void applyCurve(std::vector<std::uint8_t> curveJSON, HelperReply reply) = 0;
    virtual void stopCurve(HelperReply reply) = 0;
    virtual void getVersion(VersionReply reply) = 0;
};

}  // namespace tessary
