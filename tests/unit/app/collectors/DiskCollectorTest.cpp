#include <gtest/gtest.h>

#include <map>

#include "app/collectors/DiskCollector.hpp"
#include "tests/support/FakeTime.hpp"
#include "tests/unit/app/collectors/FixtureTree.hpp"

namespace tessary::app {
namespace {

using testing::FixtureTree;
using testing::ManualClock;
using testing::RecordingSleeper;

SpaceReader fakeSpace() {
    // 4 KiB blocks. The root: 1000 blocks, 300 free of which 250 are for users (50 reserved).
    static const std::map<std::string, VolumeSpace> spaces = {
        {"/", {4096, 1000, 300, 250}},
        {"/boot/efi", {4096, 100, 90, 90}},
        {"/media/ann/My Disk", {4096, 0, 0, 0}},  // an empty card reader: left out
    };
    return [](const std::string& mountPoint) -> std::optional<VolumeSpace> {
        auto it = spaces.find(mountPoint);
        if (it == spaces.end()) return std::nullopt;
        return it->second;
    };
}

// nvme0n1 is healthy, sda failing; with *asleep set, sda cannot be asked.
SmartReader fakeSmart(int* calls, const bool* asleep = nullptr) {
    return [calls, asleep](const std::string& name) -> std::optional<SmartStatus> {
        ++*calls;
        if (name == "nvme0n1") return SmartStatus::Verified;
        if (asleep != nullptr && *asleep) return std::nullopt;
        return SmartStatus::Failing;
    };
}

TEST(DiskCollector, RealMountsLeavePseudoNetworkAndDuplicateMountsOut) {
    FixtureTree tree("procfs-laptop", "");
    auto mounts = realMounts(*readText(tree.roots().proc("self/mountinfo")));
    ASSERT_EQ(mounts.size(), 3u);
    EXPECT_EQ(mounts[0].mountPoint, "/");
    EXPECT_EQ(mounts[0].device, "/dev/nvme0n1p2");
    EXPECT_EQ(mounts[0].fileSystem, "ext4");
    EXPECT_EQ(mounts[1].mountPoint, "/boot/efi");
    EXPECT_EQ(mounts[2].mountPoint, "/media/ann/My Disk") << "octal escapes decoded";
}

TEST(DiskCollector, TheRootComesFirstAndABindMountDoesNotReplaceTheWholeTree) {
    std::string mountinfo =
        "40 1 8:2 /data /srv rw - ext4 /dev/sda2 rw\n"
        "41 1 8:2 / /data rw - ext4 /dev/sda2 rw\n"
        "42 1 8:1 / / rw - xfs /dev/sda1 rw\n"
        "43 1 0:40 / /tank rw - zfs tank rw\n"
        "short line\n";
    auto mounts = realMounts(mountinfo);
    ASSERT_EQ(mounts.size(), 3u);
    EXPECT_EQ(mounts[0].mountPoint, "/");
    EXPECT_EQ(mounts[1].mountPoint, "/data");
    EXPECT_EQ(mounts[2].mountPoint, "/tank");
}

TEST(DiskCollector, VolumesSizesAndUsedPercentAsDfCountsThem) {
    FixtureTree tree("procfs-laptop", "sysfs-laptop");
    ManualClock clock;
    RecordingSleeper sleeper;  // never moves the clock: a sample waits until the worker is done
    int smartCalls = 0;
    auto r = DiskCollector(tree.roots(), clock, sleeper, fakeSpace(), fakeSmart(&smartCalls)).sample();
    ASSERT_EQ(r.volumes.size(), 2u);
    EXPECT_EQ(r.volumes[0].mountPoint, "/");
    EXPECT_EQ(r.volumes[0].totalBytes, 1000u * 4096);
    EXPECT_EQ(r.volumes[0].freeBytes, 250u * 4096);
    EXPECT_DOUBLE_EQ(r.volumes[0].usedPercent, 700.0 / 950.0 * 100.0);
    EXPECT_DOUBLE_EQ(r.volumes[1].usedPercent, 10.0);
}

TEST(DiskCollector, ThroughputIsSummedOverWholeDisksOnly) {
    FixtureTree tree("procfs-laptop", "sysfs-laptop");
    ManualClock clock;
    RecordingSleeper sleeper;  // never moves the clock: a sample waits until the worker is done
    int smartCalls = 0;
    DiskCollector disks(tree.roots(), clock, sleeper, fakeSpace(), fakeSmart(&smartCalls));
    auto first = disks.sample();
    EXPECT_FALSE(first.readBytesPerSec);
    clock.advance(std::chrono::seconds(2));
    // nvme0n1 read 2000 more sectors and wrote 4000 more; its partitions and loop0 moved too,
    // and must not count twice.
    tree.writeProc("diskstats",
                   "   7       0 loop0 900 0 990000 10 0 0 0 0 0 10 10 0 0 0 0\n"
                   " 259       0 nvme0n1 300 0 3000 10 400 0 6000 20 0 30 30 0 0 0 0\n"
                   " 259       2 nvme0n1p2 290 0 2900 9 400 0 6000 20 0 29 29 0 0 0 0\n"
                   "   8       0 sda 10 0 80 1 0 0 0 0 0 1 1 0 0 0 0\n");
    auto second = disks.sample();
    EXPECT_EQ(second.readBytesPerSec, 2000.0 * 512 / 2);
    EXPECT_EQ(second.writeBytesPerSec, 4000.0 * 512 / 2);
    // Each whole disk carries the kernel's cumulative counters in bytes; partitions add no drive.
    int counted = 0;
    for (const auto& drive : second.drives) {
        counted += drive.readBytes ? 1 : 0;
        if (drive.name == "nvme0n1") {
            EXPECT_EQ(drive.readBytes, 3000u * 512);
            EXPECT_EQ(drive.writtenBytes, 6000u * 512);
        }
        if (drive.name == "sda") {
            EXPECT_EQ(drive.readBytes, 80u * 512);
        }
    }
    EXPECT_EQ(counted, 2);
}

TEST(DiskCollector, DrivesCarryModelAndSmartHealthReadOnceAMinute) {
    FixtureTree tree("procfs-laptop", "sysfs-laptop");
    ManualClock clock;
    RecordingSleeper sleeper;  // never moves the clock: a sample waits until the worker is done
    int smartCalls = 0;
    DiskCollector disks(tree.roots(), clock, sleeper, fakeSpace(), fakeSmart(&smartCalls));
    auto r = disks.sample();
    ASSERT_EQ(r.drives.size(), 2u) << "loop0 is not a drive";
    EXPECT_EQ(r.drives[0].name, "nvme0n1");
    EXPECT_EQ(r.drives[0].model, "Example NVMe 1TB");
    EXPECT_EQ(r.drives[0].smartStatus, SmartStatus::Verified);
    EXPECT_EQ(r.drives[1].name, "sda");
    EXPECT_EQ(r.drives[1].smartStatus, SmartStatus::Failing);
    EXPECT_EQ(smartCalls, 2);

    clock.advance(std::chrono::seconds(59));
    EXPECT_EQ(disks.sample().drives[1].smartStatus, SmartStatus::Failing);
    EXPECT_EQ(smartCalls, 2) << "cached within the minute";
    clock.advance(std::chrono::seconds(1));
    disks.sample();
    EXPECT_EQ(smartCalls, 4);

    disks.setReadSmart(false);
    EXPECT_EQ(disks.sample().drives[0].smartStatus, SmartStatus::Unknown);
}

TEST(DiskCollector, ASleepingDiskKeepsItsLastKnownHealth) {
    FixtureTree tree("procfs-laptop", "sysfs-laptop");
    ManualClock clock;
    RecordingSleeper sleeper;  // never moves the clock: a sample waits until the worker is done
    int smartCalls = 0;
    bool asleep = true;
    DiskCollector disks(tree.roots(), clock, sleeper, fakeSpace(), fakeSmart(&smartCalls, &asleep));
    EXPECT_EQ(disks.sample().drives[1].smartStatus, SmartStatus::Unknown) << "never asked yet";
    asleep = false;
    clock.advance(std::chrono::minutes(1));
    EXPECT_EQ(disks.sample().drives[1].smartStatus, SmartStatus::Failing);
    asleep = true;
    clock.advance(std::chrono::minutes(1));
    EXPECT_EQ(disks.sample().drives[1].smartStatus, SmartStatus::Failing);
}

TEST(DiskCollector, MissingSourcesGiveNothingRatherThanZeros) {
    FixtureTree tree("", "");
    ManualClock clock;
    RecordingSleeper sleeper;  // never moves the clock: a sample waits until the worker is done
    int smartCalls = 0;
    DiskCollector disks(tree.roots(), clock, sleeper, fakeSpace(), fakeSmart(&smartCalls));
    disks.sample();
    clock.advance(std::chrono::seconds(1));
    auto r = disks.sample();
    EXPECT_TRUE(r.volumes.empty());
    EXPECT_TRUE(r.drives.empty());
    EXPECT_FALSE(r.readBytesPerSec);
}

}  // namespace
}  // namespace tessary::app
