/*
 * Builds a fake workstation's proc and sys files in a fresh temporary folder, so that a collector
 * can be pointed at a large machine without needing one. The constructor does all the work: it
 * makes the folder, then composes the text of one pseudo-file after another and hands it to
 * write(), which creates it on disk. Files flagged as changing are also remembered by path, and
 * the floor benchmark opens that list and rereads it. The flag only marks a file for that list;
 * the contents stay as first written. The destructor deletes the folder, so the object must
 * outlive whatever opens files by those paths.
 */
#include "bench/collectors/WorkstationTree.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tessary::bench {

namespace {

// Indexed by chip number up to kChips, so raising that constant beyond these ten names would read
// past the end. Names repeat on purpose of the lookup by folder: two chips may share a name and
// still differ by hwmon number.
constexpr const char* kChipNames[] = {"coretemp",  "nct6798", "nvme",   "nvme",   "drivetemp",
                                      "drivetemp", "k10temp", "amdgpu", "acpitz", "it8792"};
// Indexed up to kDisks for diskstats but walked whole for sys/block, so the count and this list
// have to agree for both places to show the same disks.
constexpr const char* kDiskNames[] = {"nvme0n1", "nvme1n1", "nvme2n1", "nvme3n1", "sda", "sdb", "sdc", "sdd"};
constexpr const char* kInterfaceNames[] = {"enp1s0f0",  "enp1s0f1", "enp65s0f0",
                                           "enp65s0f1", "wlp3s0",   "eno1"};

std::string number(long long value) { return std::to_string(value); }

}  // namespace

// The path must be relative without a leading slash, because joining an absolute path would
// discard root_ and write outside the tree. Missing parent folders are created on the way. Writing
// a path twice keeps the last text, but lists it twice if both calls are flagged as changing.
void WorkstationTree::write(const std::string& relative, const std::string& text, bool changing) {
    std::filesystem::path path = std::filesystem::path(root_) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
    if (changing) changing_.push_back(path.string());
}

