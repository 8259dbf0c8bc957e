#include "app/collectors/DiskCollector.hpp"

#include <atasmart.h>
#include <fcntl.h>
#include <linux/nvme_ioctl.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/base/UniqueFd.hpp"
#include "platform/base/Version.hpp"

namespace tessary::app {

namespace {

constexpr auto kSmartInterval = std::chrono::minutes(1);
// The wait for the volume worker looks at it this often at first, then less and less often.
constexpr auto kVolumeFirstLook = std::chrono::milliseconds(1);
constexpr auto kVolumeLongestLook = std::chrono::milliseconds(50);
constexpr char kLogVolumeHangs[] =
    "Volume %{public}s did not answer within %{public}lld ms; it is left out until it does";
constexpr char kLogVolumeAnswers[] = "Volume %{public}s answers again";
constexpr std::uint64_t kSectorBytes = 512;  // diskstats counts 512-byte sectors on every device

const std::set<std::string> kSkippedFileSystems = {
    "squashfs", "tmpfs", "devtmpfs", "ramfs", "overlay", "nfs", "nfs4", "cifs", "smb3", "9p", "autofs",
};

// mountinfo escapes blanks and backslashes as \040, \011, \012, \134.
std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
        if (text[i] == '\\' && i + 3 < text.size() && isOctal(text[i + 1]) && isOctal(text[i + 2]) &&
            isOctal(text[i + 3])) {
            out +=
                static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += text[i];
    }
    return out;
}

std::optional<SmartStatus> ataSmart(const std::string& device) {
    SkDisk* disk = nullptr;
    if (sk_disk_open(device.c_str(), &disk) < 0) return SmartStatus::Unknown;
    SkBool awake = 1;
    if (sk_disk_check_sleep_mode(disk, &awake) == 0 && !awake) {
        sk_disk_free(disk);
        return std::nullopt;  // asking would spin the disk up; keep what was known
    }
    SkBool available = 0;
    SkBool good = 0;
    std::optional<SmartStatus> status = SmartStatus::Unknown;
    if (sk_disk_smart_is_available(disk, &available) == 0 && available &&
        sk_disk_smart_status(disk, &good) == 0)
        status = good ? SmartStatus::Verified : SmartStatus::Failing;
    sk_disk_free(disk);
    return status;
}

SmartStatus nvmeSmart(const std::string& device) {
    UniqueFd fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return SmartStatus::Unknown;
    unsigned char log[512] = {};
    nvme_admin_cmd command{};
    command.opcode = 0x02;  // Get Log Page
    command.nsid = 0xffffffff;
    command.addr = reinterpret_cast<std::uintptr_t>(log);
    command.data_len = sizeof log;
    command.cdw10 = 0x02 | ((sizeof log / 4 - 1) << 16);  // SMART / health information, dwords - 1
    if (::ioctl(fd.get(), NVME_IOCTL_ADMIN_CMD, &command) != 0) return SmartStatus::Unknown;
    return log[0] == 0 ? SmartStatus::Verified : SmartStatus::Failing;  // byte 0: critical warning bits
}

}  // namespace

SpaceReader statvfsSpace() {
    return [](const std::string& mountPoint) -> std::optional<VolumeSpace> {
        struct statvfs st {};
        if (::statvfs(mountPoint.c_str(), &st) != 0) return std::nullopt;
        return VolumeSpace{st.f_frsize, st.f_blocks, st.f_bfree, st.f_bavail};
    };
}

SmartReader deviceSmart() {
    return [](const std::string& name) -> std::optional<SmartStatus> {
        std::string device = "/dev/" + name;
        if (name.rfind("nvme", 0) == 0) return nvmeSmart(device);
        if (name.rfind("sd", 0) == 0) return ataSmart(device);
        return SmartStatus::Unknown;
    };
}

