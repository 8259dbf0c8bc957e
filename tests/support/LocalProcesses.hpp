#pragma once

// For tests that run real programs: hearing a child process report that it is ready, waiting
// for a state it answers with, and speaking HTTP to its metrics endpoint on the loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/base/UniqueFd.hpp"
#include "platform/net/UnixAddress.hpp"

namespace tessary::testing {

/// Checks `condition` until it holds, or gives up after `limit`. Only for a state a running
/// process answers with that it has no way to report (its readiness it reports: NotifyListener);
/// the limit is a bound on a hang, not a timer the test depends on.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

/// The listening end of $NOTIFY_SOCKET for a child process that tells a service manager how it
/// is doing (one datagram of "STATE=value" lines, such as "READY=1"). A test that starts a
/// service waits for what the service says, not for the files it makes.
class NotifyListener {
public:
    explicit NotifyListener(std::filesystem::path path) : path_(std::move(path)) {
        auto address = net::UnixAddress::make(path_.string());
        if (!address) return;
        UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!fd || ::bind(fd.get(), address->get(), address->length()) != 0) return;
        fd_ = std::move(fd);
    }
    ~NotifyListener() {
        std::error_code ignored;
        if (fd_) std::filesystem::remove(path_, ignored);
    }
    NotifyListener(const NotifyListener&) = delete;
    NotifyListener& operator=(const NotifyListener&) = delete;

    bool bound() const { return fd_.valid(); }
    const std::filesystem::path& path() const { return path_; }
    /// NOTIFY_SOCKET naming this listener, for the child's environment.
    std::pair<std::string, std::optional<std::string>> environment() const {
        return {"NOTIFY_SOCKET", path_.string()};
    }

    /// The next datagram, waiting for it at most `limit`; nothing when none came.
    std::optional<std::string> next(std::chrono::milliseconds limit) {
        if (!fd_) return std::nullopt;
        pollfd ready{fd_.get(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        char buffer[4096];
        const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
        if (got < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(got));
    }

    /// Waits for a datagram with the line `state`; false when the socket could not be made or
    /// after `limit`, which bounds a hang and is no timer the test depends on.
    bool waitFor(std::string_view state, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        if (!fd_) return false;
        const auto giveUp = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            const std::optional<std::string> message = next(left);
            if (!message) continue;  // interrupted, or the time is up
            std::string_view lines(*message);
            while (!lines.empty()) {
                const std::size_t end = lines.find('\n');
                if (lines.substr(0, end) == state) return true;
                if (end == std::string_view::npos) break;
                lines.remove_prefix(end + 1);
            }
        }
    }

private:
    std::filesystem::path path_;
    UniqueFd fd_;
};

/// A loopback TCP port nobody listens on right now.
inline int freeLoopbackPort() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

/// The whole reply (status line, headers and body) to GET /metrics on the loopback `port`;
/// empty when nothing answers.
inline std::string scrapeMetrics(int port, std::chrono::seconds receiveLimit = std::chrono::seconds(10)) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{static_cast<time_t>(receiveLimit.count()), 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "";
    const std::string request = "GET /metrics HTTP/1.0\r\nHost: localhost\r\n\r\n";
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return "";
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;)
        reply.append(buffer, static_cast<std::size_t>(n));
    return reply;
}

}  // namespace tessary::testing
