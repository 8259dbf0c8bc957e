#include "app/collectors/ProcessCollector.hpp"

#include <unistd.h>

#include <algorithm>
#include <string_view>

namespace tessary::app {

namespace {

// No machine holds more: the most physical memory 64-bit Linux can address (52 bits).
constexpr std::uint64_t kMaxResidentBytes = std::uint64_t{1} << 52;

// systemd escapes "-" and other bytes in unit names as \xNN.
std::string unescapeUnit(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            unsigned value = 0;
            bool hex = true;
            for (std::size_t k = i + 2; k < i + 4; ++k) {
                char c = text[k];
                value <<= 4;
                if (c >= '0' && c <= '9')
                    value |= static_cast<unsigned>(c - '0');
                else if (c >= 'a' && c <= 'f')
                    value |= static_cast<unsigned>(c - 'a' + 10);
                else if (c >= 'A' && c <= 'F')
                    value |= static_cast<unsigned>(c - 'A' + 10);
                else
                    hex = false;
            }
            if (hex) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The instance part systemd or the launcher appends: a number or a long hex id.
bool isRandomSuffix(std::string_view text) {
    if (allDigits(text)) return true;
    return text.size() >= 16 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

std::optional<std::string> applicationOfCgroup(const std::string& cgroup) {
    // The unified hierarchy's line is "0::/user.slice/.../app.slice/UNIT[/...]".
    std::size_t pos = 0;
    while (pos < cgroup.size()) {
        auto end = cgroup.find('\n', pos);
        std::string line = cgroup.substr(pos, (end == std::string::npos ? cgroup.size() : end) - pos);
        pos = end == std::string::npos ? cgroup.size() : end + 1;
        auto at = line.find("/app.slice/");
        if (line.rfind("0::", 0) != 0 || at == std::string::npos) continue;
        std::string unit = line.substr(at + 11);
        unit = unit.substr(0, unit.find('/'));
        std::string base;
        for (std::string_view suffix : {".scope", ".service", ".slice"}) {
            if (unit.size() > suffix.size() &&
                unit.compare(unit.size() - suffix.size(), suffix.size(), suffix) == 0)
                base = unit.substr(0, unit.size() - suffix.size());
        }
        if (base.empty()) continue;
        if (unit.compare(unit.size() - 6, 6, ".slice") == 0 && base.rfind("app-", 0) != 0) continue;
        if (base.rfind("app-", 0) != 0) return unescapeUnit(base.substr(0, base.find('@')));
        // app[-LAUNCHER]-APPID[@RANDOM].service or app[-LAUNCHER]-APPID-RANDOM.scope
        base = base.substr(4);
        base = base.substr(0, base.find('@'));
        auto lastDash = base.rfind('-');
        if (lastDash != std::string::npos && isRandomSuffix(std::string_view(base).substr(lastDash + 1)))
            base = base.substr(0, lastDash);
        static const char* kLaunchers[] = {"gnome-",    "kde-",  "flatpak-", "snap-", "xfce-",
                                           "cinnamon-", "mate-", "lxqt-",    "dbus-"};
        for (const char* launcher : kLaunchers) {
            std::string_view prefix(launcher);
            if (base.size() > prefix.size() && base.compare(0, prefix.size(), prefix) == 0) {
                base = base.substr(prefix.size());
                break;
            }
        }
        if (!base.empty()) return unescapeUnit(base);
    }
    return std::nullopt;
}

ProcessCollector::ProcessCollector(SourceRoots roots, const Clock& clock, Sleeper& sleeper)
    : roots_(std::move(roots)),
      clock_(clock),
      sleeper_(sleeper),
      log_("processes"),
      ticksPerSecond_(std::max(1L, ::sysconf(_SC_CLK_TCK))),
      pageSize_(static_cast<std::uint64_t>(std::max(1L, ::sysconf(_SC_PAGESIZE)))) {}

std::map<int, ProcessCollector::Snapshot> ProcessCollector::snapshot() {
    std::map<int, Snapshot> processes;
    auto entries = listFolder(roots_.procfs);
    if (entries.empty()) log_.missing(roots_.procfs);
    for (const auto& entry : entries) {
        if (!allDigits(entry)) continue;
        auto pid = parseInteger(entry);
        if (!pid || *pid <= 0 || *pid > 0x7fffffff) continue;
        auto stat = readText(roots_.proc(entry + "/stat"));
        if (!stat) continue;  // gone, or not ours to read
        auto open = stat->find('(');
        auto close = stat->rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        // After "pid (comm) ": state ppid ... utime(12th) stime(13th) ... starttime(20th)
        auto fields = splitWhitespace(std::string_view(*stat).substr(close + 1));
        if (fields.size() < 20) continue;
        auto utime = parseInteger(fields[11]);
        auto stime = parseInteger(fields[12]);
        auto start = parseInteger(fields[19]);
        if (!utime || !stime || !start) continue;
        Snapshot snap;
        snap.name = stat->substr(open + 1, close - open - 1);
        snap.cpuTicks = static_cast<std::uint64_t>(*utime + *stime);
        snap.startTime = static_cast<std::uint64_t>(*start);
        if (auto statm = readLine(roots_.proc(entry + "/statm"))) {
            auto words = splitWhitespace(*statm);
            if (words.size() >= 2) {
                // More than any machine can hold is no reading (it would wrap to a small one).
                if (auto pages = parseInteger(words[1]);
                    pages && *pages >= 0 &&
                    static_cast<std::uint64_t>(*pages) <= kMaxResidentBytes / pageSize_)
                    snap.memoryBytes = static_cast<std::uint64_t>(*pages) * pageSize_;
            }
        }
        // The kernel cuts comm at 15 bytes; the command line's first word has the whole name.
        if (snap.name.size() >= 15) {
            if (auto cmdline = readText(roots_.proc(entry + "/cmdline")); cmdline && !cmdline->empty()) {
                std::string first = cmdline->substr(0, cmdline->find('\0'));
                std::string base =
                    first.substr(first.rfind('/') == std::string::npos ? 0 : first.rfind('/') + 1);
                if (base.rfind(snap.name, 0) == 0) snap.name = base;
            }
        }
        processes[static_cast<int>(*pid)] = std::move(snap);
    }
    return processes;
}

std::string ProcessCollector::groupOf(int pid, const std::string& name) {
    if (auto cgroup = readText(roots_.proc(std::to_string(pid) + "/cgroup"))) {
        if (auto app = applicationOfCgroup(*cgroup)) return *app;
    }
    return name;
}

std::vector<ProcessReading> ProcessCollector::top(bool sortByMemory, int limit, bool groupByApp,
                                                  std::chrono::milliseconds interval) {
    limit = std::max(1, limit);
    auto first = snapshot();
    auto startedAt = clock_.now();
    sleeper_.sleepFor(std::chrono::duration_cast<std::chrono::microseconds>(interval));
    auto second = snapshot();
    double seconds = std::chrono::duration<double>(clock_.now() - startedAt).count();
    if (seconds <= 0) seconds = std::chrono::duration<double>(interval).count();
    if (seconds <= 0) seconds = 1;

    std::vector<ProcessReading> list;
    for (const auto& [pid, now] : second) {
        auto before = first.find(pid);
        // A process that started during the interval (or a reused pid) has no measure yet.
        if (before == first.end() || before->second.startTime != now.startTime) continue;
        ProcessReading reading;
        reading.pid = pid;
        reading.name = now.name;
        auto ticks = now.cpuTicks >= before->second.cpuTicks ? now.cpuTicks - before->second.cpuTicks : 0;
        reading.cpuPercent =
            static_cast<double>(ticks) / static_cast<double>(ticksPerSecond_) / seconds * 100.0;
        reading.memoryBytes = now.memoryBytes;
        list.push_back(std::move(reading));
    }

    if (groupByApp) {
        std::map<std::string, ProcessReading> groups;
        // memory of the member whose pid the group shows
        std::map<std::string, std::optional<std::uint64_t>> largest;
        for (const auto& reading : list) {
            std::string key = groupOf(reading.pid, reading.name);
            auto [it, inserted] = groups.try_emplace(key, reading);
            if (inserted) {
                it->second.name = key;
                largest[key] = reading.memoryBytes;
                continue;
            }
            it->second.cpuPercent += reading.cpuPercent;
            // The group holds what its members are known to hold.
            if (reading.memoryBytes)
                it->second.memoryBytes = it->second.memoryBytes.value_or(0) + *reading.memoryBytes;
            it->second.processCount += 1;
            if (reading.memoryBytes > largest[key]) {
                largest[key] = reading.memoryBytes;
                it->second.pid = reading.pid;
            }
        }
        list.clear();
        for (auto& [key, reading] : groups) list.push_back(std::move(reading));
    }

    auto byCpu = [](const ProcessReading& a, const ProcessReading& b) {
        if (a.cpuPercent != b.cpuPercent) return a.cpuPercent > b.cpuPercent;
        if (a.memoryBytes != b.memoryBytes) return a.memoryBytes > b.memoryBytes;
        return a.pid < b.pid;
    };
    auto byMemory = [](const ProcessReading& a, const ProcessReading& b) {
        if (a.memoryBytes != b.memoryBytes) return a.memoryBytes > b.memoryBytes;
        if (a.cpuPercent != b.cpuPercent) return a.cpuPercent > b.cpuPercent;
        return a.pid < b.pid;
    };
    if (sortByMemory)
        std::sort(list.begin(), list.end(), byMemory);
    else
        std::sort(list.begin(), list.end(), byCpu);
    if (list.size() > static_cast<std::size_t>(limit)) list.resize(static_cast<std::size_t>(limit));
    return list;
}

}  // namespace tessary::app
