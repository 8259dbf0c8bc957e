#pragma once

// The application's one look at the SMC: the transport the environment chooses (chosen once per
// process), the one reader of its fans that the sampler and the fan tools share, and the
// collector that adds a simulated SMC's fans and CPU keys to the readings.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Services/Collectors/SMCConnection.hpp"
#include "app/collectors/SourceFiles.hpp"
#include "app/model/Readings.hpp"
#include "platform/smc/SMCTransport.hpp"
#include "platform/smc/SMCTransportFactory.hpp"

namespace tessary::app {

/// The SMC this process reads, as TESSARY_SMC_TRANSPORT and its companions choose it
/// (platform/smc/SMCTransportFactory), made on first use and the same for the whole process:
/// the helper drives the fans of this very choice, so the application numbers them alike.
const smc::SMCTransportChoice& smcFromEnvironment();
/// Its transport; nothing when the environment chooses none.
std::shared_ptr<smc::SMCTransport> smcTransportFromEnvironment();

/// The fans an SMC reports: FNum (else F0Ac, F1Ac, ... while they answer), at most 10; per fan
/// F{n}Ac, F{n}Mn, F{n}Mx and the mode key F{n}md or F{n}Md (a nonzero byte: manual; no mode
/// key: automatic), decoded with the SMC's own codec. Fans are named "Fan 0", "Fan 1", ...
/// after their index, which is their id, as the helper and tessary-fanctl number them; on a
/// PC's hwmon PWM transport after their chip and channel ("nct6798 pwm2"), and a fan not yet
/// calibrated has no range (it reads 0–0) and is listed in `uncalibrated`.
class SMCFanReader {
public:
    static constexpr int kMaxFans = 10;

    struct Fans {
        std::vector<FanReading> fans;
        std::vector<int> uncalibrated;  ///< ids of PC fans the helper keeps read-only until calibrated
    };

    explicit SMCFanReader(std::shared_ptr<smc::SMCTransport> transport);
    /// Nothing when the SMC cannot be opened.
    std::optional<Fans> read();

private:
    std::shared_ptr<smc::SMCTransport> transport_;  // to ask a hwmon transport for its channels
    SMCConnection connection_;
};

/// Adds a simulated SMC's fans and CPU temperature keys to the readings. A kernel driver's fans
/// and sensors (applesmc, macsmc-hwmon, a PC's hwmon chips) are hwmon devices the thermal
/// collector reads already, so they are not added twice.
class SmcCollector {
public:
    /// The CPU temperature keys looked for, in order of preference.
    static const std::vector<std::string>& cpuTemperatureKeys();
    /// The environment's SMC when it is the simulator (smcFromEnvironment), else nothing.
    static std::shared_ptr<smc::SMCTransport> transportFromEnvironment();

    explicit SmcCollector(std::shared_ptr<smc::SMCTransport> transport);

    /// Adds the SMC's fans (ids are the SMC's fan indexes; other fans are numbered after them)
    /// and temperature keys (chip "SMC") to `thermal`. The CPU temperature is the hottest CPU
    /// key where no CPU chip gave one. Nothing is added while the SMC does not answer.
    void addTo(ThermalReadings& thermal);

private:
    std::optional<double> readTemperature(smc::ConnectionHandle handle, const std::string& key);

    SMCFanReader fans_;
    SMCConnection connection_;
    MissingSourceLog log_;
    std::optional<std::vector<std::string>> presentTemperatureKeys_;  // probed once
};

}  // namespace tessary::app
