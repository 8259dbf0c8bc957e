/*
 * Turns kernel counters and text from /proc and /sys into one CpuReadings per call. sample()
 * drives the rest: it parses the stat text, subtracts a baseline kept from an earlier call, and
 * passes the CPU numbers it found there to the frequency and throttle steps. Load percentages
 * therefore need two calls far enough apart, while run queue, uptime and frequency are available
 * from a single one. The load baseline, the last measured load and the previous throttle counters
 * live in the collector between calls, so the results depend on the order and timing of calls.
 */
#include "app/collectors/CpuCollector.hpp"

#include <charconv>
#include <string_view>

namespace tessary::app {

namespace {

// user nice system idle iowait irq softirq steal; guest time is already inside user.
struct StatLine {
    int id = -1;  // the CPU's number; -1 for the "cpu" line of all of them
    std::uint64_t fields[8] = {};
};

bool isStatBlank(char c) { return c == ' ' || c == '\t'; }

// Keeps the lines that start with "cpu" and parse fully; a malformed line is dropped alone and the
// others still count. "cpu3 10 0 5 100" gives id 3 with four fields set and the other four zero.
std::vector<StatLine> parseStat(std::string_view text) {
    std::vector<StatLine> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        std::string_view line = text.substr(pos, (end == std::string_view::npos ? text.size() : end) - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        if (line.substr(0, 3) != "cpu") continue;
        std::size_t at = 3;
        while (at < line.size() && !isStatBlank(line[at])) ++at;
        StatLine parsed;
        // A bare "cpu" leaves `at` at 3 and keeps id -1. "cpu12" gives 12, while "cpu1x" is
        // refused because the digits must reach the blank, and a negative number is refused
        // because it would pass for the total line.
        if (at > 3) {
            auto [idEnd, ec] = std::from_chars(line.data() + 3, line.data() + at, parsed.id);
            if (ec != std::errc() || idEnd != line.data() + at || parsed.id < 0) continue;
        }
        int count = 0;
        bool good = true;
        while (good) {
            while (at < line.size() && isStatBlank(line[at])) ++at;
            if (at == line.size()) break;
            std::size_t wordEnd = at;
            while (wordEnd < line.size() && !isStatBlank(line[wordEnd])) ++wordEnd;
            // Words past the eighth are counted but not parsed, so they can neither overrun
            // `fields` nor spoil the line.
            if (count < 8) {
                auto [numberEnd, ec] =
                    std::from_chars(line.data() + at, line.data() + wordEnd, parsed.fields[count]);
                good = ec == std::errc() && numberEnd == line.data() + wordEnd;
            }
            ++count;
            at = wordEnd;
        }
        // Four numbers reach as far as idle, the least a load can be worked out from.
        if (good && count >= 4) lines.push_back(parsed);
    }
    return lines;
}

double percentOf(std::uint64_t part, std::uint64_t whole) {
    if (whole == 0) return 0;
    double p = 100.0 * static_cast<double>(part) / static_cast<double>(whole);
    return p < 0 ? 0 : (p > 100 ? 100 : p);
}

// Ids without a measured core are left out of the divisor: ids 0, 1, 2 with loads of 20 for core 0
// and 40 for core 2 give 30. With no match there is no value, rather than a zero.
std::optional<double> averageOver(const std::vector<CoreLoad>& cores, const std::vector<int>& ids) {
    double sum = 0;
    int count = 0;
    for (int id : ids) {
        for (const auto& core : cores) {
            if (core.id == id) {
                sum += core.percent;
                ++count;
            }
        }
    }
    if (count == 0) return std::nullopt;
    return sum / count;
}

// The number must fill the whole text. `value` may be changed even on failure ("12a" leaves 12 in
// it), so use it only after true.
bool wholeNumberOf(std::string_view text, int& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty() && value >= 0;
}

}  // namespace

CpuCollector::CpuCollector(SourceRoots roots, const Clock& clock)
    : roots_(std::move(roots)), clock_(clock), log_("cpu"), files_(clock) {}

void CpuCollector::readRunQueue(CpuReadings& readings) {
    // "0.52 0.58 0.59 2/345 12345": three averages, runnable/existing scheduling entities, and
    // the last pid handed out.
    if (auto text = files_.read(roots_.proc("loadavg"))) {
        const auto fields = splitWhitespace(*text);
        if (fields.size() >= 4) {
            auto one = parseNumber(fields[0]), five = parseNumber(fields[1]),
                 fifteen = parseNumber(fields[2]);
            // The three averages are stored together or not at all; the task counts below are
            // judged separately.
            if (one && five && fifteen && *one >= 0 && *five >= 0 && *fifteen >= 0)
                readings.loadAverages = std::array<double, 3>{*one, *five, *fifteen};
            const std::string& tasks = fields[3];
            const auto slash = tasks.find('/');
            int runnable = 0, total = 0;
            if (slash != std::string::npos && wholeNumberOf(tasks.substr(0, slash), runnable) &&
                wholeNumberOf(tasks.substr(slash + 1), total) && runnable <= total) {
                readings.runnableTasks = runnable;
                readings.totalTasks = total;
            }
        }
    }
    // "350735.47 234388.90": seconds since boot, then the idle seconds of every CPU together.
    if (auto text = files_.read(roots_.proc("uptime"))) {
        const auto fields = splitWhitespace(*text);
        if (!fields.empty())
            if (auto seconds = parseNumber(fields[0]); seconds && *seconds >= 0)
                readings.uptimeSeconds = seconds;
    }
}

CpuReadings CpuCollector::sample(const ThermalReadings& thermal) {
    files_.beginSample();
    CpuReadings readings;
    if (!modelName_) {
        // Set before the lookup so that a missing name is remembered too, and cpuinfo is searched
        // for it only once.
        modelName_ = "";
        if (auto info = readText(roots_.proc("cpuinfo"))) {
            auto at = info->find("model name");
            if (at != std::string::npos) {
                auto colon = info->find(':', at);
                auto end = info->find('\n', at);
                if (colon != std::string::npos && colon < end)
                    *modelName_ = trimmedText(info->substr(colon + 1, end - colon - 1));
            }
        }
    }
    readings.modelName = *modelName_;

    readRunQueue(readings);

    auto stat = files_.read(roots_.proc("stat"));
    std::vector<int> cpuIds;
    if (!stat) {
        log_.missing(roots_.proc("stat"));
    } else {
        std::map<int, Times> cores;
        std::optional<Times> total;
        for (const auto& line : parseStat(*stat)) {
            const auto* f = line.fields;
            Times t;
            // Nice time counts as user, interrupt time as system and iowait as idle. Steal enters
            // only the total, so it raises totalPercent without showing in the user or system
            // share.
            t.user = f[0] + f[1];
            t.system = f[2] + f[5] + f[6];
            t.idle = f[3] + f[4];
            t.total = f[0] + f[1] + f[2] + f[3] + f[4] + f[5] + f[6] + f[7];
            if (line.id < 0) {
                total = t;
            } else {
                cores[line.id] = t;
                cpuIds.push_back(line.id);
            }
        }
        readings.logicalCpuCount = static_cast<int>(cores.size());
        const auto now = clock_.now();
        // The baseline is left untouched here, so calls at 0, 0.4, 0.8 and 1.2 s measure once, at
        // the last call, over the full 1.2 s.
        if (previousAt_ && now - *previousAt_ < kMinLoadInterval && total && previousTotal_) {
            // Too soon for a measure of its own: the last full one stands, the interval goes on.
            if (lastLoad_) {
                readings.totalPercent = lastLoad_->totalPercent;
                readings.userPercent = lastLoad_->userPercent;
                readings.systemPercent = lastLoad_->systemPercent;
                readings.cores = lastLoad_->cores;
            }
        } else {
            // Example: total going from 1000 to 1200 and idle from 700 to 850 gives dt 200, didle
            // 150 and a load of 25%. The counters are unsigned, so each one that steps back is
            // held to a change of zero instead of wrapping round.
            if (total && previousTotal_ && total->total > previousTotal_->total) {
                auto dt = total->total - previousTotal_->total;
                auto didle = total->idle >= previousTotal_->idle ? total->idle - previousTotal_->idle : 0;
                readings.totalPercent = percentOf(dt > didle ? dt - didle : 0, dt);
                readings.userPercent =
                    percentOf(total->user - std::min(total->user, previousTotal_->user), dt);
                readings.systemPercent =
                    percentOf(total->system - std::min(total->system, previousTotal_->system), dt);
            }
            for (const auto& [id, t] : cores) {
                auto before = previousCores_.find(id);
                // A CPU that came online since the baseline has nothing to subtract from; it
                // appears after the next full measurement.
                if (before == previousCores_.end()) continue;
                const Times& p = before->second;
                if (t.total < p.total || t.idle < p.idle) continue;  // counters reset: CPU went offline
                auto dt = t.total - p.total;
                auto didle = t.idle - p.idle;
                readings.cores.push_back({id, percentOf(dt > didle ? dt - didle : 0, dt)});
            }
            // The first call only lays the baseline. This test must come before previousTotal_ is
            // replaced, or that call would store an empty load and end `settling` early.
            if (previousTotal_)
                lastLoad_ =
                    Load{readings.totalPercent, readings.userPercent, readings.systemPercent, readings.cores};
            previousTotal_ = total;
            previousCores_ = std::move(cores);
            previousAt_ = now;
        }
        readings.settling = total && !lastLoad_;
    }

    // Hybrid parts list their performance and efficiency cores under two PMUs.
    const auto& coreList = files_.fixedLine(roots_.sys("devices/cpu_core/cpus"));
    const auto& atomList = files_.fixedLine(roots_.sys("devices/cpu_atom/cpus"));
    if (coreList && atomList) {
        readings.performanceCoresPercent = averageOver(readings.cores, parseCpuList(*coreList));
        readings.efficiencyCoresPercent = averageOver(readings.cores, parseCpuList(*atomList));
    }

    readings.frequencyMHz = frequencyMHz(cpuIds);

    // Called on its own line because it also advances the counter baseline; behind a
    // short-circuited `||` a hot CPU would skip that step.
    bool rose = throttleCountersRose(cpuIds);
    bool atCritical = thermal.cpuTemperatureCelsius && thermal.cpuCriticalCelsius &&
                      *thermal.cpuTemperatureCelsius >= *thermal.cpuCriticalCelsius;
    readings.throttled = rose || atCritical;
    return readings;
}

// Averages the CPUs that report a clock, converting kHz to MHz. One answer from cpufreq is enough
// to keep cpuinfo out of it; an empty CPU list goes straight to cpuinfo.
std::optional<double> CpuCollector::frequencyMHz(const std::vector<int>& cpus) {
    double sum = 0;
    int count = 0;
    for (int cpu : cpus) {
        const auto at = static_cast<std::size_t>(cpu);
        if (frequencyPaths_.size() <= at) frequencyPaths_.resize(at + 1);
        if (frequencyPaths_[at].empty())
            frequencyPaths_[at] =
                roots_.sys("devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/scaling_cur_freq");
        auto khz = files_.readNumber(frequencyPaths_[at]);
        if (khz && *khz > 0) {
            sum += *khz / 1000.0;
            ++count;
        }
    }
    if (count > 0) return sum / count;
    log_.missing("cpufreq scaling_cur_freq", "missing; using /proc/cpuinfo");
    auto info = files_.read(roots_.proc("cpuinfo"));
    if (!info) return std::nullopt;
    std::size_t pos = 0;
    while ((pos = info->find("cpu MHz", pos)) != std::string::npos) {
        auto colon = info->find(':', pos);
        auto end = info->find('\n', pos);
        // Moved on before any `continue`, otherwise the search would find the same entry forever.
        pos = end == std::string::npos ? info->size() : end;
        if (colon == std::string::npos || colon > end) continue;
        if (auto mhz = parseNumber(info->substr(colon + 1, end - colon - 1)); mhz && *mhz > 0) {
            sum += *mhz;
            ++count;
        }
    }
    if (count == 0) return std::nullopt;
    return sum / count;
}

// True when some counter is above its value in the previous sample. CPU 3 uses slots 6 (core) and
// 7 (package). A first sighting or a falling counter does not count as a rise.
bool CpuCollector::throttleCountersRose(const std::vector<int>& cpus) {
    bool rose = false;
    // After the swap below this storage holds values from two samples ago, so it is cleared before
    // reuse.
    throttle_.assign(throttlePaths_.size(), std::nullopt);
    for (int cpu : cpus) {
        const auto first = static_cast<std::size_t>(cpu) * 2;
        if (throttlePaths_.size() < first + 2) {
            throttlePaths_.resize(first + 2);
            throttle_.resize(first + 2);
        }
        if (throttlePaths_[first].empty()) {
            std::string folder =
                roots_.sys("devices/system/cpu/cpu" + std::to_string(cpu) + "/thermal_throttle/");
            throttlePaths_[first] = folder + "core_throttle_count";
            throttlePaths_[first + 1] = folder + "package_throttle_count";
        }
        for (std::size_t key = first; key < first + 2; ++key) {
            auto value = files_.readInteger(throttlePaths_[key]);
            // The slot stays empty, so the next sample has no earlier value to compare with
            // either.
            if (!value) continue;
            throttle_[key] = value;
            // previousThrottle_ can be shorter than the key when a higher-numbered CPU has just
            // appeared.
            if (key < previousThrottle_.size() && previousThrottle_[key] && *value > *previousThrottle_[key])
                rose = true;
        }
    }
    std::swap(previousThrottle_, throttle_);
    return rose;
}

}  // namespace tessary::app
