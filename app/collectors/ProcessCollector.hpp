#pragma once

// The busiest processes, measured on request: two snapshots of /proc/PID/stat an interval
// apart, resident memory from /proc/PID/statm, and grouping by desktop application.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/collectors/SourceFiles.hpp"
#include "app/collectors/SourceRoots.hpp"
#include "app/model/Readings.hpp"
#include "platform/base/Time.hpp"

namespace tessary::app {

/// The application a process belongs to by its cgroup (the text of /proc/PID/cgroup): the
/// systemd user unit directly under app.slice, "app-gnome-org.gnome.Terminal-4242.scope"
/// giving "org.gnome.Terminal" and "pipewire.service" giving "pipewire"; empty outside one.
std::optional<std::string> applicationOfCgroup(const std::string& cgroup);

class ProcessCollector {
public:
    ProcessCollector(SourceRoots roots, const Clock& clock, Sleeper& sleeper);

    /// Sorted by CPU (then memory) or memory (then CPU), at most `limit` entries (at least 1).
    std::vector<ProcessReading> top(bool sortByMemory, int limit, bool groupByApp,
                                    std::chrono::milliseconds interval);

private:
    struct Snapshot {
        std::string name;
        std::uint64_t cpuTicks = 0;
        std::uint64_t startTime = 0;
        std::optional<std::uint64_t> memoryBytes;
    };
    std::map<int, Snapshot> snapshot();
    std::string groupOf(int pid, const std::string& name);

    SourceRoots roots_;
    const Clock& clock_;
    Sleeper& sleeper_;
    MissingSourceLog log_;
    long ticksPerSecond_;
    std::uint64_t pageSize_;
};

}  // namespace tessary::app
