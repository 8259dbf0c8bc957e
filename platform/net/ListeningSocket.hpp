#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "platform/base/Result.hpp"
#include "platform/base/UniqueFd.hpp"
#include "platform/net/UnixAddress.hpp"

namespace tessary::net {

struct ListenOptions {
    /// Permissions of the socket file; group and others need write permission to connect.
    unsigned mode = 0600;
    int backlog = 64;
    /// Accepted and listening descriptors are non-blocking (for poll loops).
    bool nonBlocking = false;
    /// Missing parent folders are created with this mode; 0 leaves a missing folder an error.
    unsigned folderMode = 0;
    /// How long the check for a live listener at the path waits for room in its backlog; one
    /// that stays full this long counts as live.
    std::chrono::milliseconds probeTimeout{500};
};

/// A listening Unix stream socket, close-on-exec.
///
/// A socket we bind is made in a private 0700 folder beside its final path, given its final
/// mode there and moved into place once it listens: the file is never reachable with wider
/// permissions than asked for, the process-wide umask is left alone, and a client that sees
/// the file can connect at once. A stale socket file at the path (nobody listens) is
/// replaced; a live one or any other kind of file is refused. On close the file is removed
/// only while it is still the one we made (same device and inode): a newer server that has
/// taken the path over keeps its socket.
class ListeningSocket {
public:
    static Result<ListeningSocket> bind(const UnixAddress& address, const ListenOptions& options);

    /// A socket someone else bound (socket activation); closing it removes no file.
    static ListeningSocket adopt(UniqueFd fd);

    /// Accepts one connection, close-on-exec (and non-blocking when the options said so).
    /// EINTR and ECONNABORTED are retried; EAGAIN is ErrorKind::Timeout.
    Result<UniqueFd> accept() const;

    /// Stops listening and removes our file if it is still ours. Idempotent.
    void close() noexcept;

    int fd() const noexcept { return fd_.get(); }
    /// The file we bound; empty for an adopted socket.
    const std::string& path() const noexcept { return path_; }

    ListeningSocket(ListeningSocket&& other) noexcept;
    ListeningSocket& operator=(ListeningSocket&& other) noexcept;
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;
    ~ListeningSocket();

private:
    ListeningSocket() = default;
    UniqueFd fd_;
    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool nonBlocking_ = false;
};

/// Removes `path` only when it is the socket file with this device and inode.
void removeSocketFileIfSame(const std::string& path, dev_t device, ino_t inode) noexcept;

}  // namespace tessary::net
