/*
 * Implements the lock files with flock, so that a lock lives exactly as long as an open descriptor
 * of its holder. Taking and probing both open the file through the same checks and try the lock
 * without waiting. The pid inside the file serves the messages alone; no decision rests on it.
 */
#include "helper/HelperLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessary {

namespace {

Result<UniqueFd> openLockFile(const std::filesystem::path& file, bool create) {
    // O_NONBLOCK keeps the open from hanging on a FIFO put in the file's place, which the
    // regular-file test then refuses. O_CLOEXEC matters for the lock itself: a descriptor
    // inherited by an executed program would keep it held.
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | (create ? O_CREAT : 0);
    UniqueFd fd(::open(file.c_str(), flags, 0600));
    if (!fd) return Error::fromErrno("cannot open the lock file " + file.string());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return Error::fromErrno("cannot read the lock file " + file.string());
    if (!S_ISREG(info.st_mode))
        return Error{ErrorKind::PermissionDenied, "the lock file " + file.string() + " is not a regular file",
                     0};
    return fd;
}

// What the holder wrote: its pid.
std::string holderOf(int fd) {
    char text[32] = {};
    // Reads at most 31 bytes. An empty file or a failed read gives an empty holder, and the
    // message then leaves the pid out.
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    std::string holder = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    return holder;
}

}  // namespace

std::string heldLockText(const char* file, const std::string& holder) {
    std::string text = std::strcmp(file, HelperLock::kCalibrationFile) == 0
                           ? "a fan calibration is running"
                           : "the fan-control helper is serving";
    if (!holder.empty()) text += " (pid " + holder + ")";
    return text;
}

Result<HelperLock> HelperLock::take(const std::filesystem::path& folder, const char* file) {
    auto fd = openLockFile(folder / file, true);
    if (!fd) return std::move(fd).error();
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return Error::fromErrno("cannot lock " + (folder / file).string());
        return Error{ErrorKind::Unavailable, heldLockText(file, holderOf(fd->get())), EWOULDBLOCK};
    }
    // Who holds it, for the message of a process that finds it taken.
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Emptied first, or a shorter pid would leave the old one's tail: 99 over 12345 would read 99,
    // then 45. A failure here is ignored, since the lock is already held.
    if (::ftruncate(fd->get(), 0) == 0) (void)!::pwrite(fd->get(), pid.data(), pid.size(), 0);
    return HelperLock(std::move(*fd));
}

Result<bool> HelperLock::held(const std::filesystem::path& folder, const char* file) {
    auto fd = openLockFile(folder / file, false);
    if (!fd) {
        // Opened without O_CREAT, so asking does not leave a file behind.
        if (fd.error().sysErrno == ENOENT) return false;
        return std::move(fd).error();
    }
    // Taken and let go at once: only a running holder keeps it.
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) {
        ::flock(fd->get(), LOCK_UN);
        return false;
    }
    if (errno == EWOULDBLOCK) return true;
    return Error::fromErrno("cannot lock " + (folder / file).string());
}

}  // namespace tessary
