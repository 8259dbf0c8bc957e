/*
 * Turns a path into a sockaddr_un after checking that it is not empty, holds no NUL byte and fits,
 * so that the copy in the structure and path_ name the same file.
 */
#include "platform/net/UnixAddress.hpp"

#include <algorithm>
#include <cstring>

namespace tessary::net {

Result<UnixAddress> UnixAddress::make(std::string_view path, std::size_t maxBytes) {
    const std::size_t limit = std::min(maxBytes, kMaxUnixPathBytes);
    if (path.empty() || path.front() == '\0') {
        return Error{ErrorKind::InvalidArgument, "socket path is empty"};
    }
    if (path.find('\0') != std::string_view::npos) {
        return Error{ErrorKind::InvalidArgument, "socket path holds a NUL byte"};
    }
    if (path.size() > limit) {
        return Error{ErrorKind::InvalidArgument,
                     "socket path is longer than " + std::to_string(limit) + " bytes: " + std::string(path)};
    }
    UnixAddress address;
    address.address_.sun_family = AF_UNIX;
    // No terminator is written: address_ starts zeroed and the limit leaves at least one byte of
    // sun_path untouched.
    std::memcpy(address.address_.sun_path, path.data(), path.size());
    address.path_ = std::string(path);
    return address;
}

}  // namespace tessary::net
