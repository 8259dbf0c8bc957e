#include "platform/xpc/ClientRequirement.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/UniqueFd.hpp"

namespace tessary::xpc {

namespace {

// Symbolic links followed while resolving one path, as the kernel allows.
constexpr int kMaxSymbolicLinks = 40;

// What statx must report for an entry to be compared later; a file system that leaves one
// out gets walked on every check.
constexpr unsigned kIdentityFields =
    STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_INO | STATX_CTIME | STATX_SIZE | STATX_NLINK;

PeerCheck refused(std::string reason) { return PeerCheck{false, std::move(reason)}; }

std::string readLink(const std::string& path) {
    std::string target(PATH_MAX, '\0');
    ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return {};
    target.resize(static_cast<std::size_t>(length));
    return target;
}

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string path;
    for (const auto& part : parts) path += "/" + part;
    return path.empty() ? "/" : path;
}

}  // namespace

// Outside the anonymous namespace: the snapshot, a member of a named class, holds these.
namespace detail {

// One path as a walk found it: everything the walk decides on (type, mode, owner, a link's
// target), the identity of what lies there (device and inode), and for a file or link what
// changes with any change to it (change time, size). A folder's change time and size move with
// every entry made or removed in it, which in /tmp is all the time; the one entry the walk
// looked up in it is examined on its own, so they are not compared.
struct PathEntry {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    std::uint32_t mode = 0;  // type and permission bits
    uid_t owner = 0;
    gid_t group = 0;
    std::int64_t changedSeconds = 0;
    std::uint32_t changedNanoseconds = 0;
    std::uint64_t size = 0;
    std::uint32_t names = 0;  // hard links to it
    std::string linkTarget;   // for a symbolic link
    bool complete = false;    // the file system reported every field above

    bool sameAs(const PathEntry& other) const {
        if (!complete || !other.complete || device != other.device || inode != other.inode ||
            mode != other.mode || owner != other.owner || group != other.group ||
            linkTarget != other.linkTarget) {
            return false;
        }
        return S_ISDIR(mode) ||
               (changedSeconds == other.changedSeconds && changedNanoseconds == other.changedNanoseconds &&
                size == other.size && names == other.names);
    }
};

}  // namespace detail

namespace {

using detail::PathEntry;

// Examines `path` without following a link at its end, as lstat does (one statx, and one
// readlink for a link). On failure errno tells why.
std::optional<PathEntry> examine(const std::string& path) {
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kIdentityFields, &info) != 0) {
        return std::nullopt;
    }
    PathEntry entry;
    entry.path = path;
    entry.device = makedev(info.stx_dev_major, info.stx_dev_minor);
    entry.inode = info.stx_ino;
    entry.mode = info.stx_mode;
    entry.owner = info.stx_uid;
    entry.group = info.stx_gid;
    entry.changedSeconds = info.stx_ctime.tv_sec;
    entry.changedNanoseconds = info.stx_ctime.tv_nsec;
    entry.size = info.stx_size;
    entry.names = info.stx_nlink;
    entry.complete = (info.stx_mask & kIdentityFields) == kIdentityFields;
    if (S_ISLNK(entry.mode)) {
        errno = 0;
        entry.linkTarget = readLink(path);
        if (entry.linkTarget.empty()) {
            if (errno == 0) errno = ENAMETOOLONG;
            return std::nullopt;
        }
    }
    return entry;
}

// A folder only root can change the entries of: owned by root and not writable by group or
// others. A root-owned folder with the sticky bit (/tmp) passes even when everyone may write
// to it, since then nobody but root can rename or remove what root owns there.
Status checkFolder(const PathEntry& folder) {
    if (!S_ISDIR(folder.mode)) return Error{ErrorKind::InvalidArgument, folder.path + " is not a folder"};
    const bool writableByOthers = (folder.mode & (S_IWGRP | S_IWOTH)) != 0;
    if (folder.owner != 0 || (writableByOthers && (folder.mode & S_ISVTX) == 0)) {
        return Error{ErrorKind::PermissionDenied,
                     "folder " + folder.path + " may be changed by others than root"};
    }
    return {};
}