std::vector<MountEntry> realMounts(const std::string& mountinfo) {
    struct Candidate {
        MountEntry entry;
        std::string deviceNumber;
        bool wholeTree = false;  // root of the file system is mounted, not a bind of a subfolder
    };
    std::vector<Candidate> candidates;
    std::size_t pos = 0;
    while (pos < mountinfo.size()) {
        auto end = mountinfo.find('\n', pos);
        std::string_view line(mountinfo.data() + pos,
                              (end == std::string::npos ? mountinfo.size() : end) - pos);
        pos = end == std::string::npos ? mountinfo.size() : end + 1;
        auto words = splitWhitespace(line);
        // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
        auto dash = std::find(words.begin(), words.end(), "-");
        if (words.size() < 7 || dash == words.end() || words.end() - dash < 3) continue;
        std::string fileSystem = *(dash + 1);
        std::string source = unescape(*(dash + 2));
        std::string mountPoint = unescape(words[4]);
        // The root is always shown, whatever it is (a container's overlay, say).
        bool real = (source.rfind("/dev/", 0) == 0 && kSkippedFileSystems.count(fileSystem) == 0) ||
                    fileSystem == "zfs" || mountPoint == "/";
        if (!real) continue;
        Candidate candidate{{mountPoint, source, fileSystem}, words[2], words[3] == "/"};
        auto same = std::find_if(candidates.begin(), candidates.end(), [&](const Candidate& c) {
            return c.deviceNumber == candidate.deviceNumber;
        });
        if (same == candidates.end()) {
            candidates.push_back(std::move(candidate));
        } else if (candidate.entry.mountPoint == "/" ||
                   (same->entry.mountPoint != "/" && candidate.wholeTree && !same->wholeTree)) {
            *same = std::move(candidate);  // prefer the root, then the mount of the whole tree
        }
    }
    std::vector<MountEntry> mounts;
    for (auto& c : candidates) {
        if (c.entry.mountPoint == "/")
            mounts.insert(mounts.begin(), c.entry);
        else
            mounts.push_back(c.entry);
    }
    return mounts;
}

// Shared by the collector and its workers through shared_ptr, so a worker stuck in statvfs
// past the collector's end still writes into memory that exists.
struct DiskCollector::VolumeWorkers {
    explicit VolumeWorkers(SpaceReader reader) : space(std::move(reader)) {}
    const SpaceReader space;

    std::mutex mutex;         // guards everything below
    std::uint64_t round = 0;  // the newest measurement; an older worker stops at its next volume
    struct Answer {
        std::optional<VolumeSpace> space;
        std::uint64_t round = 0;
    };
    std::map<std::string, Answer> answers;  // the latest answer per mount point
    std::set<std::string> inCall;           // mount points a worker is inside statvfs of
    std::set<std::string> reportedHanging;  // logged as hanging, not yet as answering again
    bool roundDone = false;
    // One worker outlives its round and waits for the next, so a sample starts no thread; only
    // while it is busy (a slow or hung volume) does a sample start another.
    std::condition_variable wake;      // the waiting worker: a round for it, or the end
    bool workerWaits = false;          // a worker waits for `pending`
    std::uint64_t pendingRound = 0;    // the round handed to the waiting worker; 0 for none
    std::vector<std::string> pending;  // and its volumes
    bool closing = false;              // the collector is gone: a waiting worker ends

    // The worker's loop: one volume after another, until done or a newer round took over.
    static void measure(const std::shared_ptr<VolumeWorkers>& self, std::vector<std::string> mountPoints,
                        std::uint64_t round) {
        for (const auto& mountPoint : mountPoints) {
            {
                std::lock_guard<std::mutex> guard(self->mutex);
                if (self->round != round) return;
                self->inCall.insert(mountPoint);
            }
            auto space = self->space(mountPoint);
            std::lock_guard<std::mutex> guard(self->mutex);
            self->inCall.erase(mountPoint);
            self->answers[mountPoint] = Answer{space, round};
        }
        std::lock_guard<std::mutex> guard(self->mutex);
        if (self->round == round) self->roundDone = true;
    }

    // A worker's life: the round it was started for, then every round handed to it while it
    // waits, until the collector goes or another worker is waiting already.
    static void serve(const std::shared_ptr<VolumeWorkers>& self, std::vector<std::string> mountPoints,
                      std::uint64_t round) {
        for (;;) {
            measure(self, std::move(mountPoints), round);
            std::unique_lock<std::mutex> lock(self->mutex);
            if (self->closing || self->workerWaits) return;
            self->workerWaits = true;
            self->wake.wait(lock, [&] { return self->closing || self->pendingRound != 0; });
            if (self->closing) return;
            round = std::exchange(self->pendingRound, 0);
            mountPoints = std::move(self->pending);
        }
    }
};

