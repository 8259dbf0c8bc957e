#pragma once

// Where the fan tools read the fans: the SMC (unprivileged key reads through SMCConnection on
// the transport the environment chooses, which is the helper's: a Mac's SMC driver, a PC's
// hwmon PWM channels or the simulator), else the hwmon fans the collectors found. Only fans
// behind that transport can be driven, since the helper drives them through it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/collectors/SmcCollector.hpp"
#include "app/model/Readings.hpp"
#include "platform/smc/SMCTransport.hpp"

namespace tessary::app {

struct FanSet {
    std::vector<FanReading> fans;
    bool controllable = false;  ///< true when the fans are the SMC's, which the helper drives
    /// When not controllable: why, as the end of a sentence ("no SMC driver is loaded here").
    std::string whyNotControllable = {};
    /// Ids of PC fans the helper keeps read-only until `--calibrate` measured them.
    std::vector<int> uncalibrated = {};
};

class FanSource {
public:
    virtual ~FanSource() = default;
    /// The fans now. Never blocks for long: the SMC transport has its own time limit.
    virtual FanSet readFans() = 0;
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

}  // namespace tessary::app
