#pragma once

#include <string>

#include "platform/base/Result.hpp"
#include "platform/xpc/PeerCredentials.hpp"

namespace tessary::xpc {

/// The outcome of checking a peer; `reason` says why a peer was refused.
struct PeerCheck {
    bool accepted = false;
    std::string reason;
};

/// The real path of `path` when only root can change what it leads to: every folder the
/// lookup passes through, those of symbolic links on the way included, is owned by root and
/// not writable by group or others (a root-owned sticky folder such as /tmp is allowed). An
/// error, kind NotFound for a missing file, says which folder is not safe. The file itself is
/// not examined.
Result<std::string> resolveRootOnlyPath(const std::string& path);

/// The Linux form of a code-signing requirement: the peer process must be running the one
/// authorised executable, and that file must be one only root can change (owned by root,
/// not writable by group or others, reached only through folders only root can change, as
/// sshd demands of the folders of its key files), so nobody else can put other code at that
/// path.
class ClientRequirement {
public:
    explicit ClientRequirement(std::string authorisedExecutable);

    /// Checks the process behind `peer`. Also fails closed when the peer cannot be pinned
    /// (no pidfd) or exits while it is being looked at. Safe to call from several threads at
    /// once, for every request if need be: it keeps no state.
    PeerCheck check(const PeerCredentials& peer) const;

    /// The authorised executable's path as configured.
    const std::string& authorisedExecutable() const noexcept { return authorisedExecutable_; }

private:
    std::string authorisedExecutable_;
};

}  // namespace tessary::xpc
