#pragma once

// Fans and CPU temperature keys of an SMC, where one is configured (on Linux: the simulator's
// socket named by TESSARY_SMC_SIM_SOCKET), so a simulated machine's sensors and fans appear
// beside the hwmon ones.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Services/Collectors/SMCConnection.hpp"
#include "app/collectors/SourceFiles.hpp"
#include "app/model/Readings.hpp"
#include "platform/smc/SMCTransport.hpp"

namespace tessary::app {

class SmcCollector {
public:
    /// The CPU temperature keys looked for, in order of preference.
    static const std::vector<std::string>& cpuTemperatureKeys();
    /// The simulator's client when TESSARY_SMC_SIM_SOCKET names a socket, else nothing.
    static std::shared_ptr<smc::SMCTransport> transportFromEnvironment();

    explicit SmcCollector(std::shared_ptr<smc::SMCTransport> transport);

    /// Adds the SMC's fans (ids are the SMC's fan indexes; other fans are numbered after them)
    /// and temperature keys (chip "SMC") to `thermal`. The CPU temperature is the hottest CPU
    /// key where no CPU chip gave one. Nothing is added while the SMC does not answer.
    void addTo(ThermalReadings& thermal);

private:
    std::optional<double> readNumber(smc::ConnectionHandle handle, const std::string& key);

    SMCConnection connection_;
    MissingSourceLog log_;
    std::optional<std::vector<std::string>> presentTemperatureKeys_;  // probed once
};

}  // namespace tessary::app
