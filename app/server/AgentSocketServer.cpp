#include "app/server/AgentSocketServer.hpp"

#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>

#include "platform/base/Version.hpp"
#include "platform/log/Logger.hpp"
#include "platform/net/Credentials.hpp"
#include "platform/net/LineReader.hpp"
#include "platform/net/UnixAddress.hpp"

namespace tessary::app {

namespace {

constexpr char kLogListening[] = "Agent socket listening at %s";
constexpr char kLogClosed[] = "Agent socket closed";
constexpr char kLogRefusedPeer[] = "Agent socket: refused a peer of uid %d";
constexpr char kNotASocket[] = " exists and is not a socket; not replacing it";
constexpr unsigned kFolderMode = 0700;
constexpr unsigned kSocketMode = 0600;
constexpr int kBacklog = 64;
// The accept loop wakes this often to join finished connection threads even when nobody connects.
constexpr int kReapIntervalMs = 1000;
// After a request this large the allocator gives its free pages back to the system: 32 such
// requests at once would otherwise leave their peak resident in the threads' arenas.
constexpr std::size_t kTrimAfterBytes = 256 * 1024;
constexpr std::size_t kDrainChunk = 16384;

const log::Logger& serverLog() {
    static const log::Logger logger(kAppBundleIdentifier, "AgentSocket");
    return logger;
}

// The folder is the user's own and private; a missing one is made so, an open one is narrowed.
Status checkFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST)
        return Error::fromErrno("cannot create the socket folder " + folder.string());
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        return Error::fromErrno("cannot use the socket folder " + folder.string());
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return Error{ErrorKind::PermissionDenied,
                     "the socket folder " + folder.string() + " is not a folder of this user", 0};
    if ((info.st_mode & 0077) != 0 && ::chmod(folder.c_str(), kFolderMode) != 0)
        return Error::fromErrno("cannot make the socket folder private");
    return {};
}

bool peerIsAllowed(int fd, uid_t allowed, uid_t& peerUid) {
    auto peer = net::peerCredentials(fd);
    peerUid = peer ? peer->uid : 0;
    return peer && peer->uid == allowed;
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
    auto address = net::UnixAddress::make(path, kMaxPathBytes);
    if (!address) return std::move(address).error();
    if (auto folder = checkFolder(options_.socketPath.parent_path()); !folder) return folder;

    // The file is made 0600 before anyone can reach it; a socket left by a crashed run is
    // replaced, one somebody listens on or any other file is not.
    net::ListenOptions listenOptions;
    listenOptions.mode = kSocketMode;
    listenOptions.backlog = kBacklog;
    auto listener = net::ListeningSocket::bind(*address, listenOptions);
    if (!listener) {
        struct stat existing {};
        if (::lstat(path.c_str(), &existing) == 0 && !S_ISSOCK(existing.st_mode))
            return Error{ErrorKind::InvalidArgument, path + kNotASocket, 0};
        return std::move(listener).error();
    }
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return Error::fromErrno("cannot create the agent socket's wake-up event");
    listener_.emplace(std::move(listener.value()));
    wakeFd_ = std::move(wake);
    stopping_ = false;
    listening_ = true;
    acceptThread_ = std::thread([this] { acceptLoop(); });
    serverLog().info(kLogListening, path.c_str());
    return {};
}

void AgentSocketServer::stop() {
    if (!listening_.exchange(false)) return;
    stopping_ = true;
    std::uint64_t one = 1;
    (void)!::write(wakeFd_.get(), &one, sizeof one);
    if (acceptThread_.joinable()) acceptThread_.join();
    listener_.reset();  // removes the file while it is still ours
    std::list<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> guard(connectionsMutex_);
        for (auto& c : connections_)
            if (c->fd) ::shutdown(c->fd.get(), SHUT_RDWR);  // wakes a blocked wait, receive or send
        connections.swap(connections_);
    }
    for (auto& c : connections)
        if (c->thread.joinable()) c->thread.join();
    wakeFd_.reset();
    serverLog().info(kLogClosed);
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

const Clock& AgentSocketServer::clock() const {
    return options_.clock != nullptr ? *options_.clock : SteadyClock::instance();
}

bool AgentSocketServer::reply(int fd, const std::string& line) const {
    // A client that stops taking the reply for the write time-out loses it.
    if (!net::setTimeouts(fd, options_.writeTimeout, std::chrono::microseconds(0))) return false;
    const std::string bytes = line + "\n";
    return net::sendAll(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
        .ok();
}

// The reply is out: the client sees the end of the stream after it, and what it still sends is
// read and dropped (bounded), so closing never resets a connection whose reply is unread.
void AgentSocketServer::drain(int fd) const {
    ::shutdown(fd, SHUT_WR);
    const Clock& now = clock();
    net::ReadWaiter& waiter = options_.waiter != nullptr ? *options_.waiter : net::PollWaiter::instance();
    const auto deadline = now.now() + options_.drainTimeout;
    std::uint8_t chunk[kDrainChunk];
    std::size_t drained = 0;
    while (drained < options_.drainBytes && !stopping_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now.now());
        if (left.count() <= 0) return;
        auto ready = waiter.waitReadable(fd, left);
        if (!ready || !*ready) return;
        auto got = net::receiveSome(fd, std::span<std::uint8_t>(chunk, sizeof chunk));
        if (!got || *got == 0) return;
        drained += *got;
    }
}

