/*
 * Writes and removes files so that the outcome survives a crash, and prepares a folder that only
 * its owner can enter. A write goes through a temporary file in the target's own folder: the data
 * is synced before the rename and the folder after it, because a rename changes the folder and not
 * the file. Failures come back as a Status, and the one piece of lasting state is a random
 * generator per thread.
 */
#include "platform/foundation/AtomicFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include "platform/base/UniqueFd.hpp"

namespace tessary::foundation {

namespace {

// A bare name such as "a.txt" has an empty parent, which open would reject, so "." is used for it.
std::filesystem::path folderOf(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

Status syncFolder(const std::filesystem::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return Error::fromErrno("cannot open " + folder.string() + " to sync it");
    if (::fsync(fd.get()) != 0) return Error::fromErrno("cannot sync " + folder.string());
    return {};
}

// write may take fewer bytes than offered: of 10 it may take 4, and the next round offers the
// other 6. A call interrupted by a signal is repeated, and empty contents succeed without a write.
Status writeAll(int fd, std::string_view contents, const std::filesystem::path& path) {
    while (!contents.empty()) {
        const ssize_t n = ::write(fd, contents.data(), contents.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::fromErrno("cannot write " + path.string());
        }
        contents.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// A name no other writer picks at the same moment; O_EXCL refuses a clash all the same.
std::filesystem::path temporaryBeside(const std::filesystem::path& path) {
    // One generator per thread needs no lock. The name extends the target's own path, since rename
    // cannot move a file across file systems.
    thread_local std::mt19937_64 random{std::random_device{}()};
    return path.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(random() % 1000000007);
}

}  // namespace

Status writeFileAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode) {
    const auto temporary = temporaryBeside(path);
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return Error::fromErrno("cannot create " + temporary.string());
    // The Error argument is built before this body runs, so unlink cannot disturb the errno it was
    // made from.
    auto fail = [&temporary](Error error) -> Status {
        ::unlink(temporary.c_str());
        return error;
    };
    // The mode asked for, whatever the umask took away or added.
    if (::fchmod(fd.get(), mode) != 0)
        return fail(Error::fromErrno("cannot set the mode of " + temporary.string()));
    if (auto written = writeAll(fd.get(), contents, temporary); !written)
        return fail(std::move(written).error());
    // Must come before the rename, or a crash could leave the final name on data that never
    // reached the disk.
    if (::fsync(fd.get()) != 0) return fail(Error::fromErrno("cannot sync " + temporary.string()));
    if (::close(fd.release()) != 0) return fail(Error::fromErrno("cannot close " + temporary.string()));
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return fail(Error::fromErrno("cannot rename " + temporary.string() + " to " + path.string()));
    return syncFolder(folderOf(path));
}

Status removeFileDurably(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return {};
        return Error::fromErrno("cannot remove " + path.string());
    }
    return syncFolder(folderOf(path));
}

Status ensurePrivateFolder(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return Error::fromErrno("cannot create " + path.string());
    // The owner and mode are read and changed through this one descriptor, so they concern the
    // folder that was opened even if the path is replaced meanwhile.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP || errno == ENOTDIR)
            return Error{ErrorKind::PermissionDenied,
                         path.string() + " is not a folder (a symbolic link or a file); refusing it", errno};
        return Error::fromErrno("cannot open " + path.string());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::fromErrno("cannot read " + path.string());
    if (st.st_uid != ::geteuid())
        return Error{
            ErrorKind::PermissionDenied,
            path.string() + " belongs to uid " + std::to_string(st.st_uid) + ", not to us; refusing it", 0};
    // The mask includes the setuid, setgid and sticky bits, so 02700 is reset to 0700 just as 0755
    // is.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
        return Error::fromErrno("cannot make " + path.string() + " private");
    return {};
}

}  // namespace tessary::foundation
