/*
 * Turns one set of machine readings into the answers of the agent tools: a text a person can read,
 * and JSON with the same values as numbers. The reply functions are pure formatting; they get
 * readings as arguments, and a missing value becomes a phrase in the text and null in the JSON.
 * The registration function at the end ties them to tool names. A call there fetches the current
 * readings from the shared context, fails as unavailable if there are none, builds the reply and
 * passes it through the staleness check. Top processes take another path: their arguments are
 * checked first, then the context supplies the list.
 */
#include "app/tools/ReadingTools.hpp"

#include <algorithm>
#include <sstream>

#include "Services/Agents/AgentToolCatalog.hpp"
#include "app/model/HistoryMetric.hpp"
#include "app/toolkit/ToolArguments.hpp"

namespace tessary::app {

namespace {

using nlohmann::json;

// Stands for a missing value in the texts; the JSON carries null in its place, so a program need
// not match this phrase.
constexpr const char kNotAvailable[] = "not available on this machine";
// For a value inside a list or parentheses, where "not available on this machine" would not read.
constexpr const char kUnknown[] = "unknown";
// For a rate before its first full interval: it is coming, not missing.
constexpr const char kSettling[] = "still being measured";
// The trailing space matters: systemSummaryReply writes "CPU " straight after whichever finding it
// picked.
constexpr const char kSettlingFinding[] =
    "Tessary has just started: CPU load and rates are still being measured and come within a "
    "second. ";
// The limit used when get_top_processes is called without one, and the highest it accepts. The
// error message in addReadingTools spells out 25, so it has to change together with the maximum.
constexpr int kDefaultProcessLimit = 10, kMaxProcessLimit = 25;

// Readings older than this many sampler ticks (one a second) are called stale in replies.
constexpr std::int64_t kStaleAfterSeconds = 2;

// Gives a number with one decimal, 23.46 as 23.5, and null for an empty optional, so that a reader
// can tell "not known" from a real 0.
json oneDecimalJson(const std::optional<double>& value) {
    return value ? jsonOrNull(rounded(*value, 1)) : json(nullptr);
}

// Byte counts go out exact, unlike the texts, which shorten them through bytesOf.
json bytesJson(const std::optional<std::uint64_t>& value) { return value ? json(*value) : json(nullptr); }

// Rates are rounded to whole bytes per second. Null covers both "still being measured" and
// "unknown"; the difference shows in the text alone, through rateOr.
json rateJson(const std::optional<double>& value) {
    return value ? jsonOrNull(rounded(*value, 0)) : json(nullptr);
}

// `format` is a plain function pointer and is called just when there is a value, so formatters
// such as percentText need not handle a missing one.
std::string orUnknown(const std::optional<double>& value, std::string (*format)(double)) {
    return value ? format(*value) : std::string(kUnknown);
}

// A rate, or why there is none: measured only from the second reading on.
std::string rateOr(const std::optional<double>& value, bool settling, std::string (*format)(double)) {
    // The value is tested before the settling flag, so a rate that is already there is shown even
    // while the flag is still set.
    if (value) return format(*value);
    return settling ? kSettling : kUnknown;
}

// A whole number for a text; readings are range-checked before they get here.
std::string wholeText(double value) { return std::to_string(static_cast<long long>(std::llround(value))); }

// The singular is for exactly 1: "1 minute", but "0 minutes" and "2 minutes".
std::string countText(std::int64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// The conversion to double is exact up to 2^53 bytes; beyond that it loses a few bytes, which does
// not matter in a text. JSON values go through bytesJson instead.
std::string bytesOf(std::uint64_t bytes) { return bytesText(static_cast<double>(bytes)); }

// The first volume is taken as the startup disk, so the summary relies on the list having it in
// front. Without volumes the result is empty rather than 0, which would read as an empty disk.
std::optional<double> rootUsedPercent(const DiskReadings& disks) {
    if (disks.volumes.empty()) return std::nullopt;
    return disks.volumes.front().usedPercent;
}

// Goes through the history metric, so the summary and the recorded GPU history follow one rule for
// which figure stands for the GPU.
std::optional<double> gpuPercent(const MachineReadings& r) {
    return historyMetricValue(HistoryMetric::Gpu, r);
}

}  // namespace

// Fans without a reading are passed over: 1200, unknown and 1800 give 1800. A fan standing still
// counts as 0 rpm, so the result is empty just when no fan reports a speed.
std::optional<double> fastestFanRpm(const ThermalReadings& thermal) {
    std::optional<double> fastest;
    for (const auto& fan : thermal.fans)
        if (fan.rpm && (!fastest || *fan.rpm > *fastest)) fastest = fan.rpm;
    return fastest;
}

// Takes the finished reply by value and hands it back, changed when the readings are too old. At
// an age of 2 seconds it passes through; at 3 it is marked. A negative age, after the clock was
// set back, counts as fresh. A reply whose JSON is not an object is left alone, since it has no
// place for the two members.
ToolAnswer markedIfStale(ToolAnswer reply, const MachineReadings& readings, std::int64_t nowUnixSeconds) {
    const std::int64_t age = nowUnixSeconds - readings.takenAtUnixSeconds;
    if (age <= kStaleAfterSeconds || !reply.json.is_object()) return reply;
    // These two members are added to stale replies alone, so a client has to read their absence as
    // fresh.
    reply.json["stale"] = true;
    reply.json["readingAgeSeconds"] = age;
    // The warning goes in front of the text, so that it is read before the figures it qualifies.
    reply.text = "These readings are stale: taken " + countText(age, "second", "seconds") +
                 " ago, and the machine has not answered a reading since. " + reply.text;
    return reply;
}

// Picks one finding, then lists the areas briefly. The order of the tests is the ranking: with the
// CPU at 85% and the disk at 95%, the finding is the busy CPU, and the disk shows up just in the
// list behind it. Critical memory pressure outranks both. An empty optional matches none of the
// tests, so a missing reading cannot raise a finding. The settling note comes next to last,
// because a hot CPU or a full disk is worth reporting even before the load is known.
ToolAnswer systemSummaryReply(const MachineReadings& r) {
    const auto disk = rootUsedPercent(r.disks);
    const auto gpu = gpuPercent(r);
    const auto fan = fastestFanRpm(r.thermal);
    const auto& battery = r.battery;

    std::ostringstream text;
    // The flag sits with the CPU readings but speaks for the network and disk rates too; the texts
    // use it to choose between "still being measured" and a plain missing value.
    const bool settling = r.cpu.settling;
    // The finding first: the most pressing thing, or that nothing stands out.
    if (r.memory.pressure == MemoryPressure::Critical)
        text << "Memory is short: memory pressure is critical. ";
    else if (r.cpu.totalPercent && *r.cpu.totalPercent >= 80)
        text << "The CPU is busy at " << percentText(*r.cpu.totalPercent) << ". ";
    else if (r.cpu.throttled)
        text << "The CPU is being throttled. ";
    else if (r.thermal.cpuTemperatureCelsius && *r.thermal.cpuTemperatureCelsius >= 90)
        text << "The CPU is hot at " << celsiusText(*r.thermal.cpuTemperatureCelsius) << ". ";
    else if (r.memory.pressure == MemoryPressure::Warning)
        text << "Memory is getting short: memory pressure is at warning. ";
    else if (disk && *disk >= 90)
        text << "The startup disk is nearly full (" << percentText(*disk) << "). ";
    else if (settling && !r.cpu.totalPercent)
        text << kSettlingFinding;
    else
        text << "Nothing stands out. ";
    // From here on an area is named even when it has no value, so that a gap is stated instead of
    // silently left out.
    text << "CPU ";
    if (r.cpu.totalPercent)
        text << percentText(*r.cpu.totalPercent);
    else
        text << "load " << (settling ? kSettling : kNotAvailable);
    text << "; memory ";
    if (r.memory.usedPercent)
        text << percentText(*r.memory.usedPercent) << " used";
    else
        text << "use " << kNotAvailable;
    text << ", pressure " << (r.memory.pressure ? memoryPressureName(*r.memory.pressure) : kUnknown)
         << "; GPU " << (gpu ? percentText(*gpu) : std::string(kNotAvailable)) << "; startup disk "
         << (disk ? percentText(*disk) + " full" : std::string("use ") + kNotAvailable) << "; battery ";
    // hasBattery is tested first so that a desktop reads as "none" and not as an unknown level. An
    // unknown charging state is left unsaid.
    if (!battery.hasBattery)
        text << "none (this machine has no battery)";
    else
        text << (battery.percent ? percentText(*battery.percent) : std::string("level ") + kUnknown)
             << (battery.charging.value_or(false) ? ", charging" : "");
    text << "; CPU temperature "
         << (r.thermal.cpuTemperatureCelsius ? celsiusText(*r.thermal.cpuTemperatureCelsius)
                                             : std::string(kNotAvailable))
         << "; fans " << (fan ? wholeText(*fan) + " rpm" : std::string(kNotAvailable)) << "; network ";
    // With both rates missing one phrase covers them; with at least one present, each direction is
    // written by itself and the absent one gets its own reason from rateOr.
    if (!r.network.downloadBytesPerSec && !r.network.uploadBytesPerSec)
        text << "rates " << (settling ? kSettling : kNotAvailable) << ".";
    else
        text << "down " << rateOr(r.network.downloadBytesPerSec, settling, rateText) << ", up "
             << rateOr(r.network.uploadBytesPerSec, settling, rateText) << ".";

    // Level and charging state are forced to null without a battery, whatever the optionals hold,
    // so they cannot contradict hasBattery.
    json batteryJson = {
        {"hasBattery", battery.hasBattery},
        {"percent", battery.hasBattery ? oneDecimalJson(battery.percent) : json(nullptr)},
        {"charging", battery.hasBattery && battery.charging ? json(*battery.charging) : json(nullptr)}};
    // The keys are the same whatever is missing; just their values turn to null. A client can
    // therefore look them up without first testing for their presence.
    json out = {
        {"cpuPercent", oneDecimalJson(r.cpu.totalPercent)},
        {"memoryPercent", oneDecimalJson(r.memory.usedPercent)},
        {"memoryPressure", r.memory.pressure ? json(memoryPressureName(*r.memory.pressure)) : json(nullptr)},
        {"gpuPercent", oneDecimalJson(gpu)},
        {"startupDiskUsedPercent", oneDecimalJson(disk)},
        {"battery", batteryJson},
        {"cpuTemperatureCelsius", oneDecimalJson(r.thermal.cpuTemperatureCelsius)},
        {"fanRpm", fan ? jsonOrNull(std::round(*fan)) : json(nullptr)},
        {"downloadBytesPerSec", rateJson(r.network.downloadBytesPerSec)},
        {"uploadBytesPerSec", rateJson(r.network.uploadBytesPerSec)},
        {"takenAt", isoText(r.takenAtUnixSeconds)}};
    return ToolAnswer{text.str(), std::move(out)};
}

// Text and JSON come from the same CPU readings. The opening phrase has two forms, and both run on
// into the CPU count: "CPU 23% busy (...) across 8 logical CPUs" or "CPU load is still being
// measured across 8 logical CPUs".
ToolAnswer cpuReply(const MachineReadings& r) {
    const auto& cpu = r.cpu;
    std::ostringstream text;
    if (cpu.totalPercent)
        text << "CPU " << percentText(*cpu.totalPercent) << " busy (user "
             << orUnknown(cpu.userPercent, percentText) << ", system "
             << orUnknown(cpu.systemPercent, percentText) << ")";
    else
        text << "CPU load is " << (cpu.settling ? kSettling : kNotAvailable);
    text << " across "
         << countText(static_cast<std::int64_t>(cpu.logicalCpuCount), "logical CPU", "logical CPUs");
    // The guard is needed because max_element returns the end iterator for an empty list, which
    // must not be dereferenced. On a tie the first core wins: 40, 90, 90 names the second in the
    // list, by its id and not by its position.
    if (!cpu.cores.empty()) {
        auto busiest =
            std::max_element(cpu.cores.begin(), cpu.cores.end(),
                             [](const CoreLoad& a, const CoreLoad& b) { return a.percent < b.percent; });
        text << "; busiest core cpu" << busiest->id << " at " << percentText(busiest->percent);
    }
    text << ". ";
    // One of the two averages is enough to speak of separate core kinds, and the other then reads
    // "unknown". Both missing is taken to mean that the CPU has just one kind.
    if (cpu.performanceCoresPercent || cpu.efficiencyCoresPercent)
        text << "Performance cores " << orUnknown(cpu.performanceCoresPercent, percentText)
             << ", efficiency cores " << orUnknown(cpu.efficiencyCoresPercent, percentText) << ". ";
    else
        text << "No separate performance and efficiency cores. ";
    if (cpu.frequencyMHz)
        text << "Clock " << wholeText(*cpu.frequencyMHz) << " MHz. ";
    else
        text << "Clock speed " << kNotAvailable << ". ";
    text << (cpu.throttled ? "The CPU is being throttled." : "Not throttled.");

    json cores = json::array();
    for (const auto& core : cpu.cores)
        cores.push_back({{"id", core.id}, {"percent", rounded(core.percent, 1)}});
    // `cores` is moved in here, so it must be complete by now and must not be read afterwards.
    json out = {
        {"totalPercent", oneDecimalJson(cpu.totalPercent)},
        {"userPercent", oneDecimalJson(cpu.userPercent)},
        {"systemPercent", oneDecimalJson(cpu.systemPercent)},
        {"cores", std::move(cores)},
        {"performanceCoresPercent", oneDecimalJson(cpu.performanceCoresPercent)},
        {"efficiencyCoresPercent", oneDecimalJson(cpu.efficiencyCoresPercent)},
        {"frequencyMHz", cpu.frequencyMHz ? jsonOrNull(std::round(*cpu.frequencyMHz)) : json(nullptr)},
        {"throttled", cpu.throttled},
        {"logicalCpuCount", cpu.logicalCpuCount},
        {"modelName", cpu.modelName.empty() ? json(nullptr) : json(cpu.modelName)}};
    // Stays null as a whole when the averages are missing, so a client finds either three numbers
    // or null and no partly filled array.
    json load = nullptr;
    if (cpu.loadAverages)
        load = json::array({rounded((*cpu.loadAverages)[0], 2), rounded((*cpu.loadAverages)[1], 2),
                            rounded((*cpu.loadAverages)[2], 2)});
    out["loadAverages"] = std::move(load);
    // Needs both counts. If one is missing, the whole object is null rather than half filled.
    out["tasks"] = cpu.totalTasks && cpu.runnableTasks
                       ? json{{"total", *cpu.totalTasks}, {"runnable", *cpu.runnableTasks}}
                       : json(nullptr);
    // The cast cuts the fraction off instead of rounding, so 59.9 seconds is given as 59: an
    // uptime is not reported before it is reached.
    out["uptimeSeconds"] =
        cpu.uptimeSeconds ? json(static_cast<std::int64_t>(*cpu.uptimeSeconds)) : json(nullptr);
    return ToolAnswer{text.str(), std::move(out)};
}

// Opens with the pressure and puts the used share after it, since pressure is what decides whether
// RAM is short. A level other than Nominal, so Warning as well as Critical, is worded as a
// shortage.
ToolAnswer memoryReply(const MachineReadings& r) {
    const auto& m = r.memory;
    std::ostringstream text;
    if (m.pressure)
        text << "Memory pressure is " << memoryPressureName(*m.pressure)
             << (*m.pressure == MemoryPressure::Nominal ? ": there is no RAM shortage. "
                                                        : ": RAM is short. ");
    else
        text << "Memory pressure is " << kNotAvailable << ". ";
    // Used and total must both be known for this sentence. The percentage is a separate reading
    // and may still be "unknown" inside the parentheses.
    if (m.usedBytes && m.totalBytes)
        text << bytesOf(*m.usedBytes) << " of " << bytesOf(*m.totalBytes) << " used ("
             << orUnknown(m.usedPercent, percentText) << ")";
    else
        text << "Memory use is " << kNotAvailable;
    // Appends to `text` by reference and starts with a comma, so it works just as a continuation
    // of the sentence above; the order of the calls is the order in the text.
    auto part = [&](const char* name, const std::optional<std::uint64_t>& value) {
        text << ", " << name << " " << (value ? bytesOf(*value) : std::string(kUnknown));
    };
    part("apps", m.appBytes);
    part("wired", m.wiredBytes);
    part("compressed", m.compressedBytes);
    part("cached", m.cachedBytes);
    part("free", m.freeBytes);
    text << ". Swap ";
    // A known total of 0 means there is no swap and has to be tested first; otherwise the next
    // branch would report 0 of 0 used. An unknown total is a different case and ends in the last
    // branch.
    if (m.swapTotalBytes && *m.swapTotalBytes == 0)
        text << "is not configured.";
    else if (m.swapUsedBytes && m.swapTotalBytes)
        text << bytesOf(*m.swapUsedBytes) << " of " << bytesOf(*m.swapTotalBytes) << " used.";
    else
        text << "use is " << kNotAvailable << ".";

    json out = {{"totalBytes", bytesJson(m.totalBytes)},
                {"usedBytes", bytesJson(m.usedBytes)},
                {"usedPercent", oneDecimalJson(m.usedPercent)},
                {"appBytes", bytesJson(m.appBytes)},
                {"wiredBytes", bytesJson(m.wiredBytes)},
                {"compressedBytes", bytesJson(m.compressedBytes)},
                {"cachedBytes", bytesJson(m.cachedBytes)},
                {"freeBytes", bytesJson(m.freeBytes)},
                {"swapUsedBytes", bytesJson(m.swapUsedBytes)},
                {"swapTotalBytes", bytesJson(m.swapTotalBytes)},
                {"pressure", m.pressure ? json(memoryPressureName(*m.pressure)) : json(nullptr)}};
    return ToolAnswer{text.str(), std::move(out)};
}

// A machine without a GPU is no error: the text says so and "gpus" is an empty array.
ToolAnswer gpuReply(const MachineReadings& r) {
    std::ostringstream text;
    json gpus = json::array();
    if (r.gpu.gpus.empty()) text << "No GPU was found on this machine.";
    for (std::size_t i = 0; i < r.gpu.gpus.size(); ++i) {
        const auto& gpu = r.gpu.gpus[i];
        // The space goes before the second and later GPUs, so the text neither starts nor ends
        // with one. An unnamed GPU reads "GPU" here, while the JSON keeps its name as the empty
        // string.
        text << (i ? " " : "") << (gpu.name.empty() ? std::string("GPU") : gpu.name) << ": utilization "
             << orUnknown(gpu.utilizationPercent, percentText) << ", memory ";
        if (gpu.memoryUsedBytes && gpu.memoryTotalBytes)
            text << bytesOf(*gpu.memoryUsedBytes) << " of " << bytesOf(*gpu.memoryTotalBytes) << " used";
        else
            text << kUnknown;
        text << ", temperature " << orUnknown(gpu.temperatureCelsius, celsiusText) << ".";
        gpus.push_back({{"name", gpu.name},
                        {"utilizationPercent", oneDecimalJson(gpu.utilizationPercent)},
                        {"memoryUsedBytes", bytesJson(gpu.memoryUsedBytes)},
                        {"memoryTotalBytes", bytesJson(gpu.memoryTotalBytes)},
                        {"temperatureCelsius", oneDecimalJson(gpu.temperatureCelsius)}});
    }
    return ToolAnswer{text.str(), json{{"gpus", std::move(gpus)}}};
}

// Formats the list in the order given and does not sort. `sort` and `grouped` merely label it, so
// the caller must pass the same values the list was made with, or the heading will be wrong.
ToolAnswer topProcessesReply(ProcessSort sort, const std::vector<ProcessReading>& processes, bool grouped) {
    const bool byCpu = sort == ProcessSort::Cpu;
    std::ostringstream text;
    json list = json::array();
    if (processes.empty()) text << "No processes could be read.";
    for (std::size_t i = 0; i < processes.size(); ++i) {
        const auto& p = processes[i];
        if (i == 0)
            text << "Top by " << (byCpu ? "CPU" : "memory") << (grouped ? " (grouped by app)" : "") << ": ";
        else
            text << "; ";
        // Spells out "memory unknown" because a bare "unknown" after the process name would not
        // say what is missing.
        const std::string memory = p.memoryBytes ? bytesOf(*p.memoryBytes) : std::string("memory unknown");
        // The figure sorted by comes first: "name 12% CPU, 300 MB" by CPU, "name 300 MB, 12% CPU"
        // by memory.
        text << p.name << " " << (byCpu ? percentText(p.cpuPercent) + " CPU, " : std::string()) << memory
             << (byCpu ? "" : ", " + percentText(p.cpuPercent) + " CPU");
        if (grouped) text << " (" << countText(p.processCount, "process", "processes") << ")";
        json entry = {{"pid", p.pid},
                      {"name", p.name},
                      {"cpuPercent", rounded(p.cpuPercent, 1)},
                      {"memoryBytes", bytesJson(p.memoryBytes)}};
        // The count is present in grouped entries alone; the top-level "grouped" member tells a
        // client whether to expect it.
        if (grouped) entry["processCount"] = p.processCount;
        entry["user"] = p.user.empty() ? json(nullptr) : json(p.user);
        entry["state"] = p.state.empty() ? json(nullptr) : json(p.state);
        entry["commandLine"] = p.commandLine;
        entry["kernelThread"] = p.kernelThread;
        list.push_back(std::move(entry));
    }
    // Said in the text because the scale differs from the CPU total: a process that keeps two
    // cores busy shows 200%.
    if (!processes.empty()) text << ". CPU is percent of one core, measured over one second.";
    return ToolAnswer{
        text.str(),
        json{{"sortBy", byCpu ? "cpu" : "memory"}, {"grouped", grouped}, {"processes", std::move(list)}}};
}

// The active fan curve is passed in because it is not part of the readings; an empty string means
// none. The text gives the main temperatures and just counts the sensors and power readings, while
// the JSON lists them in full.
ToolAnswer thermalsReply(const MachineReadings& r, const std::string& activeCurve) {
    const auto& t = r.thermal;
    std::ostringstream text;
    const auto hottest = hottestTemperature(r);
    if (t.cpuTemperatureCelsius)
        text << "CPU at " << celsiusText(*t.cpuTemperatureCelsius);
    else
        text << "CPU temperature " << kNotAvailable;
    text << "; GPU "
         << (t.gpuTemperatureCelsius ? celsiusText(*t.gpuTemperatureCelsius)
                                     : std::string("temperature ") + kNotAvailable);
    if (hottest) text << "; hottest sensor " << celsiusText(*hottest);
    text << ". ";
    if (t.fans.empty()) text << "No fans report their speed. ";
    for (const auto& fan : t.fans) {
        // An unnamed fan is told apart by its id, as in "Fan 2".
        text << (fan.name.empty() ? "Fan " + std::to_string(fan.id) : fan.name) << " ";
        if (fan.rpm)
            text << wholeText(*fan.rpm) << " rpm";
        else
            text << "speed " << kUnknown;
        // The range needs both ends; with one missing it is left out of the text, while the JSON
        // still carries the end that is known.
        if (fan.minRpm && fan.maxRpm)
            text << " (range " << wholeText(*fan.minRpm) << "-" << wholeText(*fan.maxRpm) << ")";
        text << ". ";
    }
    text << (activeCurve.empty() ? "No fan curve is active." : "Fan curve " + activeCurve + " is active.");
    text << " "
         << countText(static_cast<std::int64_t>(t.sensors.size()), "temperature sensor",
                      "temperature sensors")
         << ", " << countText(static_cast<std::int64_t>(t.power.size()), "power reading", "power readings")
         << ".";

    json sensors = json::array();
    for (const auto& s : t.sensors)
        sensors.push_back({{"chip", s.chip}, {"label", s.label}, {"celsius", rounded(s.celsius, 1)}});
    json fans = json::array();
    for (const auto& f : t.fans)
        fans.push_back({{"id", f.id},
                        {"name", f.name},
                        {"rpm", f.rpm ? jsonOrNull(std::round(*f.rpm)) : json(nullptr)},
                        {"minRpm", f.minRpm ? jsonOrNull(std::round(*f.minRpm)) : json(nullptr)},
                        {"maxRpm", f.maxRpm ? jsonOrNull(std::round(*f.maxRpm)) : json(nullptr)},
                        {"manual", f.manual ? json(*f.manual) : json(nullptr)}});
    json power = json::array();
    for (const auto& p : t.power) {
        // The unit becomes the member's key, so a reading looks like {"label": ..., "watts":
        // 12.345}. What is neither watts nor volts falls through to "amps", so a new unit needs
        // its own branch here.
        const char* unit = p.unit == PowerReading::Unit::Watts   ? "watts"
                           : p.unit == PowerReading::Unit::Volts ? "volts"
                                                                 : "amps";
        power.push_back({{"label", p.label}, {unit, rounded(p.value, 3)}});
    }
    json out = {{"sensors", std::move(sensors)},
                {"cpuTemperatureCelsius", oneDecimalJson(t.cpuTemperatureCelsius)},
                {"gpuTemperatureCelsius", oneDecimalJson(t.gpuTemperatureCelsius)},
                {"hottestCelsius", oneDecimalJson(hottest)},
                {"fans", std::move(fans)},
                {"activeCurve", activeCurve.empty() ? json(nullptr) : json(activeCurve)},
                {"power", std::move(power)}};
    return ToolAnswer{text.str(), std::move(out)};
}

// Covers the machine's own battery and the devices that report a level. The devices are listed in
// either case, so a desktop still shows them after "This machine has no battery."
ToolAnswer batteryReply(const MachineReadings& r) {
    const auto& b = r.battery;
    std::ostringstream text;
    const auto health = batteryHealthLabel(b);
    if (!b.hasBattery) {
        text << "This machine has no battery.";
    } else {
        text << "Battery "
             << (b.percent ? "at " + percentText(*b.percent) : std::string("level ") + kUnknown);
        // Charging wins over plugged in. The last branch is reached with a known pluggedIn just
        // when it is false, which is what makes "on battery" correct; if it is unknown, nothing is
        // said about the power source.
        if (b.charging.value_or(false))
            text << ", charging";
        else if (b.pluggedIn.value_or(false))
            text << ", plugged in, not charging";
        else if (b.pluggedIn)
            text << ", on battery";
        // The same number means two things: the time until full while charging, otherwise the time
        // left. It is rounded to whole minutes, 89.6 to 90.
        if (b.timeRemainingMinutes)
            text << ", " << countText(std::llround(*b.timeRemainingMinutes), "minute", "minutes") << " "
                 << (b.charging.value_or(false) ? "to full" : "remaining");
        text << ". Health " << health.value_or(kUnknown) << " (maximum capacity "
             << (b.maximumCapacityPercent ? percentText(*b.maximumCapacityPercent) + " of design" : kUnknown)
             << "), cycle count " << (b.cycleCount ? std::to_string(*b.cycleCount) : std::string(kUnknown))
             << ", temperature " << orUnknown(b.temperatureCelsius, celsiusText) << ".";
    }
    json devices = json::array();
    for (const auto& d : b.devices) {
        text << " " << d.name << " (" << d.kind << ") "
             << (d.percent ? percentText(*d.percent) : std::string("level ") + kUnknown) << ".";
        devices.push_back({{"name", d.name}, {"kind", d.kind}, {"percent", oneDecimalJson(d.percent)}});
    }
    // Blanks a value when there is no battery. The argument is built before the lambda looks at
    // hasBattery, so the callers below must still test their optionals before dereferencing them.
    auto ifBattery = [&](json value) { return b.hasBattery ? std::move(value) : json(nullptr); };
    // pluggedIn is not blanked, because it describes the machine's power supply and can be known
    // without a battery.
    json out = {
        {"hasBattery", b.hasBattery},
        {"percent", ifBattery(oneDecimalJson(b.percent))},
        {"charging", ifBattery(b.charging ? json(*b.charging) : json(nullptr))},
        {"pluggedIn", b.pluggedIn ? json(*b.pluggedIn) : json(nullptr)},
        {"timeRemainingMinutes",
         ifBattery(b.timeRemainingMinutes ? jsonOrNull(std::round(*b.timeRemainingMinutes)) : json(nullptr))},
        {"cycleCount", ifBattery(b.cycleCount ? json(*b.cycleCount) : json(nullptr))},
        {"maximumCapacityPercent", ifBattery(oneDecimalJson(b.maximumCapacityPercent))},
        {"temperatureCelsius", ifBattery(oneDecimalJson(b.temperatureCelsius))},
        {"health", health ? json(*health) : json(nullptr)},
        {"devices", std::move(devices)}};
    return ToolAnswer{text.str(), std::move(out)};
}

// Volumes and drives are separate lists: fill level belongs to a volume, SMART status to a drive.
// The read and write rates are single figures for the machine.
ToolAnswer disksReply(const MachineReadings& r) {
    const auto& d = r.disks;
    std::ostringstream text;
    json volumes = json::array();
    if (d.volumes.empty()) text << "No volumes could be read. ";
    for (std::size_t i = 0; i < d.volumes.size(); ++i) {
        const auto& v = d.volumes[i];
        text << (i == 0 ? "" : "; ") << v.mountPoint << " " << percentText(v.usedPercent) << " full, "
             << bytesOf(v.freeBytes) << " free of " << bytesOf(v.totalBytes);
        volumes.push_back({{"mountPoint", v.mountPoint},
                           {"device", v.device},
                           {"fileSystem", v.fileSystem},
                           {"totalBytes", v.totalBytes},
                           {"freeBytes", v.freeBytes},
                           {"usedPercent", rounded(v.usedPercent, 1)}});
    }
    // Closes the list of volumes; with none, the sentence written above the loop already ends in a
    // full stop and a space.
    if (!d.volumes.empty()) text << ". ";
    text << "Reading " << rateOr(d.readBytesPerSec, r.cpu.settling, rateText) << ", writing "
         << rateOr(d.writeBytesPerSec, r.cpu.settling, rateText) << ".";
    json drives = json::array();
    for (const auto& drive : d.drives) {
        text << " " << drive.name << (drive.model.empty() ? "" : " (" + drive.model + ")") << " SMART "
             << smartStatusName(drive.smartStatus) << ".";
        drives.push_back({{"name", drive.name},
                          {"model", drive.model.empty() ? json(nullptr) : json(drive.model)},
                          {"smartStatus", smartStatusName(drive.smartStatus)}});
    }
    json out = {{"volumes", std::move(volumes)},
                {"readBytesPerSec", rateJson(d.readBytesPerSec)},
                {"writeBytesPerSec", rateJson(d.writeBytesPerSec)},
                {"drives", std::move(drives)}};
    return ToolAnswer{text.str(), std::move(out)};
}

// Gives the overall rates first, then those of the single interfaces. An interface that is down is
// still listed and marked "(down)".
ToolAnswer networkReply(const MachineReadings& r) {
    const auto& n = r.network;
    std::ostringstream text;
    // A missing public IP gets its own wording, which names the setting that allows the lookup,
    // since its absence need not be a failure.
    text << (n.online ? "Online" : "Offline") << ": down "
         << rateOr(n.downloadBytesPerSec, r.cpu.settling, rateText) << ", up "
         << rateOr(n.uploadBytesPerSec, r.cpu.settling, rateText) << ". Private IP "
         << n.privateIP.value_or(kNotAvailable) << "; public IP "
         << n.publicIP.value_or("not looked up (set publicIPURL to allow it)") << ".";
    json interfaces = json::array();
    for (const auto& i : n.interfaces) {
        text << " " << i.name << (i.up ? "" : " (down)") << ": down "
             << rateOr(i.downloadBytesPerSec, r.cpu.settling, rateText) << ", up "
             << rateOr(i.uploadBytesPerSec, r.cpu.settling, rateText) << ".";
        interfaces.push_back({{"name", i.name},
                              {"up", i.up},
                              {"downloadBytesPerSec", rateJson(i.downloadBytesPerSec)},
                              {"uploadBytesPerSec", rateJson(i.uploadBytesPerSec)},
                              {"addresses", i.addresses}});
    }
    json out = {{"online", n.online},
                {"downloadBytesPerSec", rateJson(n.downloadBytesPerSec)},
                {"uploadBytesPerSec", rateJson(n.uploadBytesPerSec)},
                {"interfaces", std::move(interfaces)},
                {"privateIP", n.privateIP ? json(*n.privateIP) : json(nullptr)},
                {"publicIP", n.publicIP ? json(*n.publicIP) : json(nullptr)}};
    return ToolAnswer{text.str(), std::move(out)};
}

// The handlers hold `context` by reference and run later, on each call, so it has to outlive the
// table.
void addReadingTools(ToolTable& table, ToolContext& context) {
    using Reading = ToolAnswer (*)(const MachineReadings&);
    // These replies need nothing but the readings, so one signature and one handler serve them. A
    // new tool of that kind needs just a line here; thermals and top processes take more and are
    // added separately below.
    static const std::pair<std::string_view, Reading> kReadingTools[] = {
        {kToolGetSystemSummary, systemSummaryReply},
        {kToolGetCpu, cpuReply},
        {kToolGetMemory, memoryReply},
        {kToolGetGpu, gpuReply},
        {kToolGetBattery, batteryReply},
        {kToolGetDisks, disksReply},
        {kToolGetNetwork, networkReply}};
    for (const auto& [name, reply] : kReadingTools) {
        // `reply = reply` copies the function pointer into the handler. A plain capture of a
        // structured binding is not allowed before C++20, and a reference would dangle once the
        // loop has ended.
        table.add(name, [&context, reply = reply](const json&) -> Result<ToolAnswer> {
            // Fetched once per call and used for both the reply and its age, so the staleness note
            // refers to the very figures shown. Without readings the call fails as unavailable
            // instead of answering with nulls.
            auto readings = context.currentReadings();
            if (!readings) return toolError(ErrorKind::Unavailable, kNoReadingsYet);
            return markedIfStale(reply(*readings), *readings, context.nowUnixSeconds());
        });
    }
    // Added by itself because the reply also needs the active fan curve, which is asked for at the
    // time of the call.
    table.add(kToolGetThermals, [&context](const json&) -> Result<ToolAnswer> {
        auto readings = context.currentReadings();
        if (!readings) return toolError(ErrorKind::Unavailable, kNoReadingsYet);
        return markedIfStale(thermalsReply(*readings, context.activeFanCurve()), *readings,
                             context.nowUnixSeconds());
    });
    // The arguments are checked before the processes are fetched, so a bad call costs no
    // measurement. The list does not come from currentReadings, so there is neither a no-readings
    // error nor a staleness mark here.
    table.add(kToolGetTopProcesses, [&context](const json& args) -> Result<ToolAnswer> {
        ProcessSort sort = ProcessSort::Cpu;
        // A missing "sort_by" and an explicit null both keep the default, CPU. Other values must
        // match exactly; "CPU" in capitals is refused.
        if (const json* by = argumentMember(args, "sort_by"); by != nullptr && !by->is_null()) {
            if (!by->is_string() || (*by != "cpu" && *by != "memory"))
                return argumentError("\"sort_by\" must be \"cpu\" or \"memory\".");
            if (*by == "memory") sort = ProcessSort::Memory;
        }
        int limit = kDefaultProcessLimit;
        if (const json* given = argumentMember(args, "limit"); given != nullptr && !given->is_null()) {
            // The range is tested before the cast, so the number is sure to fit an int. 1 and 25
            // pass; 0 and 26 are refused rather than pulled into range.
            auto n = wholeNumber(*given, kAnyWholeNumber);
            if (!n || *n < 1 || *n > kMaxProcessLimit)
                return argumentError("\"limit\" must be a whole number from 1 to 25.");
            limit = static_cast<int>(*n);
        }
        // The setting is read once and used for both the list and its label, so the two agree even
        // if it changes during the call.
        const bool grouped = context.groupProcessesByApp();
        return topProcessesReply(sort, context.topProcesses(sort, limit, grouped), grouped);
    });
}

}  // namespace tessary::app
