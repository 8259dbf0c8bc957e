#pragma once

#include <string>
#include <variant>

#include "platform/base/UniqueFd.hpp"
#include "platform/net/ListeningSocket.hpp"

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

    /// Binds and listens on `path` (see net::ListeningSocket: the file is made with
    /// kSocketMode in a private folder and moved into place, the umask is left alone).
    /// Missing parent folders are created; a stale socket file left by an earlier run is
    /// replaced, but a live one or any other kind of file is not. An empty path, one with a
    /// NUL byte or one longer than sun_path holds is refused.
    static std::variant<UnixSocketListener, ListenError> bind(const std::string& path);

    /// The socket systemd passed in (socket activation), if this process was started so.
    /// Returns nothing when LISTEN_FDS does not name this process, and an error when it
    /// passed something that is not one listening Unix stream socket.
    static std::variant<std::monostate, UnixSocketListener, ListenError> fromSystemd();

    /// Accepts one connection (close-on-exec). Invalid on failure, errno kept.
    UniqueFd accept() const;

    /// Stops listening: connections still waiting to be accepted are reset, and our file is
    /// removed while it is still ours (same device and inode): a newer helper's live socket
    /// at the same path stays.
    void close() noexcept;

    int fd() const noexcept { return socket_.fd(); }
    /// The file we bound, removed again when the listener dies; empty under systemd.
    const std::string& path() const noexcept { return socket_.path(); }

private:
    explicit UnixSocketListener(net::ListeningSocket socket) : socket_(std::move(socket)) {}
    net::ListeningSocket socket_;
};

}  // namespace tessary::xpc
