#pragma once

#include <string>
#include <variant>

#include "platform/base/UniqueFd.hpp"

namespace tessary::xpc {

/// Why a listening socket could not be had; `message` is ready to show to a person.
struct ListenError {
    std::string message;
};

/// A listening Unix-domain stream socket: bound by us, or handed over by systemd.
class UnixSocketListener {
public:
    /// Permissions of a socket file we bind ourselves: owner and group may connect, nobody
    /// else. The peer check decides who among them is served.
    static constexpr unsigned kSocketMode = 0660;
    /// Permissions of socket folders we create.
    static constexpr unsigned kFolderMode = 0755;

    /// Binds and listens on `path`. Missing parent folders are created; a stale socket file
    /// left by an earlier run is replaced, but a live one or any other kind of file is not.
    static std::variant<UnixSocketListener, ListenError> bind(const std::string& path);

    /// The socket systemd passed in (socket activation), if this process was started so.
    /// Returns nothing when LISTEN_FDS does not name this process, and an error when it
    /// passed something that is not one listening Unix stream socket.
    static std::variant<std::monostate, UnixSocketListener, ListenError> fromSystemd();

    /// Accepts one connection (close-on-exec). Invalid on failure, errno kept.
    UniqueFd accept() const;

    /// Stops listening: connections still waiting to be accepted are reset, our file removed.
    void close() noexcept;

    int fd() const noexcept { return fd_.get(); }
    /// The file we bound, removed again when the listener dies; empty under systemd.
    const std::string& path() const noexcept { return path_; }

    UnixSocketListener(UnixSocketListener&& other) noexcept;
    UnixSocketListener& operator=(UnixSocketListener&& other) noexcept;
    UnixSocketListener(const UnixSocketListener&) = delete;
    UnixSocketListener& operator=(const UnixSocketListener&) = delete;
    ~UnixSocketListener();

private:
    UnixSocketListener(UniqueFd fd, std::string path);
    UniqueFd fd_;
    std::string path_;
};

}  // namespace tessary::xpc
