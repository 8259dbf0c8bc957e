#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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
///
/// Walking the authorised path is most of the cost of a check, and the check runs for every
/// request. So what the last walk saw is kept: every path it examined with the identity and
/// attributes of what it found there (device, inode, type and mode, owner, group, change time,
/// size, and a link's target). A later check examines each of those paths once more and
/// reuses the walk only when everything is as it was, which leaves the walk's verdict
/// unchanged by construction; anything else walks afresh. The peer's running executable is
/// read and compared on every check, never kept.
class ClientRequirement {
public:
    explicit ClientRequirement(std::string authorisedExecutable);

    /// Checks the process behind `peer`. Also fails closed when the peer cannot be pinned
    /// (no pidfd) or exits while it is being looked at. Safe to call from several threads at
    /// once, for every request if need be. Copies share what was learned of the path.
    PeerCheck check(const PeerCredentials& peer) const;

    /// The authorised executable's path as configured.
    const std::string& authorisedExecutable() const noexcept { return authorisedExecutable_; }

    /// How often the authorised path was walked in full because nothing kept still held.
    std::uint64_t pathWalks() const noexcept;

    /// What a walk of the authorised path learned (defined with the check).
    struct Snapshot;

private:
    struct Cache {
        std::mutex mutex;  // guards snapshot
        std::shared_ptr<const Snapshot> snapshot;
        std::atomic<std::uint64_t> walks{0};
    };

    Result<std::shared_ptr<const Snapshot>> authorisedFile() const;

    std::string authorisedExecutable_;
    std::shared_ptr<Cache> cache_;
};

}  // namespace tessary::xpc
