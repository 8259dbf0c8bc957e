/*
 * Runs the combined collector as a whole, first over copied or empty proc and sys trees with a
 * manual clock, then over the running system. The fixture tests prepare a tree, construct the
 * collector and sample; where earlier state matters they move the clock and sample again. Some
 * spoil individual source files and check that the affected readings go missing while others
 * survive. The Live tests compare with what sysconf, statvfs and getpid report instead of with
 * fixture numbers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>

#include "app/collectors/MachineCollector.hpp"
#include "platform/foundation/Date.hpp"
#include "platform/log/Logger.hpp"
#include "tests/support/FakeTime.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/unit/app/collectors/FixtureTree.hpp"

namespace tessary::app {
namespace {

using testing::FixtureTree;
using testing::ManualClock;
using testing::RecordingSleeper;

TEST(MachineCollector, RootsComeFromTheEnvironmentWithTheRealOnesAsDefaults) {
    {
        testing::ScopedEnv procfs("TESSARY_PROCFS_ROOT", nullptr);
        testing::ScopedEnv sysfs("TESSARY_SYSFS_ROOT", "");
        auto roots = SourceRoots::fromEnvironment();
        EXPECT_EQ(roots.procfs, "/proc");
        EXPECT_EQ(roots.sysfs, "/sys");
    }
    testing::ScopedEnv procfs("TESSARY_PROCFS_ROOT", "/tmp/p");
    testing::ScopedEnv sysfs("TESSARY_SYSFS_ROOT", "/tmp/s");
    auto roots = SourceRoots::fromEnvironment();
    EXPECT_EQ(roots.proc("stat"), "/tmp/p/stat");
    EXPECT_EQ(roots.sys("block"), "/tmp/s/block");
}

TEST(MachineCollector, OneSampleOfAFixtureLaptop) {
    FixtureTree tree("procfs-laptop", "sysfs-laptop");
    ManualClock clock;
    RecordingSleeper sleeper;
    // The timestamp comes from this wall clock, separate from the ManualClock, so it can be
    // compared exactly.
    const foundation::FixedWallClock wall(foundation::Date(std::chrono::seconds(1765000000)));
    MachineCollector machine(tree.roots(), clock, sleeper, {}, wall);
    auto r = machine.sample();
    EXPECT_EQ(r.takenAtUnixSeconds, 1765000000);
    EXPECT_EQ(r.cpu.logicalCpuCount, 4);
    EXPECT_EQ(r.memory.usedPercent, 50.0);
    EXPECT_EQ(r.thermal.cpuTemperatureCelsius, 65.0);
    EXPECT_TRUE(r.battery.hasBattery);
    EXPECT_EQ(r.gpu.gpus.size(), 1u);
    EXPECT_EQ(r.disks.drives.size(), 2u);
    EXPECT_EQ(r.network.interfaces.size(), 2u);

    clock.advance(std::chrono::seconds(1));
    tree.writeSys("devices/system/cpu/cpu0/thermal_throttle/package_throttle_count", "1\n");
    EXPECT_TRUE(machine.sample().cpu.throttled);
}

TEST(MachineCollector, EmptyRootsGiveEmptyReadingsAndOneLogLinePerSource) {
    testing::TempDir empty;
    auto sink = std::make_shared<log::CaptureSink>();
    log::ScopedSink scoped(sink);
    ManualClock clock;
    RecordingSleeper sleeper;
    SourceRoots roots{(empty.path() / "proc").string(), (empty.path() / "sys").string()};
    MachineCollector machine(roots, clock, sleeper, {"", false});
    machine.sample();
    // The number of lines is not fixed here, only remembered after the first sample; the second
    // sample must add nothing to it.
    auto lines = sink->entries().size();
    EXPECT_GT(lines, 0u);
    clock.advance(std::chrono::seconds(1));
    auto r = machine.sample();
    EXPECT_EQ(sink->entries().size(), lines) << "a missing source is logged once";
    EXPECT_FALSE(r.cpu.totalPercent);
    EXPECT_FALSE(r.memory.totalBytes);
    EXPECT_TRUE(r.gpu.gpus.empty());
    EXPECT_FALSE(r.thermal.hottestCelsius());
    EXPECT_FALSE(r.battery.hasBattery);
    EXPECT_TRUE(r.disks.volumes.empty());
    EXPECT_FALSE(r.network.online);
    EXPECT_FALSE(r.network.downloadBytesPerSec);
    EXPECT_TRUE(machine.topProcesses(ProcessSort::Cpu, 10, false, std::chrono::seconds(1)).empty());
    for (const auto& entry : sink->entries()) EXPECT_EQ(entry.level, log::Level::Debug) << entry.message;
}

// Someone who can set the roots (or write under them) plants FIFOs where the kernel's files
// belong: the sample must come back, with those readings empty and the rest intact.
TEST(MachineCollector, FifosUnderTheRootsAreNotWaitedOn) {
    FixtureTree tree("procfs-laptop", "sysfs-laptop");
    const auto roots = tree.roots();
    for (const std::string& path :
         {roots.proc("stat"), roots.proc("meminfo"), roots.proc("self/mountinfo")}) {
        // mkfifo fails when the path already exists, so the regular file goes first. Opening a
        // FIFO for reading normally blocks until a writer opens it, and there is no writer here,
        // so a plain blocking open would hang the test.
        std::filesystem::remove(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    }
    ManualClock clock;
    RecordingSleeper sleeper;
    MachineCollector machine(roots, clock, sleeper, {"", false});
    auto r = machine.sample();
    EXPECT_EQ(r.cpu.logicalCpuCount, 0);
    EXPECT_FALSE(r.memory.totalBytes);
    EXPECT_TRUE(r.disks.volumes.empty());
    // Comes from the sysfs tree, where no file was replaced, so it matches the untouched laptop
    // fixture.
    EXPECT_EQ(r.thermal.cpuTemperatureCelsius, 65.0);
}

// Drivers that write nan or inf (or a placeholder no sensor can read) give missing readings;
// the hottest comes from what remains.
TEST(MachineCollector, NanInfAndAbsurdFilesAreMissingReadings) {
    FixtureTree tree("procfs-laptop", "sysfs-laptop");
    tree.writeSys("class/hwmon/hwmon0/temp1_input", "nan\n");  // the CPU's package sensor
    // hwmon temperatures are in thousandths of a degree, so 99000 is the 99.0 expected below.
    tree.writeSys("class/hwmon/hwmon1/temp1_input", "99000\n");
    tree.writeSys("class/hwmon/hwmon1/fan1_input", "-inf\n");
    // This is a finite double, so a check for nan and inf alone would let it through, and it would
    // then win as the hottest.
    tree.writeSys("class/hwmon/hwmon1/temp2_input", "1e308\n");
    tree.writeSys("class/power_supply/BAT0/capacity", "inf\n");
    // Spoiled along with capacity, so a percentage cannot be worked out from the stored energy
    // either.
    tree.writeSys("class/power_supply/BAT0/energy_now", "nan\n");
    ManualClock clock;
    RecordingSleeper sleeper;
    MachineCollector machine(tree.roots(), clock, sleeper, {"", false});
    auto r = machine.sample();
    EXPECT_EQ(r.thermal.hottestCelsius(), 99.0);
    for (const auto& sensor : r.thermal.sensors) EXPECT_TRUE(std::isfinite(sensor.celsius)) << sensor.label;
    // The fan stays in the list although its speed is missing; the size is asserted first because
    // the next check indexes the list.
    ASSERT_EQ(r.thermal.fans.size(), 1u);
    EXPECT_FALSE(r.thermal.fans[0].rpm);
    EXPECT_TRUE(r.battery.hasBattery);
    EXPECT_FALSE(r.battery.percent);
}

// These hold on any Linux machine.
TEST(MachineCollectorLive, CoreCountMemoryAndTheRootVolumeMatchTheSystem) {
    ManualClock clock;
    RecordingSleeper sleeper;
    MachineCollector machine(SourceRoots{}, clock, sleeper, {"", false});
    auto r = machine.sample();
    EXPECT_EQ(r.cpu.logicalCpuCount, ::sysconf(_SC_NPROCESSORS_ONLN));
    ASSERT_TRUE(r.memory.totalBytes);
    EXPECT_GT(*r.memory.totalBytes, 0u);
    // Both sides are divided by 4096 to compare whole 4 KiB units, which drops any smaller
    // remainder.
    EXPECT_EQ(*r.memory.totalBytes / 4096,
              static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE) / 4096);

    struct statvfs root {};
    ASSERT_EQ(::statvfs("/", &root), 0);
    ASSERT_FALSE(r.disks.volumes.empty());
    EXPECT_EQ(r.disks.volumes[0].mountPoint, "/");
    // f_blocks counts units of f_frsize, not f_bsize, so this product is the size in bytes.
    EXPECT_EQ(r.disks.volumes[0].totalBytes, static_cast<std::uint64_t>(root.f_blocks) * root.f_frsize);
}

TEST(MachineCollectorLive, TopProcessesListThisProcess) {
    RecordingSleeper sleeper;
    MachineCollector machine(SourceRoots{}, SteadyClock::instance(), sleeper, {"", false});
    // The large limit keeps this process from being cut off the list by others that use more
    // memory.
    auto top = machine.topProcesses(ProcessSort::Memory, 100000, false, std::chrono::seconds(1));
    EXPECT_EQ(sleeper.total(), std::chrono::seconds(1));
    auto self =
        std::find_if(top.begin(), top.end(), [](const ProcessReading& p) { return p.pid == ::getpid(); });
    ASSERT_NE(self, top.end());
    EXPECT_GT(self->memoryBytes, 0u);
    // Must match the test binary's file name. That name has 19 characters while the kernel's comm
    // field holds at most 15, so a name taken from comm alone would fail here.
    EXPECT_EQ(self->name, "test_app_collectors");
    EXPECT_TRUE(std::is_sorted(top.begin(), top.end(), [](const ProcessReading& a, const ProcessReading& b) {
        return a.memoryBytes > b.memoryBytes;
    }));
}

}  // namespace
}  // namespace tessary::app
