#pragma once

// The busiest processes, measured on request: two snapshots of /proc/PID/stat an interval
// apart (CPU ticks and resident memory from the one file), and grouping by desktop application.
// Every per-process file is opened relative to one kept /proc descriptor.

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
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

/// One measurement of every process: CPU percent of one core over the interval and resident
/// memory, by pid. Names are the kernel's (at most 15 bytes), made whole only for the processes
/// shown.
struct ProcessMeasurement {
    struct Entry {
        int pid = 0;
        std::string name;
        double cpuPercent = 0;
        std::optional<std::uint64_t> memoryBytes;
        char state = 0;  ///< stat's state letter; 0 when unread
        bool kernelThread = false;
    };
    std::vector<Entry> processes;
};

/// User names by uid, looked up once each (the passwd database, through NSS) and kept.
class UserNames {
public:
    /// The name of `uid`, or the uid in digits when it has none.
    std::string nameOf(unsigned uid) const;

private:
    mutable std::mutex mutex_;  // guards names_; never held across a lookup
    mutable std::unordered_map<unsigned, std::string> names_;
};

class ProcessCollector {
public:
    ProcessCollector(SourceRoots roots, const Clock& clock, Sleeper& sleeper);
    ~ProcessCollector();
    ProcessCollector(const ProcessCollector&) = delete;
    ProcessCollector& operator=(const ProcessCollector&) = delete;

    /// Sorted by CPU (then memory) or memory (then CPU), at most `limit` entries (at least 1).
    std::vector<ProcessReading> top(bool sortByMemory, int limit, bool groupByApp,
                                    std::chrono::milliseconds interval);

    /// Two readings of every process's stat `interval` apart (the sleeper waits). One
    /// measurement at a time: the caller keeps a second one from starting meanwhile.
    ProcessMeasurement measure(std::chrono::milliseconds interval);
    /// The busiest of a measurement, sorted and limited as top() does; reads cgroup (grouping),
    /// cmdline (whole names and command lines) and status (users) of the processes shown only. Safe from
    /// several threads at once, and while measure() runs.
    std::vector<ProcessReading> present(const ProcessMeasurement& measurement, bool sortByMemory, int limit,
                                        bool groupByApp) const;

private:
    struct Snapshot {
        int pid = 0;
        std::string name;
        std::uint64_t cpuTicks = 0;
        std::uint64_t startTime = 0;
        std::optional<std::uint64_t> memoryBytes;
        char state = 0;
        bool kernelThread = false;
    };
    /// Every process's stat, sorted by pid.
    std::vector<Snapshot> snapshot();
    bool openProc();
    /// Reads PID/<file> under the kept /proc folder into `buffer`; the bytes read, or empty.
    std::optional<std::size_t> readOf(int pid, const char* file, char* buffer, std::size_t size) const;
    std::string groupOf(int pid, const std::string& name) const;
    std::string wholeNameOf(int pid, const std::string& name) const;
    std::string userOf(int pid) const;
    std::string commandLineOf(int pid) const;

    SourceRoots roots_;
    const Clock& clock_;
    Sleeper& sleeper_;
    MissingSourceLog log_;
    UserNames users_;
    long ticksPerSecond_;
    std::uint64_t pageSize_;
    DIR* proc_ = nullptr;          // the kept /proc folder; listed by measure() only
    std::atomic<int> procFd_{-1};  // its descriptor, for openat from any thread
};

}  // namespace tessary::app
