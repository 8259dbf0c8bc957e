#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/base/Result.hpp"
#include "platform/base/UniqueFd.hpp"

namespace tessary::net {

/// The process that sent a run of bytes, as the kernel recorded it at send time.
struct Credentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    /// A pidfd for exactly that process: the kernel's own (SCM_PIDFD) where it gives one,
    /// else pidfd_open right after the receive. Invalid when neither was possible (the
    /// sender already exited).
    UniqueFd pidfd;
};

/// Who is at the other end of the connected Unix socket `fd`, as the kernel recorded it at connect
/// time (SO_PEERCRED), with a pidfd for exactly that process: SO_PEERPIDFD where the kernel knows
/// it, else pidfd_open right away (so call it right after accept). The pidfd is invalid when the
/// peer is already gone. An error when the kernel will not say who the peer is.
Result<Credentials> peerCredentials(int fd);

/// Asks the kernel to attach the sender's credentials (SO_PASSCRED) and, where it can, a
/// pidfd (SO_PASSPIDFD) to every receive on `fd`. Only SO_PASSCRED is required. The kernel
/// records a sender only while the receiving end has the option on, so set it on the
/// listening socket as well: recent kernels pass it to a connection when it is made, before
/// it is accepted; older ones only at accept, and bytes sent before then carry no sender.
Status enableSenderCredentials(int fd);

/// One receive that also returns who sent the bytes (null when the kernel attached nothing).
/// The kernel never joins bytes of two senders in one receive, so one sender covers all of
/// them. Any descriptor passed along with the bytes is closed. EINTR is retried.
struct CredentialedReceive {
    std::size_t size = 0;  ///< 0 at end of stream
    std::shared_ptr<const Credentials> sender;
};
Result<CredentialedReceive> receiveWithCredentials(int fd, std::span<std::uint8_t> into);

}  // namespace tessary::net
