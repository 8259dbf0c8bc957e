#include "app/service/InstanceLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace tessary::app {

Result<InstanceLock> InstanceLock::acquire(const std::filesystem::path& file) {
    std::error_code ec;
    if (std::filesystem::create_directories(file.parent_path(), ec))
        ::chmod(file.parent_path().c_str(), 0700);
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return Error::fromErrno("cannot open the lock file " + file.string());
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return Error::fromErrno("cannot lock " + file.string());
        char pid[32] = {};
        ssize_t n = ::pread(fd.get(), pid, sizeof pid - 1, 0);
        std::string holder = n > 0 ? std::string(pid, static_cast<std::size_t>(n)) : std::string();
        while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
        std::string message = kAlreadyRunning;
        if (!holder.empty()) message += " (process " + holder + ")";
        return Error{ErrorKind::Unavailable, message + "; not starting a second one.", EWOULDBLOCK};
    }
    // Who holds it, for the message a second instance prints.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd.get(), 0) == 0) (void)!::pwrite(fd.get(), pid.data(), pid.size(), 0);
    return InstanceLock(std::move(fd));
}

}  // namespace tessary::app