Result<std::string> absolutePath(const std::string& path) {
    if (path.empty()) return Error{ErrorKind::InvalidArgument, "empty path"};
    if (path.front() == '/') return path;
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return Error::fromErrno("cannot find the current folder");
    std::string absolute = std::string(cwd) + "/" + path;
    std::free(cwd);
    return absolute;
}

// The entry of `path` in `seen`, examined now when this walk has not examined it yet. One walk
// examines a path once, so all its decisions on that path rest on the same answer.
Result<const PathEntry*> examineOnce(const std::string& path, std::vector<PathEntry>& seen,
                                     const char* failure) {
    for (const PathEntry& entry : seen) {
        if (entry.path == path) return &entry;
    }
    auto entry = examine(path);
    if (!entry) return Error::fromErrno(failure + path);
    seen.push_back(std::move(*entry));
    return &seen.back();
}

// Walks `absolute` as the kernel would, checking every folder a lookup passes through,
// including the folders of every symbolic link on the way: whoever may change one of them may
// put other code at the path. Records in `seen` every path examined, with what was found.
Result<std::string> walkRootOnly(const std::string& absolute, std::vector<PathEntry>& seen) {
    std::deque<std::string> pending;
    for (auto& part : components(absolute)) pending.push_back(std::move(part));
    std::vector<std::string> resolved;
    int links = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            if (!resolved.empty()) resolved.pop_back();
            continue;
        }
        const std::string folderPath = joined(resolved);
        auto folder = examineOnce(folderPath, seen, "cannot examine folder ");
        if (!folder) return std::move(folder).error();
        if (Status safe = checkFolder(**folder); !safe) return std::move(safe).error();

        const std::string candidate = (folderPath == "/" ? "" : folderPath) + "/" + part;
        auto found = examineOnce(candidate, seen, "cannot examine ");
        if (!found) return std::move(found).error();
        if (S_ISLNK((*found)->mode)) {
            if (++links > kMaxSymbolicLinks)
                return Error{ErrorKind::InvalidArgument, "too many symbolic links"};
            const std::string& target = (*found)->linkTarget;
            auto targetParts = components(target);
            pending.insert(pending.begin(), targetParts.begin(), targetParts.end());
            if (target.front() == '/') resolved.clear();
            continue;
        }
        if (!pending.empty() && !S_ISDIR((*found)->mode)) {
            return Error{ErrorKind::InvalidArgument, candidate + " is not a folder"};
        }
        resolved.push_back(std::move(part));
    }
    return joined(resolved);
}

// File systems on which every change to a file or folder goes through this kernel, and so
// raises inotify events here. On a network or FUSE file system, or an overlay whose lower
// layers can be changed beneath it, a change made elsewhere raises none.
bool changesPassThisKernel(const std::string& path) {
    struct statfs info {};
    if (::statfs(path.c_str(), &info) != 0) return false;
    switch (static_cast<unsigned long>(info.f_type)) {
        case EXT4_SUPER_MAGIC:  // also ext2 and ext3
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
            return true;
        default:
            return false;
    }
}

std::string parentOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// What a walk's verdict on a folder rests on: its own owner and mode, and which entry each name
// looked up in it leads to. A file's: its owner, mode, and number of names.
constexpr std::uint32_t kFolderEvents = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR;
constexpr std::uint32_t kFileEvents = IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

// The executable a process runs: the kernel's name for it and its identity, both read now.
struct RunningExecutable {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    bool read = false;
};

