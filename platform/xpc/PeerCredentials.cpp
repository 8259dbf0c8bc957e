#include "platform/xpc/PeerCredentials.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

// Older C library headers predate it; the number is the kernel's ABI.
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace tessary::xpc {

std::optional<PeerCredentials> PeerCredentials::ofSocket(int socketFd) {
    auto peer = net::peerCredentials(socketFd);
    if (!peer) return std::nullopt;
    PeerCredentials credentials;
    credentials.pid = peer->pid;
    credentials.uid = peer->uid;
    credentials.gid = peer->gid;
    credentials.pidfd = std::move(peer->pidfd);
    return credentials;
}

PeerCredentials PeerCredentials::ofSender(const net::Credentials& sender) {
    PeerCredentials peer;
    peer.pid = sender.pid;
    peer.uid = sender.uid;
    peer.gid = sender.gid;
    if (sender.pidfd) peer.pidfd = UniqueFd(::fcntl(sender.pidfd.get(), F_DUPFD_CLOEXEC, 0));
    return peer;
}

bool PeerCredentials::stillAlive() const {
    if (!pidfd) return false;
    // Signal 0 checks without delivering anything; ESRCH once the process has exited.
    return ::syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) == 0;
}

}  // namespace tessary::xpc
