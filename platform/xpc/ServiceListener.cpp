#include "platform/xpc/ServiceListener.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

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
    {
        std::lock_guard<std::mutex> workersGuard(workersMutex_);
        stopping_ = false;
    }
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
        stopping_ = true;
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
        if (stopping_ || workers_.size() >= options_.maxConnections) continue;  // fd closes here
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

void ServiceListener::serve(Worker* worker, UniqueFd fd) {
    // Credentials are read before anything else happens on the connection, while the peer
    // that connected is most likely still the one holding the other end.
    Connection connection(PeerCredentials::ofSocket(fd.get()));
    FramedSocket socket(std::move(fd), options_.maxFrameSize);

    if (delegate_.shouldAcceptNewConnection(connection) && connection.exportedObject()) {
        const std::shared_ptr<MessageHandler>& exported = connection.exportedObject();
        for (;;) {
            FrameResult frame = socket.readFrame();
            // A peer that closes, cuts a frame short or announces an oversized one cannot be
            // answered in step any more: the connection ends, the others go on.
            if (frame.status != FrameStatus::Ok) break;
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
