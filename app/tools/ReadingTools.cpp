#include "app/tools/ReadingTools.hpp"

#include <algorithm>
#include <sstream>

#include "app/history/HistoryMetric.hpp"

namespace tessary::app {

namespace {

using nlohmann::json;

constexpr const char kNotAvailable[] = "not available on this machine";

json oneDecimalJson(const std::optional<double>& value) {
    return value ? jsonOrNull(rounded(*value, 1)) : json(nullptr);
}

json bytesJson(const std::optional<std::uint64_t>& value) { return value ? json(*value) : json(nullptr); }

json rateJson(const std::optional<double>& value) {
    return value ? jsonOrNull(rounded(*value, 0)) : json(nullptr);
}

std::string orMissing(const std::optional<double>& value, std::string (*format)(double)) {
    return value ? format(*value) : std::string(kNotAvailable);
}

std::string bytesOf(std::uint64_t bytes) { return bytesText(static_cast<double>(bytes)); }

std::optional<double> rootUsedPercent(const DiskReadings& disks) {
    if (disks.volumes.empty()) return std::nullopt;
    return disks.volumes.front().usedPercent;
}

std::optional<double> gpuPercent(const MachineReadings& r) {
    return historyMetricValue(HistoryMetric::Gpu, r);
}

}  // namespace

std::optional<double> fastestFanRpm(const ThermalReadings& thermal) {
    std::optional<double> fastest;
    for (const auto& fan : thermal.fans)
        if (fan.rpm && (!fastest || *fan.rpm > *fastest)) fastest = fan.rpm;
    return fastest;
}

std::optional<std::string> batteryHealthLabel(const BatteryReadings& battery) {
    if (!battery.hasBattery || !battery.maximumCapacityPercent) return std::nullopt;
    if (*battery.maximumCapacityPercent >= 80) return "Good";
    if (*battery.maximumCapacityPercent >= 60) return "Fair";
    return "Service Recommended";
}

ToolReply systemSummaryReply(const MachineReadings& r) {
    const auto disk = rootUsedPercent(r.disks);
    const auto gpu = gpuPercent(r);
    const auto fan = fastestFanRpm(r.thermal);
    const auto& battery = r.battery;

    std::ostringstream text;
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
    else
        text << "Nothing stands out. ";
    text << "CPU " << orMissing(r.cpu.totalPercent, percentText) << "; memory "
         << orMissing(r.memory.usedPercent, percentText) << " used, pressure "
         << (r.memory.pressure ? memoryPressureName(*r.memory.pressure) : kNotAvailable) << "; GPU "
         << orMissing(gpu, percentText) << "; startup disk " << orMissing(disk, percentText)
         << " full; battery ";
    if (!battery.hasBattery)
        text << "none (this machine has no battery)";
    else
        text << orMissing(battery.percent, percentText)
             << (battery.charging.value_or(false) ? ", charging" : "");
    text << "; CPU temperature " << orMissing(r.thermal.cpuTemperatureCelsius, celsiusText) << "; fans ";
    if (fan) {
        text << static_cast<long long>(std::llround(*fan)) << " rpm";
    } else {
        text << kNotAvailable;
    }
    text << "; network down " << orMissing(r.network.downloadBytesPerSec, rateText) << ", up "
         << orMissing(r.network.uploadBytesPerSec, rateText) << ".";

    json batteryJson = {
        {"hasBattery", battery.hasBattery},
        {"percent", battery.hasBattery ? oneDecimalJson(battery.percent) : json(nullptr)},
        {"charging", battery.hasBattery && battery.charging ? json(*battery.charging) : json(nullptr)}};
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
    return ToolReply::success(text.str(), std::move(out));
}

ToolReply cpuReply(const MachineReadings& r) {
    const auto& cpu = r.cpu;
    std::ostringstream text;
    if (cpu.totalPercent)
        text << "CPU " << percentText(*cpu.totalPercent) << " busy (user "
             << orMissing(cpu.userPercent, percentText) << ", system "
             << orMissing(cpu.systemPercent, percentText) << ")";
    else
        text << "CPU load is " << kNotAvailable;
    text << " across " << cpu.cores.size() << " logical CPUs";
    if (!cpu.cores.empty()) {
        auto busiest =
            std::max_element(cpu.cores.begin(), cpu.cores.end(),
                             [](const CoreLoad& a, const CoreLoad& b) { return a.percent < b.percent; });
        text << "; busiest core cpu" << busiest->id << " at " << percentText(busiest->percent);
    }
    text << ". ";
    if (cpu.performanceCoresPercent || cpu.efficiencyCoresPercent)
        text << "Performance cores " << orMissing(cpu.performanceCoresPercent, percentText)
             << ", efficiency cores " << orMissing(cpu.efficiencyCoresPercent, percentText) << ". ";
    else
        text << "No separate performance and efficiency cores. ";
    if (cpu.frequencyMHz)
        text << "Clock " << static_cast<long long>(std::llround(*cpu.frequencyMHz)) << " MHz. ";
    else
        text << "Clock speed " << kNotAvailable << ". ";
    text << (cpu.throttled ? "The CPU is being throttled." : "Not throttled.");

    json cores = json::array();
    for (const auto& core : cpu.cores)
        cores.push_back({{"id", core.id}, {"percent", rounded(core.percent, 1)}});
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
    return ToolReply::success(text.str(), std::move(out));
}

ToolReply memoryReply(const MachineReadings& r) {
    const auto& m = r.memory;
    std::ostringstream text;
    if (m.pressure)
        text << "Memory pressure is " << memoryPressureName(*m.pressure)
             << (*m.pressure == MemoryPressure::Nominal ? ": there is no RAM shortage. "
                                                        : ": RAM is short. ");
    else
        text << "Memory pressure is " << kNotAvailable << ". ";
    if (m.usedBytes && m.totalBytes)
        text << bytesOf(*m.usedBytes) << " of " << bytesOf(*m.totalBytes) << " used ("
             << orMissing(m.usedPercent, percentText) << ")";
    else
        text << "Memory use is " << kNotAvailable;
    auto part = [&](const char* name, const std::optional<std::uint64_t>& value) {
        text << ", " << name << " " << (value ? bytesOf(*value) : std::string(kNotAvailable));
    };
    part("apps", m.appBytes);
    part("wired", m.wiredBytes);
    part("compressed", m.compressedBytes);
    part("cached", m.cachedBytes);
    part("free", m.freeBytes);
    text << ". Swap ";
    if (m.swapTotalBytes && *m.swapTotalBytes == 0)
        text << "is not configured.";
    else if (m.swapUsedBytes && m.swapTotalBytes)
        text << bytesOf(*m.swapUsedBytes) << " of " << bytesOf(*m.swapTotalBytes) << " used.";
    else
        text << kNotAvailable << ".";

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
    return ToolReply::success(text.str(), std::move(out));
}

ToolReply gpuReply(const MachineReadings& r) {
    std::ostringstream text;
    json gpus = json::array();
    if (r.gpu.gpus.empty()) text << "No GPU was found on this machine.";
    for (std::size_t i = 0; i < r.gpu.gpus.size(); ++i) {
        const auto& gpu = r.gpu.gpus[i];
        text << (i ? " " : "") << (gpu.name.empty() ? std::string("GPU") : gpu.name) << ": utilization "
             << orMissing(gpu.utilizationPercent, percentText) << ", memory ";
        if (gpu.memoryUsedBytes && gpu.memoryTotalBytes)
            text << bytesOf(*gpu.memoryUsedBytes) << " of " << bytesOf(*gpu.memoryTotalBytes) << " used";
        else
            text << kNotAvailable;
        text << ", temperature " << orMissing(gpu.temperatureCelsius, celsiusText) << ".";
        gpus.push_back({{"name", gpu.name},
                        {"utilizationPercent", oneDecimalJson(gpu.utilizationPercent)},
                        {"memoryUsedBytes", bytesJson(gpu.memoryUsedBytes)},
                        {"memoryTotalBytes", bytesJson(gpu.memoryTotalBytes)},
                        {"temperatureCelsius", oneDecimalJson(gpu.temperatureCelsius)}});
    }
    return ToolReply::success(text.str(), json{{"gpus", std::move(gpus)}});
}

ToolReply topProcessesReply(ProcessSort sort, const std::vector<ProcessReading>& processes, bool grouped) {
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
        text << p.name << " " << (byCpu ? percentText(p.cpuPercent) + " CPU, " : std::string())
             << bytesOf(p.memoryBytes) << (byCpu ? "" : ", " + percentText(p.cpuPercent) + " CPU");
        if (grouped) text << " (" << p.processCount << (p.processCount == 1 ? " process)" : " processes)");
        json entry = {{"pid", p.pid},
                      {"name", p.name},
                      {"cpuPercent", rounded(p.cpuPercent, 1)},
                      {"memoryBytes", p.memoryBytes}};
        if (grouped) entry["processCount"] = p.processCount;
        list.push_back(std::move(entry));
    }
    if (!processes.empty()) text << ". CPU is percent of one core, measured over one second.";
    return ToolReply::success(
        text.str(),
        json{{"sortBy", byCpu ? "cpu" : "memory"}, {"grouped", grouped}, {"processes", std::move(list)}});
}

