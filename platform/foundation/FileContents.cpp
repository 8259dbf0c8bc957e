/*
 * Reads a regular file into a string under a size limit. Type and size are checked on the opened
 * descriptor, not on the path, so the file that was examined is the one that is read. The limit is
 * tested once against the size from fstat, to refuse early, and again for each chunk.
 */
#include "platform/foundation/FileContents.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/UniqueFd.hpp"

namespace tessary::foundation {

namespace {
Error tooLarge(const std::filesystem::path& path, std::size_t maxBytes) {
    return Error{ErrorKind::TooLarge, path.string() + ": larger than " + std::to_string(maxBytes) + " bytes",
                 EFBIG};
}
}  // namespace

Result<std::string> readRegularFile(const std::filesystem::path& path, std::size_t maxBytes) {
    // O_NONBLOCK: opening a FIFO with no writer would otherwise wait for one.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return Error::fromErrno(path.string());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return Error::fromErrno(path.string());
    if (S_ISDIR(info.st_mode))
        return Error{ErrorKind::InvalidArgument, path.string() + ": it is a folder", EISDIR};
    if (!S_ISREG(info.st_mode))
        return Error{ErrorKind::InvalidArgument, path.string() + ": not a regular file", 0};
    if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) return tooLarge(path, maxBytes);
    std::string bytes;
    // Only saves regrowth: the result's length comes from what read delivers, so a file that
    // shrinks meanwhile gives a shorter string.
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the call before it delivered data, so it is repeated.
            if (errno == EINTR) continue;
            return Error::fromErrno(path.string());
        }
        // The file may grow while it is read; the bound holds for what is read.
        if (bytes.size() + static_cast<std::size_t>(n) > maxBytes) return tooLarge(path, maxBytes);
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

}  // namespace tessary::foundation
