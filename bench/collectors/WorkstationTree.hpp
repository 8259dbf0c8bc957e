#pragma once

// A large workstation's /proc and /sys, written at bench time into a temporary folder: 64 CPUs
// with cpufreq and thermal_throttle counters, 10 hwmon chips with 8 temperatures and 2 fans
// each, 6 network interfaces, 8 disks and three RAPL zones. Every file is one the kernel
// documents for that interface (Documentation/hwmon/sysfs-interface, the cpufreq, thermal,
// powercap and procfs pages), with plausible values.

#include <string>
#include <vector>

#include "app/collectors/SourceRoots.hpp"

namespace tessary::bench {

class WorkstationTree {
public:
    static constexpr int kCpus = 64;
    static constexpr int kChips = 10;
    static constexpr int kTemperaturesPerChip = 8;
    static constexpr int kFansPerChip = 2;
    static constexpr int kInterfaces = 6;
    static constexpr int kDisks = 8;

    WorkstationTree();
    ~WorkstationTree();
    WorkstationTree(const WorkstationTree&) = delete;
    WorkstationTree& operator=(const WorkstationTree&) = delete;

    app::SourceRoots roots() const { return {root_ + "/proc", root_ + "/sys"}; }
    /// The files whose contents change from one second to the next (counters and inputs): what
    /// a sampler has to read every second at the least.
    const std::vector<std::string>& changingFiles() const { return changing_; }

private:
    void write(const std::string& relative, const std::string& text, bool changing);

    std::string root_;
    std::vector<std::string> changing_;
};

}  // namespace tessary::bench
