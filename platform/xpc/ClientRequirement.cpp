#include "platform/xpc/ClientRequirement.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <set>
#include <utility>
#include <vector>

namespace tessary::xpc {

namespace {

// Symbolic links followed while resolving one path, as the kernel allows.
constexpr int kMaxSymbolicLinks = 40;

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

// A folder only root can change the entries of: owned by root and not writable by group or
// others. A root-owned folder with the sticky bit (/tmp) passes even when everyone may write
// to it, since then nobody but root can rename or remove what root owns there.
Status checkFolder(const std::string& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return Error::fromErrno("cannot examine folder " + folder);
    if (!S_ISDIR(info.st_mode)) return Error{ErrorKind::InvalidArgument, folder + " is not a folder"};
    const bool writableByOthers = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (info.st_uid != 0 || (writableByOthers && (info.st_mode & S_ISVTX) == 0)) {
        return Error{ErrorKind::PermissionDenied, "folder " + folder + " may be changed by others than root"};
    }
    return {};
}

}  // namespace

Result<std::string> resolveRootOnlyPath(const std::string& path) {
    if (path.empty()) return Error{ErrorKind::InvalidArgument, "empty path"};
    std::string absolute = path;
    if (path.front() != '/') {
        char* cwd = ::getcwd(nullptr, 0);
        if (cwd == nullptr) return Error::fromErrno("cannot find the current folder");
        absolute = std::string(cwd) + "/" + path;
        std::free(cwd);
    }
    // Walk the path as the kernel would, checking every folder a lookup passes through,
    // including the folders of every symbolic link on the way: whoever may change one of them
    // may put other code at the path.
    std::deque<std::string> pending;
    for (auto& part : components(absolute)) pending.push_back(std::move(part));
    std::vector<std::string> resolved;
    std::set<std::string> checked;
    int links = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            if (!resolved.empty()) resolved.pop_back();
            continue;
        }
        const std::string folder = joined(resolved);
        if (checked.insert(folder).second) {
            if (Status safe = checkFolder(folder); !safe) return std::move(safe).error();
        }
        const std::string candidate = (folder == "/" ? "" : folder) + "/" + part;
        struct stat info {};
        if (::lstat(candidate.c_str(), &info) != 0) return Error::fromErrno("cannot examine " + candidate);
        if (S_ISLNK(info.st_mode)) {
            if (++links > kMaxSymbolicLinks)
                return Error{ErrorKind::InvalidArgument, "too many symbolic links"};
            const std::string target = readLink(candidate);
            if (target.empty()) return Error::fromErrno("cannot read the link " + candidate);
            auto targetParts = components(target);
            pending.insert(pending.begin(), targetParts.begin(), targetParts.end());
            if (target.front() == '/') resolved.clear();
            continue;
        }
        if (!pending.empty() && !S_ISDIR(info.st_mode)) {
            return Error{ErrorKind::InvalidArgument, candidate + " is not a folder"};
        }
        resolved.push_back(std::move(part));
    }
    return joined(resolved);
}

ClientRequirement::ClientRequirement(std::string authorisedExecutable)
    : authorisedExecutable_(std::move(authorisedExecutable)) {}

PeerCheck ClientRequirement::check(const PeerCredentials& peer) const {
    if (peer.pid <= 0) return refused("peer process unknown");
    if (!peer.pidfd) return refused("peer process could not be pinned");

    auto resolved = resolveRootOnlyPath(authorisedExecutable_);
    if (!resolved) {
        if (resolved.error().kind == ErrorKind::NotFound)
            return refused("authorised client not found: " + authorisedExecutable_);
        return refused("authorised client " + authorisedExecutable_ +
                       " is not safe: " + resolved.error().message);
    }
    const std::string& authorisedPath = *resolved;

    struct stat authorised {};
    if (::stat(authorisedPath.c_str(), &authorised) != 0 || !S_ISREG(authorised.st_mode)) {
        return refused("authorised client is not a regular file: " + authorisedPath);
    }
    if (authorised.st_uid != 0 || (authorised.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return refused("authorised client may be changed by others than root: " + authorisedPath);
    }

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
    if (peerPath != authorisedPath || running.st_dev != authorised.st_dev ||
        running.st_ino != authorised.st_ino) {
        return refused("peer executable " + peerPath + " is not the authorised client");
    }
    return PeerCheck{true, {}};
}

}  // namespace tessary::xpc
