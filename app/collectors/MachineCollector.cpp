/*
 * Owns the individual collectors and combines their results into one machine-wide reading, with a
 * separate path for the process list. Settings and the SMC source can be replaced at any time:
 * they are stored under settingsMutex_ and picked up by the next sample() computation, which
 * applies them before it reads anything. Process measurements go through their own holder, so they
 * are taken independently of sample().
 */
#include "app/collectors/MachineCollector.hpp"

#include "app/collectors/BatteryCollector.hpp"
#include "app/collectors/CpuCollector.hpp"
#include "app/collectors/DiskCollector.hpp"
#include "app/collectors/GpuCollector.hpp"
#include "app/collectors/MemoryCollector.hpp"
#include "app/collectors/NetworkCollector.hpp"
#include "app/collectors/SmcCollector.hpp"
#include "app/collectors/ThermalCollector.hpp"

namespace tessary::app {

MachineCollector::MachineCollector(SourceRoots roots, const Clock& clock, Sleeper& sleeper,
                                   CollectorSettings settings, const foundation::WallClock& wallClock)
    : roots_(std::move(roots)),
      clock_(clock),
      sleeper_(sleeper),
      wallClock_(wallClock),
      cpu_(std::make_unique<CpuCollector>(roots_, clock_)),
      memory_(std::make_unique<MemoryCollector>(roots_)),
      gpu_(std::make_unique<GpuCollector>(roots_)),
      thermal_(std::make_unique<ThermalCollector>(roots_, clock_)),
      battery_(std::make_unique<BatteryCollector>(roots_)),
      disks_(std::make_unique<DiskCollector>(roots_, clock_, sleeper_)),
      network_(std::make_unique<NetworkCollector>(roots_, clock_)),
      processes_(std::make_unique<ProcessCollector>(roots_, clock_, sleeper_)) {
    // This only stores the settings; the first sample hands them to the collectors.
    setSettings(std::move(settings));
    attachSmc(SmcCollector::transportFromEnvironment());
}

// Destroying the owned collectors needs their complete types, which are included here.
MachineCollector::~MachineCollector() = default;

MachineReadings MachineCollector::sample() {
    auto taken = sampling_.get(true, [this] {
        std::shared_ptr<SmcCollector> smc;
        std::optional<CollectorSettings> settings;
        {
            // The lock covers only this hand-over, so a slow sample does not block setSettings()
            // or attachSmc(). The copied pointer keeps the SMC collector alive if attachSmc()
            // replaces it meanwhile.
            std::lock_guard<std::mutex> guard(settingsMutex_);
            smc = smc_;
            settings = std::move(pendingSettings_);
            // A moved-from optional still counts as filled; without the reset the next sample
            // would apply emptied settings.
            pendingSettings_.reset();
        }
        if (settings) {
            network_->setPublicIPURL(settings->publicIPURL);
            disks_->setReadSmart(settings->readSmart);
        }
        MachineReadings readings;
        readings.takenAtUnixSeconds =
            std::chrono::duration_cast<std::chrono::seconds>(wallClock_.now().time_since_epoch()).count();
        // Thermal comes first and the SMC adds to it before the CPU collector runs, because that
        // one takes the thermal readings as input.
        readings.thermal = thermal_->sample();
        if (smc) smc->addTo(readings.thermal);
        readings.cpu = cpu_->sample(readings.thermal);
        readings.memory = memory_->sample();
        readings.gpu = gpu_->sample();
        readings.battery = battery_->sample();
        readings.disks = disks_->sample();
        readings.network = network_->sample();
        dropImplausibleReadings(readings);
        makeNamesReadable(readings);
        return readings;
    });
    return *taken;
}

std::vector<ProcessReading> MachineCollector::topProcesses(ProcessSort sortBy, int limit, bool groupByApp,
                                                           std::chrono::milliseconds interval) {
    // Only the interval shapes the measurement. Sorting, limit and grouping are applied afterwards
    // in present(), so they do not affect what is measured.
    auto measurement =
        processMeasurement_.get(interval, [this, interval] { return processes_->measure(interval); });
    auto top = processes_->present(*measurement, sortBy == ProcessSort::Memory, limit, groupByApp);
    // Other users choose their processes' names: nothing of theirs may reach a terminal raw.
    // Only the names shown are made readable, once each.
    for (auto& process : top) process.name = readableName(process.name);
    return top;
}

void MachineCollector::attachSmc(std::shared_ptr<smc::SMCTransport> transport) {
    // A null transport detaches the SMC, and later samples skip it. The collector is built before
    // the lock is taken, to keep the locked part short.
    auto smc = transport ? std::make_shared<SmcCollector>(std::move(transport)) : nullptr;
    std::lock_guard<std::mutex> guard(settingsMutex_);
    smc_ = std::move(smc);
}

void MachineCollector::setSettings(CollectorSettings settings) {
    std::lock_guard<std::mutex> guard(settingsMutex_);
    // Settings not yet applied are overwritten: after two calls between samples, only the second
    // takes effect.
    pendingSettings_ = std::move(settings);
}

}  // namespace tessary::app
