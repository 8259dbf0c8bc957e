#include "platform/net/Credentials.hpp"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Older C library headers predate these; the numbers are the kernel's ABI.
#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
#ifndef SCM_PIDFD
#define SCM_PIDFD 0x04
#endif
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace tessary::net {

namespace {
// Room for the credentials, a pidfd and a few descriptors a hostile peer may push along.
constexpr std::size_t kControlBytes =
    CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int)) + CMSG_SPACE(16 * sizeof(int));

UniqueFd peerPidfd(int socketFd, pid_t pid) {
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) {
        return UniqueFd(pidfd);
    }
    // Only a kernel that does not know the option gets the fallback; any other failure (the
    // peer already gone) leaves the pid unpinned.
    if (errno != ENOPROTOOPT && errno != EINVAL) return UniqueFd();
    // Kernels before 6.5: pin the pid now. Should the peer already be gone and its pid reused,
    // the pidfd names the new process; a caller that checks the process must ask whether it
    // still lives after the check.
    const long opened = ::syscall(SYS_pidfd_open, pid, 0);
    if (opened < 0) return UniqueFd();
    return UniqueFd(static_cast<int>(opened));
}

}  // namespace

Result<Credentials> peerCredentials(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return Error::fromErrno("cannot read the peer's credentials");
    if (length != sizeof cred)
        return Error{ErrorKind::Failure, "cannot read the peer's credentials: the kernel gave a short answer",
                     0};
    Credentials peer;
    peer.pid = cred.pid;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    if (cred.pid > 0) peer.pidfd = peerPidfd(fd, cred.pid);
    return peer;
}

Status enableSenderCredentials(int fd) {
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        return Error::fromErrno("cannot ask for the sender's credentials");
    }
    // Kernels before 6.5 do not know it; the pid is then pinned after the receive.
    ::setsockopt(fd, SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on);
    return {};
}

Result<CredentialedReceive> receiveWithCredentials(int fd, std::span<std::uint8_t> into) {
    alignas(cmsghdr) unsigned char control[kControlBytes];
    for (;;) {
        iovec part{into.data(), into.size()};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::fromErrno("cannot receive");
        }
        CredentialedReceive received;
        received.size = static_cast<std::size_t>(n);
        bool haveCredentials = false;
        auto sender = std::make_shared<Credentials>();
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET) continue;
            const std::size_t payload = header->cmsg_len - CMSG_LEN(0);
            if (header->cmsg_type == SCM_CREDENTIALS && payload >= sizeof(ucred)) {
                ucred credentials{};
                std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
                sender->pid = credentials.pid;
                sender->uid = credentials.uid;
                sender->gid = credentials.gid;
                haveCredentials = true;
            } else if (header->cmsg_type == SCM_PIDFD && payload >= sizeof(int)) {
                int pidfd = -1;
                std::memcpy(&pidfd, CMSG_DATA(header), sizeof pidfd);
                sender->pidfd.reset(pidfd);
            } else if (header->cmsg_type == SCM_RIGHTS) {
                // Descriptors nobody asked for are closed at once.
                for (std::size_t i = 0; i + sizeof(int) <= payload; i += sizeof(int)) {
                    int passed = -1;
                    std::memcpy(&passed, CMSG_DATA(header) + i, sizeof passed);
                    if (passed >= 0) ::close(passed);
                }
            }
        }
        // Bytes sent before the option was on carry no sender: the kernel reports pid 0.
        if (sender->pid <= 0) haveCredentials = false;
        if (haveCredentials && !sender->pidfd) {
            const long opened = ::syscall(SYS_pidfd_open, sender->pid, 0);
            if (opened >= 0) sender->pidfd.reset(static_cast<int>(opened));
        }
        if (haveCredentials) received.sender = std::move(sender);
        return received;
    }
}

}  // namespace tessary::net
