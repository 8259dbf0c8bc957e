/*
 * Keeps one service per user through an exclusive flock; the file's content is only a hint.
 * Acquiring prepares the folder, opens the file and tries the lock. The winner writes its process
 * id there for a refused caller to quote, and the lock lasts while the returned object keeps the
 * descriptor open. The query tries the same lock on a file it never creates.
 */
#include "app/service/InstanceLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/foundation/AtomicFile.hpp"

namespace tessary::app {

Result<InstanceLock> InstanceLock::acquire(const std::filesystem::path& file) {
    // The folder holds the history too: it must be ours and private, and never a link.
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path().parent_path(), ec);
    if (auto folder = foundation::ensurePrivateFolder(file.parent_path()); !folder)
        return std::move(folder).error();
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return Error::fromErrno("cannot open the lock file " + file.string());
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for the holder to
    // end.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return Error::fromErrno("cannot lock " + file.string());
        char pid[32] = {};
        // The holder may not have written its id yet, so an empty or failed read only leaves the
        // number out of the message.
        ssize_t n = ::pread(fd.get(), pid, sizeof pid - 1, 0);
        std::string holder = n > 0 ? std::string(pid, static_cast<std::size_t>(n)) : std::string();
        while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
        std::string message = kAlreadyRunning;
        if (!holder.empty()) message += " (process " + holder + ")";
        return Error{ErrorKind::Unavailable, message + "; not starting a second one.", EWOULDBLOCK};
    }
    // Who holds it, for the message a second instance prints.
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Without truncating first, "77\n" over "10345\n" would read "77\n45\n". A failure here is
    // ignored, since the lock decides and not the text.
    if (::ftruncate(fd.get(), 0) == 0) (void)!::pwrite(fd.get(), pid.data(), pid.size(), 0);
    return InstanceLock(std::move(fd));
}

Result<bool> InstanceLock::isHeld(const std::filesystem::path& file) {
    // O_NONBLOCK keeps the open from waiting on a FIFO at this path; the file type check then
    // refuses it.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        if (errno == ENOENT) return false;
        if (errno == ELOOP)
            return Error{ErrorKind::PermissionDenied,
                         "the lock file " + file.string() + " is a symbolic link, not Tessary's; remove it",
                         ELOOP};
        return Error::fromErrno("cannot open the lock file " + file.string());
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return Error::fromErrno("cannot read the lock file " + file.string());
    if (!S_ISREG(info.st_mode))
        return Error{ErrorKind::PermissionDenied,
                     "the lock file " + file.string() + " is not a regular file, not Tessary's; remove it",
                     0};
    // Taken and let go at once: only a running service keeps it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return false;
    if (errno == EWOULDBLOCK) return true;
    return Error::fromErrno("cannot lock " + file.string());
}

}  // namespace tessary::app
