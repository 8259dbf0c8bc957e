#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/base/UniqueFd.hpp"
#include "platform/net/Credentials.hpp"

namespace tessary::xpc {

/// Who is at the other end of a connected Unix socket, as the kernel saw it at connect time,
/// or who sent a request on it.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    /// A pidfd for exactly that process (SO_PEERPIDFD, else pidfd_open right after accept), so
    /// a pid recycled after the peer died cannot pass for it. Invalid when neither is possible.
    UniqueFd pidfd;

    /// The credentials of the peer of `socketFd` (net::peerCredentials); nothing when the kernel
    /// will not say.
    static std::optional<PeerCredentials> ofSocket(int socketFd);

    /// The sender of received bytes, with a pidfd of its own (a duplicate of the sender's).
    static PeerCredentials ofSender(const net::Credentials& sender);

    /// True while the process the pidfd names has not exited.
    bool stillAlive() const;
};

}  // namespace tessary::xpc