// `named` false reads only the identity: enough to match a file a walk already vouches for,
// since a running program keeps its executable's inode alive, and no other live file shares
// its device and inode.
RunningExecutable runningExecutable(pid_t pid, bool named = true) {
    RunningExecutable running;
    const std::string exeLink = "/proc/" + std::to_string(pid) + "/exe";
    if (named) {
        running.path = readLink(exeLink);
        if (running.path.empty()) return running;
    }
    struct stat info {};
    running.read = ::stat(exeLink.c_str(), &info) == 0;
    running.device = info.st_dev;
    running.inode = info.st_ino;
    return running;
}

}  // namespace

// Everything a walk of the authorised path found, and the file it led to.
struct ClientRequirement::Snapshot {
    std::string absolute;                 // the path walked
    std::vector<detail::PathEntry> seen;  // in the order the walk examined them
    std::string resolved;                 // the authorised file's real path
    dev_t device = 0;                     // and its identity
    ino_t inode = 0;
    bool singleName = false;  // the file had one name only, its real path

    // True when every path the walk examined still shows exactly what it showed then: a walk
    // now would take the same steps, make the same decisions and end at the same file.
    bool stillHolds() const {
        for (const PathEntry& then : seen) {
            auto now = examine(then.path);
            if (!now || !now->sameAs(then)) return false;
        }
        return true;
    }
    bool keepable() const {
        return std::all_of(seen.begin(), seen.end(), [](const PathEntry& entry) { return entry.complete; });
    }
};

// The kept walk, and what tells whether it still holds. Shared by every connection thread.
struct ClientRequirement::Cache {
    std::mutex mutex;  // guards everything below; held across a walk and across each poll
    std::shared_ptr<const Snapshot> snapshot;
    // With `watched`, every path of the snapshot is watched since before it was last examined,
    // so an event that matters is queued on `watches` by the time the change it reports is
    // done. Otherwise each use examines every path again.
    bool watched = false;
    UniqueFd watches;  // inotify, one per snapshot
    struct Watch {
        int descriptor;
        std::vector<std::string> names;  // entries of a watched folder that the walk looked up
    };
    std::vector<Watch> watchList;
    UniqueFd mounts;  // /proc/self/mountinfo: polls with POLLPRI once the mount table changed
    std::atomic<std::uint64_t> walks{0};

    void forget() {
        snapshot.reset();
        watched = false;
        watches.reset();
        watchList.clear();
    }

    // Watches every path of `fresh`, folders before what lies in them, so a change to an entry
    // after its folder is watched is reported even if it happened before the entry's own watch
    // was placed. False when a path cannot be watched or its file system may change unseen.
    bool watch(const Snapshot& fresh) {
        watches = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!watches || !mounts) return false;
        for (const PathEntry& entry : fresh.seen) {
            if (!changesPassThisKernel(entry.path)) return false;
            if (entry.path != "/") {
                const std::string folder = parentOf(entry.path);
                auto parent = std::find_if(fresh.seen.begin(), fresh.seen.end(),
                                           [&](const PathEntry& e) { return e.path == folder; });
                if (parent == fresh.seen.end()) return false;
                int folderWatch = ::inotify_add_watch(watches.get(), folder.c_str(), kFolderEvents);
                if (folderWatch < 0) return false;
                watchFor(folderWatch).names.push_back(entry.path.substr(entry.path.rfind('/') + 1));
            }
            if (S_ISDIR(entry.mode) || S_ISREG(entry.mode)) {
                int own = ::inotify_add_watch(watches.get(), entry.path.c_str(),
                                              S_ISDIR(entry.mode) ? kFolderEvents : kFileEvents);
                if (own < 0) return false;
                watchFor(own);
            }
        }
        return true;
    }

    Watch& watchFor(int descriptor) {
        for (Watch& known : watchList) {
            if (known.descriptor == descriptor) return known;
        }
        return watchList.emplace_back(Watch{descriptor, {}});
    }

    // Reads every queued event; true when one of them can change what a walk would find: an
    // event on a watched path itself, on a name the walk looked up, or a lost or ended watch.
    bool eventsMatter() {
        alignas(inotify_event) char buffer[4096];
        bool matters = false;
        for (;;) {
            ssize_t length = ::read(watches.get(), buffer, sizeof buffer);
            if (length < 0) return matters || errno != EAGAIN;
            if (length == 0) return true;
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if ((event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT)) != 0 || event->len == 0) {
                    matters = true;
                    continue;
                }
                const std::string name(event->name);
                auto known = std::find_if(watchList.begin(), watchList.end(),
                                          [&](const Watch& w) { return w.descriptor == event->wd; });
                if (known == watchList.end() ||
                    std::find(known->names.begin(), known->names.end(), name) != known->names.end()) {
                    matters = true;
                }
            }
        }
    }

    // With the mutex held: whether `snapshot` still holds now; forgets it when not. `peer`, when
    // given, is polled in the same call and `peerExited` says whether it has exited.
    bool stillHolds(const UniqueFd* peer = nullptr, bool* peerExited = nullptr) {
        if (!snapshot) return false;
        if (!watched) {
            if (snapshot->stillHolds()) return true;
            forget();
            return false;
        }
        pollfd fds[3] = {{watches.get(), POLLIN, 0}, {mounts.get(), POLLPRI, 0}, {-1, POLLIN, 0}};
        if (peer != nullptr) fds[2].fd = peer->get();
        int ready;
        do {
            ready = ::poll(fds, peer != nullptr ? 3 : 2, 0);
        } while (ready < 0 && errno == EINTR);
        const bool changed = ready < 0 || (fds[0].revents & ~POLLIN) != 0 || fds[1].revents != 0 ||
                             ((fds[0].revents & POLLIN) != 0 && eventsMatter());
        if (peerExited != nullptr) *peerExited = ready < 0 || fds[2].revents != 0;
        if (!changed) return true;
        forget();
        return false;
    }
};

