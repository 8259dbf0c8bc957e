#include "platform/xpc/UnixSocketListener.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace tessary::xpc {

namespace {

constexpr int kBacklog = 64;

std::string describeErrno(const std::string& what, int error) { return what + ": " + std::strerror(error); }

bool fillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating zero; a longer path would be cut and
    // silently name another file.
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// Creates the missing folders of `folder` with kFolderMode; existing ones are left alone.
bool makeFolders(const std::filesystem::path& folder, std::string& error) {
    if (folder.empty()) return true;
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return true;
    if (!makeFolders(folder.parent_path(), error)) return false;
    if (::mkdir(folder.c_str(), UnixSocketListener::kFolderMode) != 0 && errno != EEXIST) {
        error = describeErrno("cannot create folder " + folder.string(), errno);
        return false;
    }
    return true;
}

// True when something accepts connections on `address` right now.
bool somebodyListens(const sockaddr_un& address) {
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe) return false;
    return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

UnixSocketListener::UnixSocketListener(UniqueFd fd, std::string path)
    : fd_(std::move(fd)), path_(std::move(path)) {}

UnixSocketListener::UnixSocketListener(UnixSocketListener&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})) {}

UnixSocketListener& UnixSocketListener::operator=(UnixSocketListener&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::move(other.fd_);
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

UnixSocketListener::~UnixSocketListener() { close(); }

void UnixSocketListener::close() noexcept {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
    fd_.reset();
}

std::variant<UnixSocketListener, ListenError> UnixSocketListener::bind(const std::string& path) {
    sockaddr_un address;
    if (!fillAddress(path, address)) {
        return ListenError{"socket path is empty or longer than " +
                           std::to_string(sizeof address.sun_path - 1) + " bytes: " + path};
    }
    std::string error;
    if (!makeFolders(std::filesystem::path(path).parent_path(), error)) return ListenError{error};

    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) return ListenError{"refusing to replace " + path + ": not a socket"};
        if (somebodyListens(address)) return ListenError{"another process already listens on " + path};
        ::unlink(path.c_str());
    }

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return ListenError{describeErrno("cannot create socket", errno)};

    // bind creates the file with the process umask: narrow it for that one call so the file
    // is never, even briefly, open to more than owner and group.
    mode_t previous = ::umask(static_cast<mode_t>(0777 & ~kSocketMode));
    int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    int bindError = errno;
    ::umask(previous);
    if (bound != 0) return ListenError{describeErrno("cannot bind " + path, bindError)};

    UnixSocketListener listener(std::move(fd), path);
    if (::listen(listener.fd(), kBacklog) != 0)
        return ListenError{describeErrno("cannot listen on " + path, errno)};
    return listener;
}

std::variant<std::monostate, UnixSocketListener, ListenError> UnixSocketListener::fromSystemd() {
    // unset_environment: the variables are meant for this process, not for its children.
    int count = ::sd_listen_fds(1);
    if (count == 0) return std::monostate{};
    if (count < 0) return ListenError{describeErrno("cannot read socket activation", -count)};
    if (count != 1) {
        for (int i = 0; i < count; ++i) ::close(SD_LISTEN_FDS_START + i);
        return ListenError{"socket activation passed " + std::to_string(count) + " sockets; expected one"};
    }
    UniqueFd fd(SD_LISTEN_FDS_START);
    if (::sd_is_socket_unix(fd.get(), SOCK_STREAM, 1, nullptr, 0) <= 0) {
        return ListenError{"socket activation passed something other than a listening Unix stream socket"};
    }
    int flags = ::fcntl(fd.get(), F_GETFD);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFD, flags | FD_CLOEXEC) != 0) {
        return ListenError{describeErrno("cannot mark the activated socket close-on-exec", errno)};
    }
    return UnixSocketListener(std::move(fd), std::string());
}

UniqueFd UnixSocketListener::accept() const {
    for (;;) {
        int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return UniqueFd(fd);
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return UniqueFd();
    }
}

}  // namespace tessary::xpc
