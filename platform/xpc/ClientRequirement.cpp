#include "platform/xpc/ClientRequirement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessary::xpc {

namespace {

// Symbolic links followed while resolving one path, as the kernel allows.
constexpr int kMaxSymbolicLinks = 40;

// What statx must report for an entry to be compared later; a file system that leaves one
// out gets walked on every check.
constexpr unsigned kIdentityFields =
    STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_INO | STATX_CTIME | STATX_SIZE;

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
// target), the identity of what lies there (device and inode), and what changes with any
// change to it (change time; size, for a folder its entries).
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
    std::string linkTarget;  // for a symbolic link
    bool complete = false;   // the file system reported every field above

    bool sameAs(const PathEntry& other) const {
        return complete && other.complete && device == other.device && inode == other.inode &&
               mode == other.mode && owner == other.owner && group == other.group &&
               changedSeconds == other.changedSeconds && changedNanoseconds == other.changedNanoseconds &&
               size == other.size && linkTarget == other.linkTarget;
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

}  // namespace

// Everything a walk of the authorised path found, and the file it led to.
struct ClientRequirement::Snapshot {
    std::string absolute;                 // the path walked
    std::vector<detail::PathEntry> seen;  // in the order the walk examined them
    std::string resolved;                 // the authorised file's real path
    dev_t device = 0;                     // and its identity
    ino_t inode = 0;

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
        for (const PathEntry& entry : seen) {
            if (!entry.complete) return false;
        }
        return true;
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
    std::shared_ptr<const Snapshot> kept;
    {
        std::lock_guard<std::mutex> guard(cache_->mutex);
        kept = cache_->snapshot;
    }
    if (kept && kept->absolute == *absolute && kept->stillHolds()) return kept;
    if (kept) {
        std::lock_guard<std::mutex> guard(cache_->mutex);
        if (cache_->snapshot == kept) cache_->snapshot.reset();
    }

    ++cache_->walks;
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
    fresh->resolved = std::move(*resolved);
    if (fresh->keepable()) {
        std::lock_guard<std::mutex> guard(cache_->mutex);
        cache_->snapshot = fresh;
    }
    return std::shared_ptr<const Snapshot>(std::move(fresh));
}

PeerCheck ClientRequirement::check(const PeerCredentials& peer) const {
    if (peer.pid <= 0) return refused("peer process unknown");
    if (!peer.pidfd) return refused("peer process could not be pinned");

    auto authorised = authorisedFile();
    if (!authorised) return refused(std::move(authorised).error().message);
    const Snapshot& file = **authorised;

    // What the peer runs is read afresh every time: a process may exec another program on the
    // connection it was served on.
    std::string exeLink = "/proc/" + std::to_string(peer.pid) + "/exe";
    std::string peerPath = readLink(exeLink);
    struct stat running {};
    bool statted = ::stat(exeLink.c_str(), &running) == 0;
    // Only now that the executable was read: had the peer exited before, its pid might name
    // another process, and what we read would not be the peer's.
    if (!peer.stillAlive()) return refused("peer exited during the check");
    if (peerPath.empty() || !statted) return refused("peer executable unreadable");

    // The path names the authorised file; the inode proves the peer runs that very file and
    // not an older one since replaced at the same path (whose link would read " (deleted)").
    if (peerPath != file.resolved || running.st_dev != file.device || running.st_ino != file.inode) {
        return refused("peer executable " + peerPath + " is not the authorised client");
    }
    return PeerCheck{true, {}};
}

}  // namespace tessary::xpc
