#include "platform/xpc/PeerCredentials.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

// Older C library headers predate these; the numbers are the kernel's ABI.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace tessary::xpc {

namespace {

UniqueFd peerPidfd(int socketFd, pid_t pid) {
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) {
        return UniqueFd(pidfd);
    }
    // Only a kernel that does not know the option gets the fallback; any other failure (the
    // peer already gone) leaves the pid unpinned and the peer refused.
    if (errno != ENOPROTOOPT && errno != EINVAL) return UniqueFd();
    // Kernels before 6.5: pin the pid now, right after accept. Should the peer already be
    // gone and its pid reused, the executable check still runs against the new process, which
    // is why stillAlive() is asked again after the executable was read.
    long opened = ::syscall(SYS_pidfd_open, pid, 0);
    if (opened < 0) return UniqueFd();
    return UniqueFd(static_cast<int>(opened));
}

}  // namespace

std::optional<PeerCredentials> PeerCredentials::ofSocket(int socketFd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) {
        return std::nullopt;
    }
    PeerCredentials peer;
    peer.pid = cred.pid;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    if (cred.pid > 0) peer.pidfd = peerPidfd(socketFd, cred.pid);
    return peer;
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