DiskCollector::DiskCollector(SourceRoots roots, const Clock& clock, Sleeper& sleeper, SpaceReader space,
                             SmartReader smart)
    : roots_(std::move(roots)),
      clock_(clock),
      sleeper_(sleeper),
      smart_(std::move(smart)),
      log_("disks"),
      files_(clock),
      volumeLog_(kAppBundleIdentifier, "disks"),
      workers_(std::make_shared<VolumeWorkers>(std::move(space))) {}

DiskCollector::~DiskCollector() {
    {
        std::lock_guard<std::mutex> guard(workers_->mutex);
        ++workers_->round;  // a worker that comes back measures nothing more
        workers_->closing = true;
    }
    workers_->wake.notify_all();
}

std::map<std::string, VolumeSpace> DiskCollector::measureVolumes(const std::vector<MountEntry>& mounts) {
    std::vector<std::string> asked;
    std::uint64_t round = 0;
    std::set<std::string> hanging;
    {
        std::lock_guard<std::mutex> guard(workers_->mutex);
        round = ++workers_->round;
        workers_->roundDone = false;
        // A volume a worker is still inside is not asked again: one stuck thread per hung mount.
        for (const auto& mount : mounts) {
            if (workers_->inCall.count(mount.mountPoint))
                hanging.insert(mount.mountPoint);
            else
                asked.push_back(mount.mountPoint);
        }
    }
    // The time limit runs from before the worker starts: a worker that gets the processor first
    // and hangs at once must not move the start of the wait along with it.
    const auto deadline = clock_.now() + kVolumeTimeLimit;
    bool started = true;
    bool handedOver = false;
    {
        std::lock_guard<std::mutex> guard(workers_->mutex);
        if (workers_->workerWaits) {
            workers_->workerWaits = false;
            workers_->pendingRound = round;
            workers_->pending = asked;
            handedOver = true;
        }
    }
    if (handedOver) {
        workers_->wake.notify_one();
    } else {
        try {
            std::thread(VolumeWorkers::serve, workers_, asked, round).detach();
        } catch (const std::system_error&) {
            started = false;  // no thread to be had: this sample goes without sizes
        }
    }

    Clock::Duration look = kVolumeFirstLook;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(workers_->mutex);
            if (!started || workers_->roundDone) break;
        }
        const auto now = clock_.now();
        if (now >= deadline) break;
        sleeper_.sleepFor(
            std::chrono::duration_cast<std::chrono::microseconds>(std::min(look, deadline - now)));
        look = std::min<Clock::Duration>(look * 2, kVolumeLongestLook);
    }

    std::map<std::string, VolumeSpace> spaces;
    std::lock_guard<std::mutex> guard(workers_->mutex);
    for (const auto& mount : mounts) {
        const auto& mountPoint = mount.mountPoint;
        if (workers_->inCall.count(mountPoint)) {
            hanging.insert(mountPoint);
            continue;
        }
        // Fresh, or (behind a volume that hung this round) the answer before.
        auto answer = workers_->answers.find(mountPoint);
        if (answer == workers_->answers.end()) continue;
        if (workers_->reportedHanging.erase(mountPoint))  // late, perhaps, but it answered
            volumeLog_.info(kLogVolumeAnswers, mountPoint.c_str());
        if (answer->second.space) spaces[mountPoint] = *answer->second.space;
    }
    for (const auto& mountPoint : hanging) {
        if (workers_->reportedHanging.insert(mountPoint).second)
            volumeLog_.error(kLogVolumeHangs, mountPoint.c_str(),
                             static_cast<long long>(kVolumeTimeLimit.count()));
    }
    // Answers of volumes no longer mounted are forgotten.
    for (auto it = workers_->answers.begin(); it != workers_->answers.end();) {
        const bool mounted = std::any_of(mounts.begin(), mounts.end(),
                                         [&](const MountEntry& m) { return m.mountPoint == it->first; });
        it = mounted ? std::next(it) : workers_->answers.erase(it);
    }
    return spaces;
}