ToolReply thermalsReply(const MachineReadings& r, const std::string& activeCurve) {
    const auto& t = r.thermal;
    std::ostringstream text;
    const auto hottest = hottestTemperature(r);
    if (t.cpuTemperatureCelsius)
        text << "CPU at " << celsiusText(*t.cpuTemperatureCelsius);
    else
        text << "CPU temperature " << kNotAvailable;
    text << "; GPU " << orMissing(t.gpuTemperatureCelsius, celsiusText);
    if (hottest) text << "; hottest sensor " << celsiusText(*hottest);
    text << ". ";
    if (t.fans.empty()) text << "No fans report their speed. ";
    for (const auto& fan : t.fans) {
        text << (fan.name.empty() ? "Fan " + std::to_string(fan.id) : fan.name) << " ";
        if (fan.rpm)
            text << static_cast<long long>(std::llround(*fan.rpm)) << " rpm";
        else
            text << "speed " << kNotAvailable;
        if (fan.minRpm && fan.maxRpm)
            text << " (range " << static_cast<long long>(std::llround(*fan.minRpm)) << "-"
                 << static_cast<long long>(std::llround(*fan.maxRpm)) << ")";
        text << ". ";
    }
    text << (activeCurve.empty() ? "No fan curve is active." : "Fan curve " + activeCurve + " is active.");
    text << " " << t.sensors.size() << " temperature sensors, " << t.power.size() << " power readings.";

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
    return ToolReply::success(text.str(), std::move(out));
}

