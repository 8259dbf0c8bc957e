#include "platform/smc/SimulatorSocket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tessary::smc::sock {
namespace {

SocketResult failure(std::string message, int errorNumber) {
    SocketResult result;
    if (errorNumber != 0) message += std::string(": ") + std::strerror(errorNumber);
    result.error = std::move(message);
    result.errorNumber = errorNumber;
    return result;
}

/// Fills `address` for `path`; false when the path is empty, holds a NUL or does not fit.
bool makeAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path || path.find('\0') != std::string::npos)
        return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

std::string tooLong(const std::string& path) {
    return "socket path \"" + path + "\" is empty or longer than " +
           std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " bytes";
}

void setTimeout(int fd, int option, std::chrono::milliseconds timeout) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

/// True when something accepts connections at `address`.
bool someoneListens(const sockaddr_un& address) {
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe) return false;
    return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

SocketResult connectTo(const std::string& path, std::chrono::milliseconds timeout) {
    sockaddr_un address;
    if (!makeAddress(path, address)) return failure(tooLong(path), 0);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return failure("cannot create a socket", errno);
    if (timeout.count() > 0) {
        setTimeout(fd.get(), SO_RCVTIMEO, timeout);
        setTimeout(fd.get(), SO_SNDTIMEO, timeout);
    }
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int saved = errno;
        return failure("cannot connect to " + path, saved);
    }
    SocketResult result;
    result.fd = std::move(fd);
    return result;
}

SocketResult listenOn(const std::string& path, int backlog) {
    sockaddr_un address;
    if (!makeAddress(path, address)) return failure(tooLong(path), 0);
    // Bound under a private name first and renamed into place once listening.
    const std::string staging = path + ".tmp" + std::to_string(::getpid());
    sockaddr_un stagingAddress;
    if (!makeAddress(staging, stagingAddress)) return failure(tooLong(staging), 0);

    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode))
            return failure(path + " exists and is not a socket; not replacing it", 0);
        if (someoneListens(address)) return failure("another server already listens on " + path, 0);
    }

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return failure("cannot create a socket", errno);
    ::unlink(staging.c_str());
    // umask is process-wide; binding is done once at start-up, before any other thread
    // creates files.
    const mode_t previous = ::umask(0177);
    const int bound =
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&stagingAddress), sizeof stagingAddress);
    const int bindError = errno;
    ::umask(previous);
    if (bound != 0) return failure("cannot bind " + staging, bindError);
    if (::listen(fd.get(), backlog) != 0) {
        const int saved = errno;
        ::unlink(staging.c_str());
        return failure("cannot listen on " + staging, saved);
    }
    if (::rename(staging.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(staging.c_str());
        return failure("cannot move the socket to " + path, saved);
    }
    SocketResult result;
    result.fd = std::move(fd);
    return result;
}

bool sendAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool receiveAll(int fd, std::span<std::uint8_t> bytes) {
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::recv(fd, bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace tessary::smc::sock
