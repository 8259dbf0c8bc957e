#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/Result.hpp"

namespace tessary::net {

/// Longest path a Unix address holds: sun_path less its terminating zero.
inline constexpr std::size_t kMaxUnixPathBytes = sizeof(sockaddr_un{}.sun_path) - 1;

/// A checked filesystem address of a Unix-domain socket. Made only from a path that is not
/// empty, holds no NUL byte and fits sun_path with its terminating zero, so it can never name
/// an abstract-namespace socket (which any local user could bind) nor be cut to another file.
class UnixAddress {
public:
    /// `maxBytes` narrows the limit for peers that carry less (never widens it).
    static Result<UnixAddress> make(std::string_view path, std::size_t maxBytes = kMaxUnixPathBytes);

    const std::string& path() const noexcept { return path_; }
    const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&address_); }
    /// The whole structure: its zero fill ends the path.
    socklen_t length() const noexcept { return sizeof address_; }

private:
    UnixAddress() = default;
    sockaddr_un address_{};
    std::string path_;
};

}  // namespace tessary::net