int AgentSocketServer::pollTimeoutMs() const {
    int timeout = kReapIntervalMs;
    const auto now = clock().now();
    for (const auto& c : closing_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
        timeout = std::min<int>(timeout, static_cast<int>(std::max<long long>(left, 0)));
    }
    return timeout;
}

// Reads what the busy connections sent without ever blocking, and closes each at its end of
// stream, its byte bound or its deadline.
void AgentSocketServer::serviceClosing(const std::vector<pollfd>& ready) {
    const auto now = clock().now();
    std::vector<Closing> kept;
    for (std::size_t i = 0; i < closing_.size(); ++i) {
        Closing& c = closing_[i];
        bool done = now >= c.deadline;
        if (!done && (ready[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            std::uint8_t chunk[kDrainChunk];
            const ssize_t got = ::recv(c.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
            if (got > 0)
                c.drained += static_cast<std::size_t>(got);
            else if (got == 0 || (errno != EAGAIN && errno != EINTR))
                done = true;
            done = done || c.drained >= options_.drainBytes;
        }
        if (!done) kept.push_back(std::move(c));
    }
    closing_ = std::move(kept);
}

void AgentSocketServer::acceptLoop() {
    while (!stopping_) {
        std::vector<pollfd> fds;
        fds.reserve(closing_.size() + 2);
        for (const auto& c : closing_) fds.push_back({c.fd.get(), POLLIN, 0});
        fds.push_back({listener_->fd(), POLLIN, 0});
        fds.push_back({wakeFd_.get(), POLLIN, 0});
        int ready = ::poll(fds.data(), fds.size(), pollTimeoutMs());
        reapFinished();
        if (ready < 0 && errno != EINTR) break;
        serviceClosing(fds);
        const pollfd& listening = fds[fds.size() - 2];
        const pollfd& wake = fds.back();
        if (ready <= 0 || (wake.revents & POLLIN) != 0 || stopping_ || (listening.revents & POLLIN) == 0)
            continue;
        auto accepted = listener_->accept();
        if (!accepted) continue;
        UniqueFd client = std::move(accepted.value());

        uid_t peerUid = 0;
        if (!peerIsAllowed(client.get(), options_.allowedUid, peerUid)) {
            serverLog().error(kLogRefusedPeer, static_cast<int>(peerUid));
            continue;  // served nothing
        }
        std::unique_lock<std::mutex> lock(connectionsMutex_);
        if (static_cast<int>(connections_.size()) >= options_.maxConnections) {
            lock.unlock();
            // A short line: the empty socket takes it at once. Then the request the client is
            // still sending is drained here, between accepts, so the client reads the reply.
            if (reply(client.get(), errorReplyLine(kBusy)) &&
                closing_.size() < static_cast<std::size_t>(options_.maxConnections)) {
                ::shutdown(client.get(), SHUT_WR);
                closing_.push_back({std::move(client), clock().now() + options_.drainTimeout, 0});
            }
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
    closing_.clear();
}

void AgentSocketServer::serve(Connection& connection) {
    const int fd = connection.fd.get();
    net::ReadWaiter& waiter = options_.waiter != nullptr ? *options_.waiter : net::PollWaiter::instance();
    std::optional<std::string> answer;
    bool large = false;
    {
        net::LineReader reader(options_.maxRequestBytes);
        // One deadline for the whole line, so a client trickling bytes cannot hold the thread.
        net::LineReader::Line line = reader.next(fd, {clock().now() + options_.readTimeout, clock(), waiter});
        if (stopping_) return;
        large = line.text.size() >= kTrimAfterBytes;

        using End = net::LineReader::End;
        switch (line.end) {
            case End::Closed:
                // The client finished writing without a line feed: what came is the request.
                if (line.text.empty()) return;  // it left without asking anything
                [[fallthrough]];
            case End::LineFeed:
                if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
                answer = handler_(line.text);
                break;
            case End::TooLong:
                answer = errorReplyLine(kTooLarge);
                break;
            case End::Failed:
                // A broken connection has nobody to answer.
                if (line.error.kind == ErrorKind::Timeout) answer = errorReplyLine(kTimedOut);
                break;
        }
    }
    if (answer && reply(fd, *answer)) {
        answer.reset();
        drain(fd);
    }
    answer.reset();
    if (large) ::malloc_trim(0);
}

}  // namespace tessary::app
