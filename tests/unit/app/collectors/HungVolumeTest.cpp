#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "app/collectors/DiskCollector.hpp"
#include "platform/log/Logger.hpp"
#include "tests/support/FakeTime.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary::app {
namespace {

using testing::ManualClock;

// The collector looks at its worker between short sleeps. Here a sleep only gives the worker
// the processor: it keeps no record (a loaded machine would make millions of them while the
// worker waits for a core) and never moves the clock, which only the hung call does.
class YieldingSleeper final : public Sleeper {
public:
    void sleepFor(std::chrono::microseconds) override { std::this_thread::yield(); }
};

// Four volumes; /media/usb is a FUSE mount (ntfs-3g on a /dev/ device) whose daemon stopped
// answering, so statvfs on it blocks until the test releases it.
constexpr const char* kHungMountinfo =
    "20 1 259:2 / / rw - ext4 /dev/nvme0n1p2 rw\n"
    "21 20 259:1 / /boot/efi rw - vfat /dev/nvme0n1p1 rw\n"
    "22 20 8:1 / /media/usb rw - fuseblk /dev/sda1 rw\n"
    "23 20 8:17 / /media/backup rw - ext4 /dev/sdb1 rw\n";

// A statvfs stand-in: every volume answers at once but the hung one, whose call first lets the
// injected clock run past the collector's time limit (as time passes while a call hangs) and
// then waits for the test's release.
struct HungFileSystem {
    explicit HungFileSystem(ManualClock& clock) : clock(clock) {}
    ManualClock& clock;
    std::mutex mutex;  // guards released and hungCalls
    std::condition_variable changed;
    bool released = false;
    int hungCalls = 0;

    void release() {
        std::lock_guard<std::mutex> guard(mutex);
        released = true;
        changed.notify_all();
    }
    int callsOfTheHungVolume() {
        std::lock_guard<std::mutex> guard(mutex);
        return hungCalls;
    }
};

SpaceReader hangingSpace(const std::shared_ptr<HungFileSystem>& fs) {
    return [fs](const std::string& mountPoint) -> std::optional<VolumeSpace> {
        if (mountPoint == "/media/usb") {
            std::unique_lock<std::mutex> lock(fs->mutex);
            ++fs->hungCalls;
            if (!fs->released) {
                fs->clock.advance(DiskCollector::kVolumeTimeLimit + std::chrono::milliseconds(1));
                fs->changed.wait(lock, [&] { return fs->released; });
            }
        }
        return VolumeSpace{4096, 1000, 500, 400};
    };
}

SmartReader noSmart() {
    return [](const std::string&) -> std::optional<SmartStatus> { return SmartStatus::Unknown; };
}

std::vector<std::string> mountPointsOf(const DiskReadings& r) {
    std::vector<std::string> points;
    for (const auto& v : r.volumes) points.push_back(v.mountPoint);
    return points;
}

struct HungVolume : ::testing::Test {
    HungVolume() {
        std::filesystem::create_directories(dir.path() / "proc/self");
        std::ofstream(dir.path() / "proc/self/mountinfo") << kHungMountinfo;
    }
    tessary::testing::TempDir dir;
    SourceRoots roots{(dir.path() / "proc").string(), (dir.path() / "sys").string()};
    ManualClock clock;
    YieldingSleeper sleeper;
    std::shared_ptr<HungFileSystem> fs = std::make_shared<HungFileSystem>(clock);
    std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
    log::ScopedSink scoped{sink};

    int linesContaining(const std::string& part) {
        int count = 0;
        for (const auto& entry : sink->entries())
            if (entry.message.find(part) != std::string::npos) ++count;
        return count;
    }
};

TEST_F(HungVolume, AVolumeThatDoesNotAnswerIsLeftOutAndTheSampleComesBack) {
    DiskCollector disks(roots, clock, sleeper, hangingSpace(fs), noSmart());

    // The hung volume is left out; those before it answered; the one behind it had no answer yet.
    auto first = disks.sample();
    EXPECT_EQ(mountPointsOf(first), (std::vector<std::string>{"/", "/boot/efi"}));
    EXPECT_EQ(linesContaining("Volume /media/usb did not answer within 500 ms"), 1);

    // Later samples do not ask it again (no second thread stuck on it), measure the rest, and
    // do not wait out the time limit: the clock only moves inside the hung call.
    const auto before = clock.now();
    for (int i = 0; i < 3; ++i) {
        auto later = disks.sample();
        EXPECT_EQ(mountPointsOf(later), (std::vector<std::string>{"/", "/boot/efi", "/media/backup"}));
    }
    EXPECT_EQ(clock.now(), before);
    EXPECT_EQ(fs->callsOfTheHungVolume(), 1);
    EXPECT_EQ(linesContaining("did not answer"), 1) << "said once";

    // Once its file system answers, the volume is back and the log says so.
    fs->release();
    std::vector<std::string> points;
    for (int i = 0; i < 10000 && points.size() < 4; ++i) {
        points = mountPointsOf(disks.sample());
        std::this_thread::yield();
    }
    EXPECT_EQ(points, (std::vector<std::string>{"/", "/boot/efi", "/media/usb", "/media/backup"}));
    EXPECT_EQ(linesContaining("Volume /media/usb answers again"), 1);
}

// The service's stop must not wait for a worker stuck in the kernel: the collector goes away
// while the call still hangs, and the worker finishes on its own later.
TEST_F(HungVolume, TheCollectorEndsWithoutWaitingForAStuckWorker) {
    {
        DiskCollector disks(roots, clock, sleeper, hangingSpace(fs), noSmart());
        (void)disks.sample();
        EXPECT_EQ(fs->callsOfTheHungVolume(), 1);
    }
    fs->release();
}

}  // namespace
}  // namespace tessary::app
