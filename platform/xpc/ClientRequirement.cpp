#include "platform/xpc/ClientRequirement.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

namespace tessary::xpc {

namespace {

PeerCheck refused(std::string reason) { return PeerCheck{false, std::move(reason)}; }

std::string readLink(const std::string& path) {
    std::string target(PATH_MAX, '\0');
    ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return {};
    target.resize(static_cast<std::size_t>(length));
    return target;
}

}  // namespace

ClientRequirement::ClientRequirement(std::string authorisedExecutable)
    : authorisedExecutable_(std::move(authorisedExecutable)) {}

PeerCheck ClientRequirement::check(const PeerCredentials& peer) const {
    if (peer.pid <= 0) return refused("peer process unknown");
    if (!peer.pidfd) return refused("peer process could not be pinned");

    char* resolved = ::realpath(authorisedExecutable_.c_str(), nullptr);
    if (resolved == nullptr) return refused("authorised client not found: " + authorisedExecutable_);
    std::string authorisedPath(resolved);
    std::free(resolved);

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
