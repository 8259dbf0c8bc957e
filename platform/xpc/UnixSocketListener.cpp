/*
 * Gets a listening Unix stream socket either by binding a path or by taking over the descriptor
 * systemd passed, and wraps both in the same object, so accepting and closing work alike for each.
 * Failures to get one come back as a ListenError in the variant. After that the
 * net::ListeningSocket member owns the descriptor, and accepting or closing goes straight to it.
 */
#include "platform/xpc/UnixSocketListener.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/net/UnixAddress.hpp"

namespace tessary::xpc {

namespace {

constexpr int kBacklog = 64;

std::string describeErrno(const std::string& what, int error) { return what + ": " + std::strerror(error); }

}  // namespace

void UnixSocketListener::close() noexcept { socket_.close(); }

std::variant<UnixSocketListener, ListenError> UnixSocketListener::bind(const std::string& path) {
    auto address = net::UnixAddress::make(path);
    if (!address) return ListenError{address.error().message};
    auto bound =
        net::ListeningSocket::bind(*address, net::ListenOptions{kSocketMode, kBacklog, false, kFolderMode});
    if (!bound) return ListenError{bound.error().message};
    return UnixSocketListener(std::move(bound.value()));
}

std::variant<std::monostate, UnixSocketListener, ListenError> UnixSocketListener::fromSystemd() {
    // unset_environment: the variables are meant for this process, not for its children.
    int count = ::sd_listen_fds(1);
    if (count == 0) return std::monostate{};
    // sd_listen_fds reports failure as a negative errno value, hence the sign change.
    if (count < 0) return ListenError{describeErrno("cannot read socket activation", -count)};
    if (count != 1) {
        // Nothing owns these descriptors yet, so they are closed here: a count of 3 closes 3, 4
        // and 5.
        for (int i = 0; i < count; ++i) ::close(SD_LISTEN_FDS_START + i);
        return ListenError{"socket activation passed " + std::to_string(count) + " sockets; expected one"};
    }
    // Owned from here on, so each error return below closes it.
    UniqueFd fd(SD_LISTEN_FDS_START);
    // 0 means another kind of socket, a negative value a failed check.
    if (::sd_is_socket_unix(fd.get(), SOCK_STREAM, 1, nullptr, 0) <= 0) {
        return ListenError{"socket activation passed something other than a listening Unix stream socket"};
    }
    int flags = ::fcntl(fd.get(), F_GETFD);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFD, flags | FD_CLOEXEC) != 0) {
        return ListenError{describeErrno("cannot mark the activated socket close-on-exec", errno)};
    }
    return UnixSocketListener(net::ListeningSocket::adopt(std::move(fd)));
}

UniqueFd UnixSocketListener::accept() const {
    auto accepted = socket_.accept();
    if (!accepted) {
        errno = accepted.error().sysErrno;
        return UniqueFd();
    }
    return std::move(accepted.value());
}

}  // namespace tessary::xpc