ToolReply batteryReply(const MachineReadings& r) {
    const auto& b = r.battery;
    std::ostringstream text;
    const auto health = batteryHealthLabel(b);
    if (!b.hasBattery) {
        text << "This machine has no battery.";
    } else {
        text << "Battery at " << orMissing(b.percent, percentText);
        if (b.charging.value_or(false))
            text << ", charging";
        else if (b.pluggedIn.value_or(false))
            text << ", plugged in, not charging";
        else if (b.pluggedIn)
            text << ", on battery";
        if (b.timeRemainingMinutes)
            text << ", " << static_cast<long long>(std::llround(*b.timeRemainingMinutes)) << " minutes "
                 << (b.charging.value_or(false) ? "to full" : "remaining");
        text << ". Health " << health.value_or("unknown") << " (maximum capacity "
             << orMissing(b.maximumCapacityPercent, percentText) << " of design), cycle count "
             << (b.cycleCount ? std::to_string(*b.cycleCount) : std::string(kNotAvailable))
             << ", temperature " << orMissing(b.temperatureCelsius, celsiusText) << ".";
    }
    json devices = json::array();
    for (const auto& d : b.devices) {
        text << " " << d.name << " (" << d.kind << ") " << orMissing(d.percent, percentText) << ".";
        devices.push_back({{"name", d.name}, {"kind", d.kind}, {"percent", oneDecimalJson(d.percent)}});
    }
    auto ifBattery = [&](json value) { return b.hasBattery ? std::move(value) : json(nullptr); };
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
    return ToolReply::success(text.str(), std::move(out));
}

ToolReply disksReply(const MachineReadings& r) {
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
    if (!d.volumes.empty()) text << ". ";
    text << "Reading " << orMissing(d.readBytesPerSec, rateText) << ", writing "
         << orMissing(d.writeBytesPerSec, rateText) << ".";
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
    return ToolReply::success(text.str(), std::move(out));
}

ToolReply networkReply(const MachineReadings& r) {
    const auto& n = r.network;
    std::ostringstream text;
    text << (n.online ? "Online" : "Offline") << ": down " << orMissing(n.downloadBytesPerSec, rateText)
         << ", up " << orMissing(n.uploadBytesPerSec, rateText) << ". Private IP "
         << n.privateIP.value_or(kNotAvailable) << "; public IP "
         << n.publicIP.value_or("not looked up (set publicIPURL to allow it)") << ".";
    json interfaces = json::array();
    for (const auto& i : n.interfaces) {
        text << " " << i.name << (i.up ? "" : " (down)") << ": down "
             << orMissing(i.downloadBytesPerSec, rateText) << ", up "
             << orMissing(i.uploadBytesPerSec, rateText) << ".";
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
    return ToolReply::success(text.str(), std::move(out));
}

}  // namespace tessary::app
