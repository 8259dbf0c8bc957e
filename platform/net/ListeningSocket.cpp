/*
 * Binds a Unix stream socket under a temporary name in a private folder, renames it onto the path
 * asked for, and removes that file again when the listener closes. ListeningSocket::bind depends
 * on its order of steps: folders, probe of an existing socket, staging, mode, listen, stat,
 * rename. The device and inode read just before the rename are what close compares with the file
 * found at the path. An adopted or moved-from listener has an empty path_, which keeps it from
 * removing a file.
 */
#include "platform/net/ListeningSocket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/net/Socket.hpp"

namespace tessary::net {

namespace {

// mkdtemp overwrites the six X's in place, so the pattern has to end in them and be copied into a
// writable string.
constexpr const char* kStagingPattern = "/.sock-XXXXXX";
constexpr const char* kStagedName = "s";

// A bare name such as "a.sock" has no parent part, so "." stands in for it; "/run/x/a.sock" gives
// "/run/x".
std::string parentOf(const std::string& path) {
    std::string parent = std::filesystem::path(path).parent_path().string();
    return parent.empty() ? std::string(".") : parent;
}

// Recurses up to a folder that exists, or to the empty parent of a relative path, and makes the
// missing levels on the way back down. EEXIST passes because another process may create the same
// level between the check and mkdir.
Status makeFolders(const std::filesystem::path& folder, unsigned mode) {
    if (folder.empty()) return {};
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return {};
    if (auto parent = makeFolders(folder.parent_path(), mode); !parent) return parent;
    if (::mkdir(folder.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
        return Error::fromErrno("cannot create folder " + folder.string());
    }
    return {};
}

// True when a connect to `address` is taken, or waits for room in the backlog longer than
// `timeout`: a listener that busy is alive all the same.
bool somebodyListens(const UnixAddress& address, std::chrono::milliseconds timeout) {
    auto probe = connectTo(address, Timeouts{timeout, {}, {}});
    if (probe) return true;
    // Any other error, such as ECONNREFUSED from a file nobody listens on, gives false, and bind
    // then goes on to replace the file.
    return probe.error().sysErrno == EAGAIN || probe.error().sysErrno == ETIMEDOUT;
}

/// The private folder the socket is made in; removed with what is left in it when done.
class StagingFolder {
public:
    static Result<StagingFolder> create(const std::string& parent) {
        StagingFolder staging;
        std::string pattern = parent + kStagingPattern;
        // mkdtemp makes the folder 0700: only we (and root) can reach the socket inside.
        if (::mkdtemp(pattern.data()) == nullptr)
            return Error::fromErrno("cannot create a folder in " + parent);
        // Set before the open, so that the destructor still removes the folder when the open
        // fails.
        staging.path_ = pattern;
        staging.fd_ = UniqueFd(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (!staging.fd_) return Error::fromErrno("cannot open " + pattern);
        return staging;
    }
    // Emptying the source's path_ leaves one owner; otherwise the moved-from object would delete
    // the folder while it is still in use.
    StagingFolder(StagingFolder&& other) noexcept
        : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}
    StagingFolder& operator=(StagingFolder&&) = delete;
    ~StagingFolder() {
        if (path_.empty()) return;
        // After a successful rename the name is gone and this unlink fails without effect; after
        // an earlier failure it empties the folder, which rmdir requires.
        if (fd_) ::unlinkat(fd_.get(), kStagedName, 0);
        ::rmdir(path_.c_str());
    }

    /// The address of the socket inside; through /proc when the plain path would not fit.
    Result<UnixAddress> socketAddress() const {
        // The staging part adds 15 bytes to the parent, so a final path that fits may not fit
        // here: a 100-byte parent gives 115 against Linux's limit of 107. The /proc form does not
        // grow with the parent, but resolves only while fd_ is open.
        auto plain = UnixAddress::make(path_ + "/" + kStagedName);
        if (plain) return plain;
        return UnixAddress::make("/proc/self/fd/" + std::to_string(fd_.get()) + "/" + kStagedName);
    }
    int fd() const { return fd_.get(); }

private:
    StagingFolder() = default;
    std::string path_;
    UniqueFd fd_;
};

}  // namespace

void removeSocketFileIfSame(const std::string& path, dev_t device, ino_t inode) noexcept {
    if (path.empty()) return;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return;
    if (!S_ISSOCK(info.st_mode) || info.st_dev != device || info.st_ino != inode) return;
    ::unlink(path.c_str());
}

Result<ListeningSocket> ListeningSocket::bind(const UnixAddress& address, const ListenOptions& options) {
    const std::string& path = address.path();
    const std::string parent = parentOf(path);
    if (options.folderMode != 0) {
        if (auto made = makeFolders(parent, options.folderMode); !made) return std::move(made).error();
    }

    struct stat existing {};
    // lstat does not follow links, so a symbolic link at the path counts as "not a socket" and is
    // refused, even when it points at one.
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            return Error{ErrorKind::InvalidArgument, "refusing to replace " + path + ": not a socket", 0};
        }
        if (somebodyListens(address, options.probeTimeout)) {
            return Error{ErrorKind::Unavailable, "another process already listens on " + path, 0};
        }
    }

