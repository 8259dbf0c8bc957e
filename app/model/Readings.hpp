#pragma once

// What the collectors read off the machine, in the units the agent tools and the widget snapshot
// use. A reading the machine does not have is an empty optional, never a made-up 0.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::app {

struct CoreLoad {
    int id = 0;  ///< logical CPU number as the kernel counts it (cpuN)
    double percent = 0;
};

struct CpuReadings {
    std::optional<double> totalPercent;
    std::optional<double> userPercent;
    std::optional<double> systemPercent;
    std::vector<CoreLoad> cores;                    ///< one per online logical CPU
    std::optional<double> performanceCoresPercent;  ///< hybrid parts only
    std::optional<double> efficiencyCoresPercent;   ///< hybrid parts only
    std::optional<double> frequencyMHz;
    bool throttled = false;
    int logicalCpuCount = 0;
    std::string modelName;  ///< from /proc/cpuinfo, empty when unknown
    /// The load has not had a full interval yet (the first second): it is coming, not missing.
    bool settling = false;
    /// The kernel's run-queue averages over 1, 5 and 15 minutes (/proc/loadavg).
    std::optional<std::array<double, 3>> loadAverages;
    std::optional<int> runnableTasks;  ///< running or ready to run, now
    std::optional<int> totalTasks;     ///< every process and thread
    std::optional<double> uptimeSeconds;
};

enum class MemoryPressure { Nominal, Warning, Critical };
const char* memoryPressureName(MemoryPressure pressure);  ///< "nominal" | "warning" | "critical"

struct MemoryReadings {
    std::optional<std::uint64_t> totalBytes;
    std::optional<std::uint64_t> usedBytes;
    std::optional<double> usedPercent;
    std::optional<std::uint64_t> appBytes;
    std::optional<std::uint64_t> wiredBytes;
    std::optional<std::uint64_t> compressedBytes;
    std::optional<std::uint64_t> cachedBytes;
    std::optional<std::uint64_t> freeBytes;
    std::optional<std::uint64_t> swapUsedBytes;
    std::optional<std::uint64_t> swapTotalBytes;
    std::optional<MemoryPressure> pressure;
};

struct GpuReading {
    std::string name;
    std::optional<double> utilizationPercent;
    std::optional<std::uint64_t> memoryUsedBytes;
    std::optional<std::uint64_t> memoryTotalBytes;
    std::optional<double> temperatureCelsius;
};

struct GpuReadings {
    std::vector<GpuReading> gpus;
};

struct TemperatureSensor {
    std::string chip;
    std::string label;
    double celsius = 0;
};

struct FanReading {
    int id = 0;
    std::string name;
    std::optional<double> rpm;
    std::optional<double> minRpm;
    std::optional<double> maxRpm;
    std::optional<bool> manual;  ///< known only where the source tells (the SMC mode key)
};

struct PowerReading {
    std::string label;
    enum class Unit { Watts, Volts, Amps } unit = Unit::Watts;
    double value = 0;
};

struct ThermalReadings {
    std::vector<TemperatureSensor> sensors;
    std::optional<double> cpuTemperatureCelsius;
    std::optional<double> gpuTemperatureCelsius;
    std::optional<double> cpuCriticalCelsius;  ///< the CPU chip's critical mark, where it has one
    std::vector<FanReading> fans;
    std::vector<PowerReading> power;
    /// The hottest of all sensors, empty when there is none.
    std::optional<double> hottestCelsius() const;
};

struct DeviceBattery {
    std::string name;
    std::string kind;  ///< "mouse", "keyboard", "headset", ... or "device"
    std::optional<double> percent;
};

struct BatteryReadings {
    bool hasBattery = false;
    std::optional<double> percent;
    std::optional<bool> charging;
    std::optional<bool> pluggedIn;
    std::optional<double> timeRemainingMinutes;
    std::optional<int> cycleCount;
    std::optional<double> maximumCapacityPercent;  ///< full charge capacity vs design, percent
    std::optional<double> temperatureCelsius;
    std::vector<DeviceBattery> devices;
};

struct Volume {
    std::string mountPoint;
    std::string device;
    std::string fileSystem;
    std::uint64_t totalBytes = 0;
    std::uint64_t freeBytes = 0;  ///< available to unprivileged users (f_bavail)
    double usedPercent = 0;
};

enum class SmartStatus { Verified, Failing, Unknown };
const char* smartStatusName(SmartStatus status);  ///< "Verified" | "Failing" | "Unknown"

