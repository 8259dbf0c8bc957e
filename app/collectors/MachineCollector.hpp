#pragma once

// Everything the sampler reads off the machine, behind one call. The service's sampler thread
// calls sample() once a second; rates (CPU load, disk and network bytes per second) are the
// difference to the previous call, so the first sample has them empty. topProcesses() is for
// the agent tool and measures on its own, over an interval it sleeps through the injected
// sleeper.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/collectors/ProcessCollector.hpp"
#include "app/collectors/SharedMeasurement.hpp"
#include "app/collectors/SourceRoots.hpp"
#include "app/model/Readings.hpp"
#include "platform/base/Time.hpp"
#include "platform/foundation/Date.hpp"

namespace tessary::smc {
class SMCTransport;
}

namespace tessary::app {

class CpuCollector;
class MemoryCollector;
class GpuCollector;
class ThermalCollector;
class BatteryCollector;
class DiskCollector;
class NetworkCollector;
class SmcCollector;

/// Settings the user can change; re-applied with setSettings() (for instance on SIGHUP).
struct CollectorSettings {
    /// Where to ask for the public address (http:// or https://, no credentials); empty means
    /// never ask, so nothing leaves the machine unless the user names a URL.
    std::string publicIPURL;
    /// Ask drives for their SMART health (needs read access to the block devices; where
    /// it is refused the drive reads "Unknown").
    bool readSmart = true;
};

class MachineCollector {
public:
    /// `clock`, `sleeper` and `wallClock` must outlive the collector; `wallClock` gives each
    /// reading its takenAtUnixSeconds (injected so tests can pin it).
    MachineCollector(SourceRoots roots, const Clock& clock, Sleeper& sleeper, CollectorSettings settings = {},
                     const foundation::WallClock& wallClock = foundation::SystemWallClock::instance());
    ~MachineCollector();
    MachineCollector(const MachineCollector&) = delete;
    MachineCollector& operator=(const MachineCollector&) = delete;

    /// One reading of every source. Cheap: file reads under the two roots, one statvfs per
    /// volume on a worker (waited for at most DiskCollector::kVolumeTimeLimit); SMART is re-read
    /// at most once a minute, the public address at most once every ten minutes. Safe to call
    /// from several threads and while another calls topProcesses(): a call made while a sample
    /// is being taken answers with that sample.
    MachineReadings sample();

    /// The busiest processes: two snapshots of every process `interval` apart (the sleeper
    /// waits), CPU percent of one core over that interval, resident memory. With groupByApp,
    /// processes of one desktop application (its systemd user unit) or of one executable
    /// are summed into one entry with processCount. `limit` is clamped to at least 1. Requests
    /// made while a measurement over the same interval runs are answered from it; others wait
    /// for it to end and share the next.
    std::vector<ProcessReading> topProcesses(ProcessSort sortBy, int limit, bool groupByApp,
                                             std::chrono::milliseconds interval = std::chrono::seconds(1));

    void setSettings(CollectorSettings settings);

    /// Reads fans and CPU temperature keys from an SMC as well (nullptr: none). The
    /// constructor attaches the simulator when TESSARY_SMC_SIM_SOCKET names its socket.
    void attachSmc(std::shared_ptr<smc::SMCTransport> transport);
    const SourceRoots& roots() const { return roots_; }

private:
    SourceRoots roots_;
    const Clock& clock_;
    Sleeper& sleeper_;
    const foundation::WallClock& wallClock_;

    // sample() runs the collectors below on one thread at a time (a caller that arrives while a
    // sample is being taken gets that sample), with no lock held while it reads.
    SharedMeasurement<MachineReadings, bool> sampling_;
    std::unique_ptr<CpuCollector> cpu_;
    std::unique_ptr<MemoryCollector> memory_;
    std::unique_ptr<GpuCollector> gpu_;
    std::unique_ptr<ThermalCollector> thermal_;
    std::unique_ptr<BatteryCollector> battery_;
    std::unique_ptr<DiskCollector> disks_;
    std::unique_ptr<NetworkCollector> network_;

    std::mutex settingsMutex_;  // guards pendingSettings_ and smc_, never held while reading
    std::optional<CollectorSettings> pendingSettings_;  // applied by the next sample
    std::shared_ptr<SmcCollector> smc_;

    // One process measurement serves every request that arrives while it runs.
    SharedMeasurement<ProcessMeasurement, std::chrono::milliseconds> processMeasurement_;
    std::unique_ptr<ProcessCollector> processes_;
};

}  // namespace tessary::app