DiskReadings DiskCollector::sample() {
    files_.beginSample();
    DiskReadings readings;
    auto mountinfo = files_.read(roots_.proc("self/mountinfo"));
    if (!mountinfo) log_.missing(roots_.proc("self/mountinfo"));
    mountinfo_.assign(mountinfo.value_or(std::string_view()));
    const auto mounts = realMounts(mountinfo_);
    const auto spaces = measureVolumes(mounts);
    for (const auto& mount : mounts) {
        auto measured = spaces.find(mount.mountPoint);
        if (measured == spaces.end()) continue;
        const VolumeSpace* space = &measured->second;
        if (space->blocks == 0) continue;
        Volume volume;
        volume.mountPoint = mount.mountPoint;
        volume.device = mount.device;
        volume.fileSystem = mount.fileSystem;
        volume.totalBytes = space->blocks * space->blockSize;
        volume.freeBytes = space->availableBlocks * space->blockSize;
        // As df counts it: used against what users can have (reserved blocks left out).
        auto used = space->blocks - std::min(space->freeBlocks, space->blocks);
        auto usable = used + space->availableBlocks;
        volume.usedPercent =
            usable == 0 ? 0 : 100.0 * static_cast<double>(used) / static_cast<double>(usable);
        readings.volumes.push_back(std::move(volume));
    }

    // Whole disks are the block devices backed by hardware (loop, dm and md have no device link).
    std::string blockRoot = roots_.sys("block");
    std::set<std::string> disks;
    if (hasDeviceLayout_ != files_.layouts()) {
        hasDevice_.clear();
        hasDeviceLayout_ = files_.layouts();
    }
    for (const auto& name : files_.list(blockRoot)) {
        auto known = hasDevice_.find(name);
        if (known == hasDevice_.end())
            known = hasDevice_.emplace(name, pathExists(blockRoot + "/" + name + "/device")).first;
        if (known->second) disks.insert(name);
    }
    if (disks.empty()) log_.missing(blockRoot, "missing or without disks");

    auto now = clock_.now();
    bool smartDue = readSmart_ && (!smartReadAt_ || now - *smartReadAt_ >= kSmartInterval);
    if (smartDue) smartReadAt_ = now;
    for (const auto& name : disks) {
        Drive drive;
        drive.name = name;
        drive.model = files_.fixedLine(blockRoot + "/" + name + "/device/model").value_or("");
        if (smartDue) {
            auto status = smart_ ? smart_(name) : std::optional<SmartStatus>(SmartStatus::Unknown);
            if (status) smartCache_[name] = *status;
        }
        auto cached = smartCache_.find(name);
        drive.smartStatus = readSmart_ && cached != smartCache_.end() ? cached->second : SmartStatus::Unknown;
        readings.drives.push_back(std::move(drive));
    }

    auto stats = files_.read(roots_.proc("diskstats"));
    if (!stats) {
        log_.missing(roots_.proc("diskstats"));
        previous_.reset();
        return readings;
    }
    Counters counters{0, 0, now};
    std::size_t pos = 0;
    while (pos < stats->size()) {
        auto end = stats->find('\n', pos);
        auto words = splitWhitespace(
            std::string_view(stats->data() + pos, (end == std::string::npos ? stats->size() : end) - pos));
        pos = end == std::string::npos ? stats->size() : end + 1;
        // major minor name reads merged sectors-read ms writes merged sectors-written ...
        if (words.size() < 10 || disks.count(words[2]) == 0) continue;
        auto read = parseInteger(words[5]);
        auto written = parseInteger(words[9]);
        if (!read || !written || *read < 0 || *written < 0) continue;
        counters.readSectors += static_cast<std::uint64_t>(*read);
        counters.writtenSectors += static_cast<std::uint64_t>(*written);
        for (auto& drive : readings.drives) {
            if (drive.name != words[2]) continue;
            drive.readBytes = static_cast<std::uint64_t>(*read) * kSectorBytes;
            drive.writtenBytes = static_cast<std::uint64_t>(*written) * kSectorBytes;
        }
    }
    if (previous_) {
        auto seconds = std::chrono::duration<double>(now - previous_->at).count();
        if (seconds > 0 && counters.readSectors >= previous_->readSectors &&
            counters.writtenSectors >= previous_->writtenSectors) {
            readings.readBytesPerSec =
                static_cast<double>((counters.readSectors - previous_->readSectors) * kSectorBytes) / seconds;
            readings.writeBytesPerSec =
                static_cast<double>((counters.writtenSectors - previous_->writtenSectors) * kSectorBytes) /
                seconds;
        }
    }
    previous_ = counters;
    return readings;
}

}  // namespace tessary::app
