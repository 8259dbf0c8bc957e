#pragma once

#include <string>

#include "platform/xpc/PeerCredentials.hpp"

namespace tessary::xpc {

/// The outcome of checking a peer; `reason` says why a peer was refused.
struct PeerCheck {
    bool accepted = false;
    std::string reason;
};

/// The Linux form of a code-signing requirement: the peer process must be running the one
/// authorised executable, and that file must be one only root can change (owned by root,
/// not writable by group or others), so nobody else can put other code at that path.
class ClientRequirement {
public:
    explicit ClientRequirement(std::string authorisedExecutable);

    /// Checks the process behind `peer`. Also fails closed when the peer cannot be pinned
    /// (no pidfd) or exits while it is being looked at.
    PeerCheck check(const PeerCredentials& peer) const;

    /// The authorised executable's path as configured.
    const std::string& authorisedExecutable() const noexcept { return authorisedExecutable_; }

private:
    std::string authorisedExecutable_;
};

}  // namespace tessary::xpc
