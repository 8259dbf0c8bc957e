#include "app/server/AgentSocketServer.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/log/Logger.hpp"

namespace tessary::app {

namespace {

const log::Logger& serverLog() {
    static const log::Logger logger("com.orvane.Tessary", "AgentSocket");
    return logger;
}

using Steady = std::chrono::steady_clock;

int millisecondsLeft(Steady::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Writes everything before the deadline; false when the peer is gone or too slow.
bool writeAll(int fd, std::string_view bytes, Steady::time_point deadline) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            int left = millisecondsLeft(deadline);
            if (left == 0 || ::poll(&p, 1, left) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

Status checkFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (std::filesystem::create_directories(folder, ec)) ::chmod(folder.c_str(), 0700);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        return Error::fromErrno("cannot use the socket folder " + folder.string());
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return Error{ErrorKind::PermissionDenied,
                     "the socket folder " + folder.string() + " is not a folder of this user", 0};
    if ((info.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return Error::fromErrno("cannot make the socket folder private");
    return {};
}

}  // namespace

std::string errorReplyLine(std::string_view message) {
    nlohmann::json reply = {{"ok", false}, {"error", message}};
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

AgentSocketServer::AgentSocketServer(Options options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {
    if (options_.allowedUid == static_cast<uid_t>(-1)) options_.allowedUid = ::geteuid();
}

AgentSocketServer::~AgentSocketServer() { stop(); }

Status AgentSocketServer::start() {
    if (listening_) return {};
    const std::string path = options_.socketPath.string();
    sockaddr_un address{};
    if (path.empty() || path.size() > kMaxPathBytes || path.size() >= sizeof address.sun_path)
        return Error{ErrorKind::InvalidArgument, "the socket path is longer than 103 bytes: " + path, 0};
    if (auto folder = checkFolder(options_.socketPath.parent_path()); !folder) return folder;

    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        // Only one service runs per user (the instance lock), so a socket file here is stale.
        if (!S_ISSOCK(existing.st_mode))
            return Error{ErrorKind::Failure, path + " exists and is not a socket; not replacing it", 0};
        ::unlink(path.c_str());
    }

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Error::fromErrno("cannot create the agent socket");
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const mode_t previous = ::umask(0077);  // the file is born 0600, never briefly open to others
    int bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    int bindErrno = errno;
    ::umask(previous);
    if (bound != 0) return Error::fromErrno("cannot bind the agent socket " + path, bindErrno);
    ::chmod(path.c_str(), 0600);
    if (::listen(fd.get(), 64) != 0) {
        Error error = Error::fromErrno("cannot listen on the agent socket");
        ::unlink(path.c_str());
        return error;
    }
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        ::unlink(path.c_str());
        return Error::fromErrno("cannot create the agent socket's wake-up event");
    }
    listenFd_ = std::move(fd);
    wakeFd_ = std::move(wake);
    stopping_ = false;
    listening_ = true;
    acceptThread_ = std::thread([this] { acceptLoop(); });
    serverLog().info("Agent socket listening at %s", path.c_str());
    return {};
}

void AgentSocketServer::stop() {
    if (!listening_.exchange(false)) return;
    stopping_ = true;
    std::uint64_t one = 1;
    (void)!::write(wakeFd_.get(), &one, sizeof one);
    if (acceptThread_.joinable()) acceptThread_.join();
    ::unlink(options_.socketPath.c_str());
    listenFd_.reset();
    std::list<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> guard(connectionsMutex_);
        for (auto& c : connections_)
            if (c->fd) ::shutdown(c->fd.get(), SHUT_RDWR);  // wakes a blocked poll
        connections.swap(connections_);
    }
    for (auto& c : connections)
        if (c->thread.joinable()) c->thread.join();
    wakeFd_.reset();
    serverLog().info("Agent socket closed");
}

void AgentSocketServer::reapFinished() {
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard<std::mutex> guard(connectionsMutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if ((*it)->done) {
                auto next = std::next(it);
                finished.splice(finished.end(), connections_, it);
                it = next;
            } else {
                ++it;
            }
        }
    }
    for (auto& c : finished) c->thread.join();
}

void AgentSocketServer::acceptLoop() {
    while (!stopping_) {
        pollfd fds[2] = {{listenFd_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
        // Wake now and then to join finished connection threads even when nobody connects.
        int ready = ::poll(fds, 2, 1000);
        reapFinished();
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0 || (fds[1].revents & POLLIN) != 0 || stopping_) continue;
        UniqueFd client(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) continue;

        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            length != sizeof peer || peer.uid != options_.allowedUid) {
            serverLog().error("Agent socket: refused a peer of uid %d", static_cast<int>(peer.uid));
            continue;  // served nothing
        }
        std::unique_lock<std::mutex> lock(connectionsMutex_);
        if (static_cast<int>(connections_.size()) >= options_.maxConnections) {
            lock.unlock();
            writeAll(client.get(), errorReplyLine(kBusy) + "\n", Steady::now() + options_.writeTimeout);
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = std::move(client);
        Connection& ref = *connection;
        connections_.push_back(std::move(connection));
        ref.thread = std::thread([this, &ref] {
            serve(ref);
            {
                std::lock_guard<std::mutex> guard(connectionsMutex_);
                ref.fd.reset();  // under the lock, so stop() never shuts down a reused number
            }
            ref.done = true;
        });
    }
}

void AgentSocketServer::serve(Connection& connection) {
    const int fd = connection.fd.get();
    const auto readDeadline = Steady::now() + options_.readTimeout;
    std::string received;
    std::size_t scanned = 0;
    std::optional<std::string> errorReply;
    bool haveLine = false;
    char chunk[16384];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int left = millisecondsLeft(readDeadline);
        int ready = left == 0 ? 0 : ::poll(&p, 1, left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            errorReply = kTimedOut;
            break;
        }
        ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            // The client finished writing without a line feed: what came is the request.
            haveLine = !received.empty() && !stopping_;
            break;
        }
        received.append(chunk, static_cast<std::size_t>(n));
        auto newline = received.find('\n', scanned);
        if (newline != std::string::npos) {
            received.resize(newline);
            haveLine = true;
            break;
        }
        scanned = received.size();
        if (received.size() > options_.maxRequestBytes) {
            errorReply = kTooLarge;
            break;
        }
    }
    if (stopping_) return;
    std::string reply;
    if (haveLine && received.size() <= options_.maxRequestBytes) {
        if (!received.empty() && received.back() == '\r') received.pop_back();
        reply = handler_(received);
    } else if (haveLine) {
        reply = errorReplyLine(kTooLarge);
    } else if (errorReply) {
        reply = errorReplyLine(*errorReply);
    } else {
        return;  // the client left without asking anything
    }
    reply += '\n';
    writeAll(fd, reply, Steady::now() + options_.writeTimeout);
}

}  // namespace tessary::app