    // Staged in the same parent because a rename cannot cross file systems. Each early return from
    // here on cleans up through the destructors of staging and fd.
    auto staging = StagingFolder::create(parent);
    if (!staging) return std::move(staging).error();
    auto stagedAddress = staging->socketAddress();
    if (!stagedAddress) return std::move(stagedAddress).error();

    const int type = SOCK_STREAM | SOCK_CLOEXEC | (options.nonBlocking ? SOCK_NONBLOCK : 0);
    UniqueFd fd(::socket(AF_UNIX, type, 0));
    if (!fd) return Error::fromErrno("cannot create a socket");
    if (::bind(fd.get(), stagedAddress->get(), stagedAddress->length()) != 0) {
        return Error::fromErrno("cannot bind a socket beside " + path);
    }
    // bind created the file with a mode cut by the umask; setting it here, before the rename,
    // means the final path never shows that interim mode.
    if (::fchmodat(staging->fd(), kStagedName, static_cast<mode_t>(options.mode), 0) != 0) {
        return Error::fromErrno("cannot set the mode of the socket for " + path);
    }
    if (::listen(fd.get(), options.backlog) != 0) return Error::fromErrno("cannot listen on " + path);
    struct stat made {};
    // A rename keeps the inode, so the numbers read here also identify the file at its final path.
    // Reading them afterwards could pick up a file that another server had put there.
    if (::fstatat(staging->fd(), kStagedName, &made, AT_SYMLINK_NOFOLLOW) != 0) {
        return Error::fromErrno("cannot read the socket made for " + path);
    }
    // Replaces a stale socket file in one step, so the path is not missing in between.
    if (::renameat(staging->fd(), kStagedName, AT_FDCWD, path.c_str()) != 0) {
        return Error::fromErrno("cannot move the socket to " + path);
    }

    ListeningSocket listening;
    listening.fd_ = std::move(fd);
    listening.path_ = path;
    listening.device_ = made.st_dev;
    listening.inode_ = made.st_ino;
    listening.nonBlocking_ = options.nonBlocking;
    return listening;
}

// path_ stays empty, so close leaves the file alone, and nonBlocking_ stays false, so accepted
// connections are blocking whatever mode the given descriptor has.
ListeningSocket ListeningSocket::adopt(UniqueFd fd) {
    ListeningSocket listening;
    listening.fd_ = std::move(fd);
    return listening;
}

Result<UniqueFd> ListeningSocket::accept() const {
    const int flags = SOCK_CLOEXEC | (nonBlocking_ ? SOCK_NONBLOCK : 0);
    for (;;) {
        int fd = ::accept4(fd_.get(), nullptr, nullptr, flags);
        if (fd >= 0) return UniqueFd(fd);
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return Error::fromErrno("cannot accept a connection");
    }
}

void ListeningSocket::close() noexcept {
    // The file goes before the descriptor, so this process does not leave its name in place with
    // nobody listening behind it. Clearing path_ makes a second call do nothing.
    if (!path_.empty()) removeSocketFileIfSame(path_, device_, inode_);
    path_.clear();
    fd_.reset();
}

ListeningSocket::ListeningSocket(ListeningSocket&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::exchange(other.path_, {})),
      device_(other.device_),
      inode_(other.inode_),
      nonBlocking_(other.nonBlocking_) {}

ListeningSocket& ListeningSocket::operator=(ListeningSocket&& other) noexcept {
    if (this != &other) {
        // Releases the listener held so far, file included, before its fields are overwritten; the
        // self-assignment test keeps this from destroying the very socket being moved.
        close();
        fd_ = std::move(other.fd_);
        path_ = std::exchange(other.path_, {});
        device_ = other.device_;
        inode_ = other.inode_;
        nonBlocking_ = other.nonBlocking_;
    }
    return *this;
}

ListeningSocket::~ListeningSocket() { close(); }

}  // namespace tessary::net