WorkstationTree::WorkstationTree() {
    // mkdtemp replaces the six X characters in place, so the string has to be writable and
    // afterwards holds the real folder name.
    std::string pattern = (std::filesystem::temp_directory_path() / "workstation-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    root_ = pattern;

    // /proc/stat: the sum line, one line per CPU, then the other counters.
    std::string stat = "cpu  4705 356 584 3699176 23 23 0 0 0 0\n";
    for (int cpu = 0; cpu < kCpus; ++cpu) stat += "cpu" + number(cpu) + " 73 5 9 57799 0 0 0 0 0 0\n";
    stat +=
        "intr 1462898\nctxt 9263442\nbtime 1765000000\nprocesses 26442\nprocs_running 2\nprocs_blocked 0\n";
    write("proc/stat", stat, true);
    std::string cpuinfo;
    // The blank line that ends each block separates one processor from the next.
    for (int cpu = 0; cpu < kCpus; ++cpu)
        cpuinfo +=
            "processor\t: " + number(cpu) +
            "\nvendor_id\t: GenuineIntel\nmodel name\t: Workstation CPU @ 3.00GHz\ncpu MHz\t\t: 3000.000\n\n";
    write("proc/cpuinfo", cpuinfo, false);
    write("proc/meminfo",
          "MemTotal:       263845888 kB\nMemFree:        201234567 kB\nMemAvailable:   240123456 kB\n"
          "Buffers:          1234567 kB\nCached:          23456789 kB\nSwapCached:            0 kB\n"
          "Active:          12345678 kB\nInactive:        20123456 kB\nSwapTotal:        8388604 kB\n"
          "SwapFree:         8388604 kB\nAnonPages:        9876543 kB\nShmem:             456789 kB\n"
          "KReclaimable:     1234567 kB\nSReclaimable:     1234567 kB\nSUnreclaim:        345678 kB\n"
          "KernelStack:        45678 kB\nPageTables:        123456 kB\n",
          true);
    write("proc/pressure/memory",
          "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n",
          true);
    std::string diskstats;
    for (int disk = 0; disk < kDisks; ++disk)
        diskstats += "   259       " + number(disk) + " " + kDiskNames[disk] +
                     " 183912 5421 12345678 40210 412345 98765 23456789 812345 0 345678 852555 0 0 0 0 0 0\n";
    write("proc/diskstats", diskstats, true);
    std::string dev =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
        "colls carrier compressed\n"
        "    lo: 123456 1234 0 0 0 0 0 0 123456 1234 0 0 0 0 0 0\n";
    for (const char* name : kInterfaceNames)
        dev += std::string(name) + ": 987654321 765432 0 0 0 0 0 1234 123456789 345678 0 0 0 0 0 0\n";
    write("proc/net/dev", dev, true);
    // The row with a zero destination and zero mask is the default route, which makes enp1s0f0 the
    // primary interface; the second row is its local subnet.
    write("proc/net/route",
          "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
          "enp1s0f0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
          "enp1s0f0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
          true);
    write("proc/net/ipv6_route", "", true);
    write("proc/self/mountinfo", "29 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n", false);

    for (int cpu = 0; cpu < kCpus; ++cpu) {
        std::string folder = "sys/devices/system/cpu/cpu" + number(cpu);
        // The frequency is in kHz and differs per CPU: CPU 5 gets 2805000, or 2.805 GHz.
        write(folder + "/cpufreq/scaling_cur_freq", number(2800000 + cpu * 1000) + "\n", true);
        write(folder + "/thermal_throttle/core_throttle_count", "0\n", true);
        write(folder + "/thermal_throttle/package_throttle_count", "0\n", true);
    }

    for (int chip = 0; chip < kChips; ++chip) {
        std::string folder = "sys/class/hwmon/hwmon" + number(chip);
        write(folder + "/name", std::string(kChipNames[chip]) + "\n", false);
        for (int t = 1; t <= kTemperaturesPerChip; ++t) {
            std::string prefix = folder + "/temp" + number(t);
            // Millidegrees, stepped by chip and sensor: chip 2, sensor 3 gives 40000 + 2000 + 750
            // = 42750, or 42.75 degrees.
            write(prefix + "_input", number(40000 + chip * 1000 + t * 250) + "\n", true);
            // Sensor 1 stands for the whole chip, so core labels start at sensor 2, which becomes
            // "Core 0".
            write(prefix + "_label",
                  (t == 1 ? std::string(chip == 0 ? "Package id 0" : "Composite") : "Core " + number(t - 2)) +
                      "\n",
                  false);
            write(prefix + "_crit", "100000\n", false);
        }
        for (int f = 1; f <= kFansPerChip; ++f) {
            std::string prefix = folder + "/fan" + number(f);
            // Chip 3, fan 2 reads 900 + 30 + 2 = 932 rpm.
            write(prefix + "_input", number(900 + chip * 10 + f) + "\n", true);
            write(prefix + "_min", "300\n", false);
            write(prefix + "_label", "Fan " + number(f) + "\n", false);
        }
    }
    write("sys/class/thermal/thermal_zone0/type", "x86_pkg_temp\n", false);
    write("sys/class/thermal/thermal_zone0/temp", "52000\n", true);
    write("sys/class/thermal/thermal_zone0/trip_point_0_type", "critical\n", false);
    write("sys/class/thermal/thermal_zone0/trip_point_0_temp", "105000\n", false);

    write("sys/class/powercap/intel-rapl/enabled", "1\n", false);
    const char* zones[][2] = {
        {"intel-rapl:0", "package-0"}, {"intel-rapl:0:0", "core"}, {"intel-rapl:0:1", "dram"}};
    for (const auto& zone : zones) {
        // Subzones such as intel-rapl:0:0 sit beside their package in this folder; only the name
        // shows the nesting.
        std::string folder = std::string("sys/class/powercap/") + zone[0];
        write(folder + "/name", std::string(zone[1]) + "\n", false);
        write(folder + "/energy_uj", "123456789\n", true);
        write(folder + "/max_energy_range_uj", "262143328850\n", false);
    }

    for (const char* name : kInterfaceNames) {
        std::string folder = std::string("sys/class/net/") + name;
        write(folder + "/operstate", "up\n", true);
        write(folder + "/flags", "0x1003\n", false);
    }
    for (const char* name : kDiskNames) {
        std::string folder = std::string("sys/block/") + name;
        write(folder + "/device/model", "Workstation Disk 2TB\n", false);
        // Left out of the changing list, so the floor does not pread it; the disk counters it does
        // read come from proc/diskstats.
        write(folder + "/stat",
              "  183912     5421 12345678    40210   412345    98765 23456789   812345        0   345678   "
              "852555\n",
              false);
    }
}

WorkstationTree::~WorkstationTree() {
    // The error_code overload keeps a failed removal from throwing out of the destructor; the
    // leftovers then simply stay in the temporary folder.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

}  // namespace tessary::bench
