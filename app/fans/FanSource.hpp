#pragma once

// Where the fan tools read the fans: the SMC (unprivileged key reads through SMCConnection on
// the configured transport), else the hwmon fans the collectors found. Only SMC fans can be
// driven, since the helper drives the SMC.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Services/Collectors/SMCConnection.hpp"
#include "app/model/Readings.hpp"
#include "platform/smc/SMCTransport.hpp"

namespace tessary::app {

struct FanSet {
    std::vector<FanReading> fans;
    bool controllable = false;  ///< true when the fans are the SMC's, which the helper drives
    /// When not controllable: why, as the end of a sentence ("no SMC driver is loaded here").
    std::string whyNotControllable = {};
};

class FanSource {
public:
    virtual ~FanSource() = default;
    /// The fans now. Never blocks for long: the SMC transport has its own time limit.
    virtual FanSet readFans() = 0;
};

/// Fans from the SMC keys: FNum (else F0Ac, F1Ac, ... while they exist), F{n}Ac, F{n}Mn, F{n}Mx
/// and the mode key F{n}md or F{n}Md (nonzero: manual). Nothing when the SMC cannot be opened.
class SMCFanReader {
public:
    static constexpr int kMaxFans = 10;
    explicit SMCFanReader(std::shared_ptr<smc::SMCTransport> transport);
    std::optional<std::vector<FanReading>> read();

private:
    SMCConnection connection_;
};

/// The SMC's fans when the SMC answers with at least one fan, else `fallback()` (the hwmon fans
/// of the latest readings), which the helper cannot drive. A null transport means no SMC.
class MachineFanSource final : public FanSource {
public:
    MachineFanSource(std::shared_ptr<smc::SMCTransport> transport,
                     std::function<std::vector<FanReading>()> fallback);
    FanSet readFans() override;

private:
    std::unique_ptr<SMCFanReader> smc_;
    std::function<std::vector<FanReading>()> fallback_;
};

/// The SMC the environment configures (TESSARY_SMC_TRANSPORT: the applesmc or macsmc kernel
/// driver, or the simulator at TESSARY_SMC_SIM_SOCKET), nothing when there is none.
std::shared_ptr<smc::SMCTransport> smcTransportFromEnvironment();

}  // namespace tessary::app
