#include "platform/xpc/ServiceListener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace tessary::xpc {

namespace {
constexpr int kAcceptRetryPauseMs = 100;
}  // namespace

ServiceListener::ServiceListener(UnixSocketListener socket, ListenerDelegate& delegate)
    : ServiceListener(std::move(socket), delegate, Options{}) {}

ServiceListener::ServiceListener(UnixSocketListener socket, ListenerDelegate& delegate, Options options)
    : socket_(std::move(socket)), delegate_(delegate), options_(options) {}

ServiceListener::~ServiceListener() { stop(); }

bool ServiceListener::resume() {
    std::lock_guard<std::mutex> guard(runMutex_);
    if (running_ || socket_.fd() < 0) return false;
    wakeFd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
    if (!wakeFd_) return false;
    // On the listening socket too, so a request sent before its connection is accepted
    // still names its sender (see net::enableSenderCredentials).
    if (!net::enableSenderCredentials(socket_.fd()).ok()) return false;
    try {
        acceptThread_ = std::thread([this] { acceptLoop(); });
    } catch (const std::system_error&) {
        return false;
    }
    running_ = true;
    return true;
}

void ServiceListener::wait() {
    std::unique_lock<std::mutex> lock(runMutex_);
    stopped_.wait(lock, [this] { return !running_; });
}

void ServiceListener::stop() {
    std::lock_guard<std::mutex> guard(runMutex_);
    if (!running_) return;
    std::uint64_t one = 1;
    // Cannot fail short of a bad descriptor: the counter is far from its limit.
    [[maybe_unused]] ssize_t written = ::write(wakeFd_.get(), &one, sizeof one);
    acceptThread_.join();
    // Connections still in the backlog would otherwise wait for an accept that never comes.
    socket_.close();

    std::list<Worker> all;
    {
        std::lock_guard<std::mutex> guard(workersMutex_);
        for (Worker& worker : workers_) {
            if (worker.fd >= 0) ::shutdown(worker.fd, SHUT_RDWR);
        }
        all.splice(all.end(), workers_);
    }
    for (Worker& worker : all) worker.thread.join();
    wakeFd_.reset();
    running_ = false;
    stopped_.notify_all();
}

void ServiceListener::joinFinishedWorkers() {
    std::list<Worker> finished;
    {
        std::lock_guard<std::mutex> guard(workersMutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            auto next = std::next(it);
            if (it->finished) finished.splice(finished.end(), workers_, it);
            it = next;
        }
    }
    for (Worker& worker : finished) worker.thread.join();
}

void ServiceListener::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;

        UniqueFd fd = socket_.accept();
        joinFinishedWorkers();
        if (!fd) {
            // Out of descriptors or memory: the connection stays queued and poll would report
            // it again at once. Give the system a moment, still waking at once for stop().
            pollfd wake{wakeFd_.get(), POLLIN, 0};
            if (::poll(&wake, 1, kAcceptRetryPauseMs) > 0) return;
            continue;
        }

        std::lock_guard<std::mutex> guard(workersMutex_);
        // stop() joins this thread before it takes the workers, so no new one can slip past it.
        if (workers_.size() >= options_.maxConnections) continue;  // fd closes here
        Worker& worker = workers_.emplace_back();
        worker.fd = fd.get();
        try {
            worker.thread = std::thread(
                [this, &worker, owned = std::move(fd)]() mutable { serve(&worker, std::move(owned)); });
        } catch (const std::system_error&) {
            // The lambda (and the descriptor it took) is gone with the failed start.
            workers_.pop_back();
        }
    }
}

bool ServiceListener::sendersAccepted(Connection& connection, const FrameResult& frame) {
    std::vector<pid_t> checked;
    // Bytes the kernel names no sender for were sent before the connection was accepted, on
    // a kernel that records senders only from then on: they are held to the process that
    // connected, as it is now.
    if (frame.unknownSender || frame.senders.empty()) {
        const auto& peer = connection.peer();
        if (!peer || !peer->pidfd) return false;
        PeerCredentials connector;
        connector.pid = peer->pid;
        connector.uid = peer->uid;
        connector.gid = peer->gid;
        connector.pidfd = UniqueFd(::fcntl(peer->pidfd.get(), F_DUPFD_CLOEXEC, 0));
        if (!delegate_.shouldAcceptRequestFrom(connection, std::move(connector))) return false;
        checked.push_back(peer->pid);
    }
    for (const auto& sender : frame.senders) {
        // A frame in many receives names its sender many times; all checks run now, so one
        // pid is one process for all of them (had it been reused, the first pidfd would be
        // dead and the first check would have failed).
        if (std::find(checked.begin(), checked.end(), sender->pid) != checked.end()) continue;
        if (!delegate_.shouldAcceptRequestFrom(connection, PeerCredentials::ofSender(*sender))) return false;
        checked.push_back(sender->pid);
    }
    return true;
}

void ServiceListener::serve(Worker* worker, UniqueFd fd) {
    // Credentials are read before anything else happens on the connection, while the peer
    // that connected is most likely still the one holding the other end. From here on every
    // receive also names its sender.
    Connection connection(PeerCredentials::ofSocket(fd.get()));
    const bool senderKnown = net::enableSenderCredentials(fd.get()).ok();
    const bool bounded = net::setTimeouts(fd.get(), options_.sendTimeout, std::chrono::microseconds(0)).ok();
    FramedSocket socket(std::move(fd), net::FrameReader::Options{options_.maxFrameSize, true, options_.clock,
                                                                 options_.waiter});
    const net::FrameDeadlines deadlines{options_.idleTimeout, options_.frameTimeout};

    if (senderKnown && bounded && delegate_.shouldAcceptNewConnection(connection) &&
        connection.exportedObject()) {
        const std::shared_ptr<MessageHandler>& exported = connection.exportedObject();
        for (;;) {
            FrameResult frame = socket.readFrame(deadlines);
            // A peer that closes, cuts a frame short, announces an oversized one or stalls
            // past a bound cannot be answered in step any more: the connection ends, the
            // others go on.
            if (frame.status != FrameStatus::Ok) break;
            // A request from a process that is not (or no longer) the authorised client is
            // not answered, and the connection it came on is not served any further.
            if (!sendersAccepted(connection, frame)) break;
            std::vector<std::uint8_t> reply = exported->handleMessage(frame.body);
            if (!socket.writeFrame(reply)) break;
        }
    }
    connection.invalidate();

    std::lock_guard<std::mutex> guard(workersMutex_);
    worker->fd = -1;
    worker->finished = true;
    // `socket` closes the descriptor when this returns; stop() no longer reaches for it.
}

}  // namespace tessary::xpc