Result<std::string> resolveRootOnlyPath(const std::string& path) {
    auto absolute = absolutePath(path);
    if (!absolute) return std::move(absolute).error();
    std::vector<PathEntry> seen;
    return walkRootOnly(*absolute, seen);
}

ClientRequirement::ClientRequirement(std::string authorisedExecutable)
    : authorisedExecutable_(std::move(authorisedExecutable)), cache_(std::make_shared<Cache>()) {}

std::uint64_t ClientRequirement::pathWalks() const noexcept { return cache_->walks.load(); }

Result<std::shared_ptr<const ClientRequirement::Snapshot>> ClientRequirement::authorisedFile() const {
    auto absolute = absolutePath(authorisedExecutable_);
    if (!absolute) {
        return Error{absolute.error().kind, "authorised client " + authorisedExecutable_ +
                                                " is not safe: " + absolute.error().message};
    }
    // Under the lock throughout: threads that find the walk out of date wait for one new walk,
    // and no poll can take a mount-table notice meant for a walk under way.
    std::lock_guard<std::mutex> guard(cache_->mutex);
    Cache& cache = *cache_;
    if (cache.snapshot && cache.snapshot->absolute == *absolute && cache.stillHolds()) return cache.snapshot;

    cache.forget();
    ++cache.walks;
    if (!cache.mounts) cache.mounts = UniqueFd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (cache.mounts) {
        // Takes any notice of an earlier change: from here on a notice means a change since
        // this walk began.
        pollfd mountTable{cache.mounts.get(), POLLPRI, 0};
        while (::poll(&mountTable, 1, 0) < 0 && errno == EINTR) {
        }
    }
    auto fresh = std::make_shared<Snapshot>();
    fresh->absolute = *absolute;
    auto resolved = walkRootOnly(*absolute, fresh->seen);
    if (!resolved) {
        if (resolved.error().kind == ErrorKind::NotFound)
            return Error{ErrorKind::NotFound, "authorised client not found: " + authorisedExecutable_};
        return Error{resolved.error().kind, "authorised client " + authorisedExecutable_ +
                                                " is not safe: " + resolved.error().message};
    }
    // The walk examined the file itself last, without following it: it is no link, or the
    // walk would have gone on to the link's target.
    auto file = examineOnce(*resolved, fresh->seen, "cannot examine ");
    if (!file || !S_ISREG((*file)->mode)) {
        return Error{ErrorKind::InvalidArgument, "authorised client is not a regular file: " + *resolved};
    }
    if ((*file)->owner != 0 || ((*file)->mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Error{ErrorKind::PermissionDenied,
                     "authorised client may be changed by others than root: " + *resolved};
    }
    fresh->device = (*file)->device;
    fresh->inode = (*file)->inode;
    // A new name for the file changes its change time and raises IN_ATTRIB, so the kept walk
    // stops holding the moment a second name appears.
    fresh->singleName = (*file)->names == 1;
    fresh->resolved = std::move(*resolved);
    if (fresh->keepable()) {
        // A change between the walk and the watches would go unreported: examining every path
        // once more after they are in place closes that gap.
        const bool watched = cache.watch(*fresh);
        if (fresh->stillHolds()) {
            cache.snapshot = fresh;
            cache.watched = watched;
            if (!watched) cache.watches.reset();
        } else {
            cache.forget();
        }
    }
    return std::shared_ptr<const Snapshot>(std::move(fresh));
}

bool ClientRequirement::acceptedByKeptWalk(const PeerCredentials& peer) const {
    std::shared_ptr<const Snapshot> kept;
    {
        std::lock_guard<std::mutex> guard(cache_->mutex);
        kept = cache_->snapshot;
    }
    if (!kept) return false;
    if (authorisedExecutable_.empty() || authorisedExecutable_.front() != '/') {
        auto absolute = absolutePath(authorisedExecutable_);
        if (!absolute || *absolute != kept->absolute) return false;
    }
    // Read first, as in the full check: the peer is known to be alive only after it. The kept
    // walk vouches that the authorised path still leads to this device and inode; when that
    // path is the file's only name, the identity alone shows the peer started it there, and
    // reading the name again would add nothing.
    RunningExecutable running = runningExecutable(peer.pid, !kept->singleName);
    if (!running.read || (!kept->singleName && running.path != kept->resolved) ||
        running.device != kept->device || running.inode != kept->inode) {
        return false;
    }
    bool watched = false;
    bool exited = true;
    {
        std::lock_guard<std::mutex> guard(cache_->mutex);
        if (cache_->snapshot != kept) return false;
        watched = cache_->watched;
        // Watched, one poll vouches for the path and asks the pidfd (readable once the process
        // has exited) in the same call.
        if (watched && !cache_->stillHolds(&peer.pidfd, &exited)) return false;
    }
    if (watched) return !exited;
    // Unwatched, every path is examined again, outside the lock; should one differ, the full
    // check walks afresh.
    return kept->stillHolds() && peer.stillAlive();
}

PeerCheck ClientRequirement::check(const PeerCredentials& peer) const {
    if (peer.pid <= 0) return refused("peer process unknown");
    if (!peer.pidfd) return refused("peer process could not be pinned");
    if (acceptedByKeptWalk(peer)) return PeerCheck{true, {}};

    auto authorised = authorisedFile();
    if (!authorised) return refused(std::move(authorised).error().message);
    const Snapshot& file = **authorised;

    RunningExecutable running = runningExecutable(peer.pid);
    // Only now that the executable was read: had the peer exited before, its pid might name
    // another process, and what we read would not be the peer's.
    if (!peer.stillAlive()) return refused("peer exited during the check");
    if (!running.read) return refused("peer executable unreadable");

    // The path names the authorised file; the inode proves the peer runs that very file and
    // not an older one since replaced at the same path (whose link would read " (deleted)").
    if (running.path != file.resolved || running.device != file.device || running.inode != file.inode) {
        return refused("peer executable " + running.path + " is not the authorised client");
    }
    return PeerCheck{true, {}};
}

}  // namespace tessary::xpc
