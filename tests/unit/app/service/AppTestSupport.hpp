#pragma once

// Fakes the application's unit tests (and its benchmarks) share: a readings source that records
// what it was asked, a wall clock set by hand, a laptop's readings worked out by hand, and a
// machine with no fan helper and no fans of its own.

#include <array>
#include <mutex>
#include <vector>

#include "app/fans/FanHelperClient.hpp"
#include "app/fans/FanSource.hpp"
#include "app/service/ReadingsSource.hpp"
#include "platform/foundation/Date.hpp"

namespace tessary::app::testing {

class ManualWallClock final : public foundation::WallClock {
public:
    explicit ManualWallClock(std::int64_t unixSeconds) { set(unixSeconds); }
    foundation::Date now() const override {
        std::lock_guard<std::mutex> guard(mutex_);
        return now_;
    }
    void set(std::int64_t unixSeconds) {
        std::lock_guard<std::mutex> guard(mutex_);
        now_ = foundation::Date{std::chrono::seconds(unixSeconds)};
    }
    void advance(std::int64_t seconds) {
        std::lock_guard<std::mutex> guard(mutex_);
        now_ += std::chrono::seconds(seconds);
    }

private:
    mutable std::mutex mutex_;  // guards now_
    foundation::Date now_;
};

/// No fan helper: every command is refused the way a helper that is not running refuses it.
class AbsentFanHelper final : public FanHelper {
public:
    Result<std::string> version() override { return absent(); }
    Status setFanSpeed(std::int64_t, std::int64_t, std::int64_t, std::int64_t) override { return absent(); }
    Status resetFan(std::int64_t) override { return absent(); }
    Status resetAllFans() override { return absent(); }
    Status applyCurve(std::vector<std::uint8_t>) override { return absent(); }
    Status stopCurve() override { return absent(); }

private:
    static Error absent() { return Error{ErrorKind::Unavailable, "no fan helper here", 0}; }
};

/// A machine whose fans the firmware keeps to itself.
class NoFanSource final : public FanSource {
public:
    FanSet readFans() override { return {}; }
};

/// When the readings below were taken (unix seconds), so replies built at that time are fresh.
inline constexpr std::int64_t kReadingsTakenAt = 1'800'000'000;

/// A laptop: 4 CPUs, 16 GiB, a battery at 80% of design, one fan, one AMD GPU, a root volume.
inline MachineReadings laptopReadings() {
    MachineReadings r;
    r.takenAtUnixSeconds = kReadingsTakenAt;
    r.cpu.totalPercent = 42;
    r.cpu.userPercent = 30;
    r.cpu.systemPercent = 12;
    r.cpu.cores = {{0, 50}, {1, 40}, {2, 38}, {3, 40}};
    r.cpu.logicalCpuCount = 4;
    r.cpu.frequencyMHz = 2400;
    r.cpu.loadAverages = std::array<double, 3>{1.254, 0.5, 0.25};
    r.cpu.runnableTasks = 3;
    r.cpu.totalTasks = 412;
    r.cpu.uptimeSeconds = 3725.9;
    r.memory.totalBytes = 16ull << 30;
    r.memory.usedBytes = 8ull << 30;
    r.memory.usedPercent = 50;
    r.memory.pressure = MemoryPressure::Nominal;
    r.gpu.gpus = {{"Radeon RX 6600", 25.0, 1ull << 30, 8ull << 30, 55.0}};
    r.thermal.sensors = {{"k10temp", "Tctl", 61.5}, {"nvme", "Composite", 40}};
    r.thermal.cpuTemperatureCelsius = 61.5;
    r.thermal.fans = {{1, "cpu_fan", 2000.0, 1000.0, 4000.0, std::nullopt}};
    r.battery.hasBattery = true;
    r.battery.percent = 77;
    r.battery.charging = true;
    r.battery.pluggedIn = true;
    r.battery.maximumCapacityPercent = 80;
    r.battery.cycleCount = 312;
    r.battery.devices = {{"MX Master", "mouse", 60.0}};
    r.disks.volumes = {{"/", "/dev/nvme0n1p2", "ext4", 500'000'000'000ull, 100'000'000'000ull, 80}};
    r.disks.readBytesPerSec = 1024;
    r.disks.writeBytesPerSec = 2048;
    r.disks.drives = {{"nvme0n1", "Fast SSD", SmartStatus::Verified}};
    r.network.online = true;
    r.network.downloadBytesPerSec = 1500;
    r.network.uploadBytesPerSec = 500;
    r.network.interfaces = {{"wlan0", 1500.0, 500.0, {"192.168.1.20"}, true}};
    r.network.privateIP = "192.168.1.20";
    return r;
}

/// A machine with none of the optional readings: no GPU, battery, fans, temperatures or rates.
inline MachineReadings bareReadings() {
    MachineReadings r;
    r.takenAtUnixSeconds = kReadingsTakenAt;
    r.cpu.totalPercent = 5;
    r.cpu.cores = {{0, 5}};
    r.cpu.logicalCpuCount = 1;
    r.memory.totalBytes = 1ull << 30;
    r.memory.usedPercent = 20;
    return r;
}

class FakeReadingsSource final : public ReadingsSource {
public:
    MachineReadings sample() override {
        std::lock_guard<std::mutex> guard(mutex_);
        ++samples;
        return next;
    }
    std::vector<ProcessReading> topProcesses(ProcessSort sort, int limit, bool grouped) override {
        std::lock_guard<std::mutex> guard(mutex_);
        asked.push_back({sort, limit, grouped});
        std::vector<ProcessReading> out = processes;
        if (static_cast<int>(out.size()) > limit) out.resize(static_cast<std::size_t>(limit));
        return out;
    }
    void setPublicIPURL(const std::string& url) override {
        std::lock_guard<std::mutex> guard(mutex_);
        publicIPURLs.push_back(url);
    }

    struct Asked {
        ProcessSort sort;
        int limit;
        bool grouped;
    };
    std::mutex mutex_;  // guards everything below
    MachineReadings next = laptopReadings();
    std::vector<ProcessReading> processes;
    std::vector<Asked> asked;
    std::vector<std::string> publicIPURLs;
    int samples = 0;
};

}  // namespace tessary::app::testing