struct Drive {
    std::string name;   ///< kernel name: sda, nvme0n1
    std::string model;  ///< empty when the driver does not say
    SmartStatus smartStatus = SmartStatus::Unknown;
    /// The kernel's cumulative counters since boot (/proc/diskstats sectors × 512); nothing when
    /// the drive has no line there.
    std::optional<std::uint64_t> readBytes = std::nullopt;
    std::optional<std::uint64_t> writtenBytes = std::nullopt;
};

struct DiskReadings {
    std::vector<Volume> volumes;  ///< the root volume first
    std::optional<double> readBytesPerSec;
    std::optional<double> writeBytesPerSec;
    std::vector<Drive> drives;
};

struct InterfaceReading {
    std::string name;
    std::optional<double> downloadBytesPerSec;
    std::optional<double> uploadBytesPerSec;
    std::vector<std::string> addresses;
    bool up = false;
    /// The kernel's cumulative counters since the interface appeared (/proc/net/dev).
    std::optional<std::uint64_t> receivedBytes = std::nullopt;
    std::optional<std::uint64_t> transmittedBytes = std::nullopt;
};

struct NetworkReadings {
    bool online = false;
    std::optional<double> downloadBytesPerSec;
    std::optional<double> uploadBytesPerSec;
    std::vector<InterfaceReading> interfaces;
    std::optional<std::string> privateIP;
    std::optional<std::string> publicIP;
};

struct ProcessReading {
    int pid = 0;
    std::string name;
    double cpuPercent = 0;                     ///< of one core, over the measuring interval
    std::optional<std::uint64_t> memoryBytes;  ///< resident; empty when unreadable or beyond any machine
    int processCount = 1;                      ///< more than 1 when grouped by application
    std::string user{};   ///< the effective user's name, or the uid when it has none; empty when unread
    std::string state{};  ///< the kernel's one-letter state: R running, S sleeping, D disk wait, Z zombie…
    std::string commandLine{};  ///< the arguments joined by blanks; empty for a kernel thread
    bool kernelThread = false;
};

/// How the process list is ranked: by CPU share or by memory.
enum class ProcessSort { Cpu, Memory };

/// One second's view of the whole machine, as the sampler keeps it.
struct MachineReadings {
    std::int64_t takenAtUnixSeconds = 0;
    CpuReadings cpu;
    MemoryReadings memory;
    GpuReadings gpu;
    ThermalReadings thermal;
    BatteryReadings battery;
    DiskReadings disks;
    NetworkReadings network;
};

/// Longest name a reading carries, in characters; longer ones are cut and end in "…".
inline constexpr std::size_t kMaxNameCharacters = 128;

/// A name the machine supplied (a process, sensor, chip, interface, volume or device name) made
/// safe to show: control characters (C0, DEL, C1, and the bidirectional overrides that reorder
/// what a terminal shows) and bytes that are not UTF-8 each become "?", as ps shows them; valid
/// UTF-8 stays; at most kMaxNameCharacters characters.
std::string readableName(std::string_view raw);
/// readableName with room for `maxCharacters` (at least 1) characters, for longer text the
/// machine supplies, such as a command line.
std::string readableText(std::string_view raw, std::size_t maxCharacters);

/// Longest command line a process reading carries, in characters.
inline constexpr std::size_t kMaxCommandLineCharacters = 1024;

/// Passes every name in the readings through readableName.
void makeNamesReadable(MachineReadings& readings);

/// What each kind of sensor can read. A value outside (or not a number at all) comes from a
/// broken sensor or a driver's placeholder, and is a missing reading, never a value to rank,
/// average or show.
struct PlausibleRange {
    double lowest;
    double highest;
    bool holds(double value) const { return value >= lowest && value <= highest; }  // false for NaN
};
inline constexpr PlausibleRange kPlausibleCelsius{-55, 150};  ///< silicon sensors' range
inline constexpr PlausibleRange kPlausiblePercent{0, 100};
inline constexpr PlausibleRange kPlausibleCapacityPercent{0, 200};  ///< new cells exceed design
inline constexpr PlausibleRange kPlausibleRpm{0, 100'000};
inline constexpr PlausibleRange kPlausibleMHz{1, 100'000};
inline constexpr PlausibleRange kPlausibleWatts{0, 100'000};
inline constexpr PlausibleRange kPlausibleVolts{-1'000, 1'000};
inline constexpr PlausibleRange kPlausibleAmps{-1'000, 1'000};
inline constexpr PlausibleRange kPlausibleRate{0, 1e15};        ///< bytes per second
inline constexpr PlausibleRange kPlausibleMinutes{0, 100'000};  ///< battery time left

/// Empties every reading its kind cannot have (and drops sensors, cores and power readings
/// that have none left), so one broken sensor cannot hide the others' values.
void dropImplausibleReadings(MachineReadings& readings);

}  // namespace tessary::app
