/*
 * Builds one reading per graphics card found in sysfs, and gives each a name from its PCI ids.
 * sample() filters the folder's entries with isCardName(), gets a name from nameOf(), then reads
 * each attribute separately, so one that is absent leaves its own field unset and the card still
 * appears. nameOf() asks the lookup passed to the constructor once per device folder and keeps the
 * answer; the libpci lookup shares one database across the process.
 */
#include "app/collectors/GpuCollector.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

extern "C" {
#include <pci/pci.h>
}

namespace tessary::app {

namespace {

void quietMessage(char*, ...) {}
// libpci calls this only when it runs out of memory, and it must not return.
__attribute__((noreturn)) void outOfMemory(char*, ...) { std::abort(); }

// The text must start with "0x": "0x1002" gives 4098. A value above 0xffff is refused, because the
// cast would silently cut 0x11002 down to 0x1002, another vendor's id.
std::optional<std::uint16_t> readPciId(const std::string& path) {
    auto line = readLine(path);
    if (!line) return std::nullopt;
    unsigned value = 0;
    if (std::sscanf(line->c_str(), "0x%x", &value) != 1 || value > 0xffff) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The folder also holds connectors ("card0-HDMI-A-1") and render nodes ("renderD128"), which would
// otherwise add entries for the same GPU.
bool isCardName(const std::string& name) {
    if (name.size() <= 4 || name.compare(0, 4, "card") != 0) return false;
    for (std::size_t i = 4; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

}  // namespace

PciNameLookup libpciNames() {
    // One names database for the process; libpci is not thread-safe, so lookups are serialised.
    struct Database {
        std::mutex mutex;  // guards access
        pci_access* access = nullptr;
    };
    // Initialised once even when threads race here, and never deleted, so a lookup still held
    // during process exit finds its mutex alive.
    static auto* database = [] {
        auto* db = new Database;
        db->access = pci_alloc();
        if (db->access != nullptr) {
            // pci_init() would set these, but it also probes the bus, which names do not need.
            db->access->warning = quietMessage;
            db->access->debug = quietMessage;
            db->access->error = outOfMemory;
        }
        return db;
    }();
    return [](std::uint16_t vendor, std::uint16_t device) -> std::optional<std::string> {
        std::lock_guard<std::mutex> guard(database->mutex);
        if (database->access == nullptr) return std::nullopt;
        char vendorName[256];
        char deviceName[256];
        // With PCI_LOOKUP_NO_NUMBERS an unknown id gives null instead of its digits, so the caller
        // can choose its own fallback.
        const char* v = pci_lookup_name(database->access, vendorName, sizeof vendorName,
                                        PCI_LOOKUP_VENDOR | PCI_LOOKUP_NO_NUMBERS, static_cast<int>(vendor));
        // Device ids are unique only within a vendor, hence both are passed.
        const char* d = pci_lookup_name(database->access, deviceName, sizeof deviceName,
                                        PCI_LOOKUP_DEVICE | PCI_LOOKUP_NO_NUMBERS, static_cast<int>(vendor),
                                        static_cast<int>(device));
        if (v == nullptr || d == nullptr) return std::nullopt;
        return std::string(v) + " " + d;
    };
}

GpuCollector::GpuCollector(SourceRoots roots, PciNameLookup names)
    : roots_(std::move(roots)), names_(std::move(names)), log_("gpu") {}

std::string GpuCollector::nameOf(const std::string& device) {
    auto cached = nameCache_.find(device);
    if (cached != nameCache_.end()) return cached->second;
    std::string name;
    auto vendor = readPciId(device + "/vendor");
    auto id = readPciId(device + "/device");
    if (vendor && id) {
        if (names_) {
            if (auto known = names_(*vendor, *id)) name = *known;
        }
        if (name.empty()) {
            char ids[16];
            // Ids 0x1002 and 0x73bf give "1002:73bf", nine characters plus the terminator.
            std::snprintf(ids, sizeof ids, "%04x:%04x", *vendor, *id);
            name = ids;
        }
    } else {
        name = "GPU";
    }
    // Fallback names are kept too, so an unknown card is not looked up again.
    nameCache_[device] = name;
    return name;
}

GpuReadings GpuCollector::sample() {
    GpuReadings readings;
    std::string drm = roots_.sys("class/drm");
    auto cards = listFolder(drm);
    if (cards.empty()) log_.missing(drm, "missing or without cards");
    for (const auto& card : cards) {
        if (!isCardName(card)) continue;
        std::string device = drm + "/" + card + "/device";
        if (!pathExists(device)) continue;
        GpuReading gpu;
        gpu.name = nameOf(device);
        gpu.utilizationPercent = readNumber(device + "/gpu_busy_percent");
        // Zero bytes used is a valid reading, while a total of zero is left unset.
        if (auto used = readInteger(device + "/mem_info_vram_used"); used && *used >= 0)
            gpu.memoryUsedBytes = static_cast<std::uint64_t>(*used);
        if (auto total = readInteger(device + "/mem_info_vram_total"); total && *total > 0)
            gpu.memoryTotalBytes = static_cast<std::uint64_t>(*total);
        for (const auto& hwmon : listFolder(device + "/hwmon")) {
            if (auto milli = readNumber(device + "/hwmon/" + hwmon + "/temp1_input")) {
                // hwmon reports thousandths of a degree: 45000 becomes 45.0. The first folder with
                // a readable temp1_input wins.
                gpu.temperatureCelsius = *milli / 1000.0;
                break;
            }
        }
        if (!gpu.utilizationPercent) log_.missing(card + " gpu_busy_percent", "not exposed by its driver");
        readings.gpus.push_back(std::move(gpu));
    }
    return readings;
}

}  // namespace tessary::app
