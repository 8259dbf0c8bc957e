#pragma once

#include <cstdint>
#include <memory>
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
/// The check runs for every request, and walking the authorised path is most of its cost, so
/// what the last walk found is kept (see docs/helper-service.md, "The kept walk"): every path it
/// examined, with the identity and attributes of what lay there. It is reused only while
/// nothing it rests on can have changed: on file systems whose every change passes through this
/// kernel, inotify watches on those paths and the mount table's change notice say so in one
/// poll; elsewhere each path is examined again. The peer's running executable is read afresh
/// for every check, and only an acceptance ever comes from what was kept: whatever the kept walk
/// cannot vouch for gets the full check, which also words every refusal.
class ClientRequirement {
public:
    explicit ClientRequirement(std::string authorisedExecutable);

    /// Checks the process behind `peer`. Also fails closed when the peer cannot be pinned
    /// (no pidfd) or exits while it is being looked at. Safe to call from several threads at
    /// once. Copies share what was learned of the path.
    PeerCheck check(const PeerCredentials& peer) const;

    /// The authorised executable's path as configured.
    const std::string& authorisedExecutable() const noexcept { return authorisedExecutable_; }

    /// How often the authorised path was walked in full because nothing kept still held.
    std::uint64_t pathWalks() const noexcept;

    /// What a walk of the authorised path learned, and what keeps it (defined with the check).
    struct Snapshot;
    struct Cache;

private:
    bool acceptedByKeptWalk(const PeerCredentials& peer) const;
    Result<std::shared_ptr<const Snapshot>> authorisedFile() const;

    std::string authorisedExecutable_;
    std::shared_ptr<Cache> cache_;
};

}  // namespace tessary::xpc
