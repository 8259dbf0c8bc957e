#include "app/collectors/MachineCollector.hpp"

#include "app/collectors/BatteryCollector.hpp"
#include "app/collectors/CpuCollector.hpp"
#include "app/collectors/DiskCollector.hpp"
#include "app/collectors/GpuCollector.hpp"
#include "app/collectors/MemoryCollector.hpp"
#include "app/collectors/NetworkCollector.hpp"
#include "app/collectors/ProcessCollector.hpp"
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
    setSettings(std::move(settings));
    attachSmc(SmcCollector::transportFromEnvironment());
}

MachineCollector::~MachineCollector() = default;

MachineReadings MachineCollector::sample() {
    std::lock_guard<std::mutex> guard(sampleMutex_);
    MachineReadings readings;
    readings.takenAtUnixSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(wallClock_.now().time_since_epoch()).count();
    readings.thermal = thermal_->sample();
    if (smc_) smc_->addTo(readings.thermal);
    readings.cpu = cpu_->sample(readings.thermal);
    readings.memory = memory_->sample();
    readings.gpu = gpu_->sample();
    readings.battery = battery_->sample();
    readings.disks = disks_->sample();
    readings.network = network_->sample();
    dropImplausibleReadings(readings);
    makeNamesReadable(readings);
    return readings;
}

std::vector<ProcessReading> MachineCollector::topProcesses(ProcessSort sortBy, int limit, bool groupByApp,
                                                           std::chrono::milliseconds interval) {
    std::lock_guard<std::mutex> guard(processMutex_);
    auto top = processes_->top(sortBy == ProcessSort::Memory, limit, groupByApp, interval);
    // Other users choose their processes' names: nothing of theirs may reach a terminal raw.
    for (auto& process : top) process.name = readableName(process.name);
    return top;
}

void MachineCollector::attachSmc(std::shared_ptr<smc::SMCTransport> transport) {
    std::lock_guard<std::mutex> guard(sampleMutex_);
    smc_ = transport ? std::make_unique<SmcCollector>(std::move(transport)) : nullptr;
}

void MachineCollector::setSettings(CollectorSettings settings) {
    std::lock_guard<std::mutex> guard(sampleMutex_);
    network_->setPublicIPURL(settings.publicIPURL);
    disks_->setReadSmart(settings.readSmart);
}

}  // namespace tessary::app
