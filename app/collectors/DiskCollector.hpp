#pragma once

// Volumes from /proc/self/mountinfo and statvfs, throughput from /proc/diskstats summed over
// whole disks, and SMART health per drive.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/collectors/KeptSources.hpp"
#include "app/collectors/SourceFiles.hpp"
#include "app/collectors/SourceRoots.hpp"
#include "app/model/Readings.hpp"
#include "platform/base/Time.hpp"
#include "platform/log/Logger.hpp"

namespace tessary::app {

struct VolumeSpace {
    std::uint64_t blockSize = 0;        ///< f_frsize
    std::uint64_t blocks = 0;           ///< f_blocks
    std::uint64_t freeBlocks = 0;       ///< f_bfree
    std::uint64_t availableBlocks = 0;  ///< f_bavail
};
/// statvfs of a mount point; empty when it fails.
using SpaceReader = std::function<std::optional<VolumeSpace>(const std::string& mountPoint)>;
SpaceReader statvfsSpace();

/// SMART health of a whole disk by kernel name ("sda", "nvme0n1"); empty when the disk could
/// not be asked now (asleep), so the last known health stays.
using SmartReader = std::function<std::optional<SmartStatus>(const std::string& name)>;
/// libatasmart for ATA disks, the NVMe health log for NVMe namespaces, both through /dev;
/// Unknown where the device cannot be opened (usually: not root) or does not answer. A
/// sleeping ATA disk is not woken.
SmartReader deviceSmart();

/// One mount worth showing, as mountinfo describes it.
struct MountEntry {
    std::string mountPoint;
    std::string device;
    std::string fileSystem;
};
/// Real file systems from mountinfo text: pseudo, network, squashfs and duplicate mounts of
/// one device left out; the root first, and always there whatever its type.
std::vector<MountEntry> realMounts(const std::string& mountinfo);

class DiskCollector {
public:
    /// How long a sample waits for the volumes' sizes. statvfs of a mount whose file system does
    /// not answer (a hung FUSE daemon, a dying disk) blocks its caller in the kernel for good, so
    /// it runs on a worker thread; a volume that has not answered in this time is left out.
    static constexpr std::chrono::milliseconds kVolumeTimeLimit{500};

    /// `clock` and `sleeper` (which paces the wait for the worker) must outlive the collector.
    DiskCollector(SourceRoots roots, const Clock& clock, Sleeper& sleeper, SpaceReader space = statvfsSpace(),
                  SmartReader smart = deviceSmart());
    /// Never waits for a worker: one stuck in a file system is left to it.
    ~DiskCollector();
    DiskCollector(const DiskCollector&) = delete;
    DiskCollector& operator=(const DiskCollector&) = delete;

    DiskReadings sample();
    void setReadSmart(bool readSmart) { readSmart_ = readSmart; }

    /// What the volume workers share with the collector; it outlives both (see DiskCollector.cpp).
    struct VolumeWorkers;

private:
    struct Counters {
        std::uint64_t readSectors = 0, writtenSectors = 0;
        Clock::TimePoint at;
    };
    /// Sizes of `mounts` measured off this thread: fresh where the worker answered in time, the
    /// previous answer where it never got to a volume, nothing for a volume that hangs.
    std::map<std::string, VolumeSpace> measureVolumes(const std::vector<MountEntry>& mounts);

    SourceRoots roots_;
    const Clock& clock_;
    Sleeper& sleeper_;
    SmartReader smart_;
    bool readSmart_ = true;
    MissingSourceLog log_;
    KeptSources files_;
    std::string mountinfo_;                  // the last mount table read, its storage reused
    std::map<std::string, bool> hasDevice_;  // block device -> backed by hardware, per layout
    std::uint64_t hasDeviceLayout_ = 0;
    log::Logger volumeLog_;
    std::shared_ptr<VolumeWorkers> workers_;
    std::optional<Counters> previous_;
    std::map<std::string, SmartStatus> smartCache_;
    std::optional<Clock::TimePoint> smartReadAt_;
};

}  // namespace tessary::app
