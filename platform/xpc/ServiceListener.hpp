#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/base/Time.hpp"
#include "platform/base/UniqueFd.hpp"
#include "platform/net/Socket.hpp"
#include "platform/xpc/FramedSocket.hpp"
#include "platform/xpc/ListenerDelegate.hpp"
#include "platform/xpc/UnixSocketListener.hpp"

namespace tessary::xpc {

/// Serves a listening socket: every accepted connection gets its own thread, which asks the
/// delegate, then reads requests and writes their replies strictly in order until the peer
/// leaves. Every request is received with its sender's credentials and checked again
/// (ListenerDelegate::shouldAcceptRequestFrom) before it is handled. A broken or slow
/// connection holds up only its own thread, and for a bounded time.
class ServiceListener {
public:
    struct Options {
        /// Connections served at once. A connection beyond it is closed right after accept,
        /// unread; a slot frees when a served connection ends (its peer leaves, breaks the
        /// framing, stalls past a bound below, or is refused).
        std::size_t maxConnections = 128;
        std::uint32_t maxFrameSize = kMaxFrameSize;
        /// A frame begun and not finished within this long closes the connection.
        std::chrono::milliseconds frameTimeout = std::chrono::seconds(10);
        /// A connection with no request begun for this long is closed.
        std::chrono::milliseconds idleTimeout = std::chrono::minutes(10);
        /// A reply the peer does not take within this long closes the connection.
        std::chrono::milliseconds sendTimeout = std::chrono::seconds(10);
        /// Time source and waiter for the bounds above; the real ones when null.
        const Clock* clock = nullptr;
        net::ReadWaiter* waiter = nullptr;
    };

    /// `delegate` must outlive the listener: connection threads call it until stop() returns.
    ServiceListener(UnixSocketListener socket, ListenerDelegate& delegate);
    ServiceListener(UnixSocketListener socket, ListenerDelegate& delegate, Options options);
    ~ServiceListener();  // stop()
    ServiceListener(const ServiceListener&) = delete;
    ServiceListener& operator=(const ServiceListener&) = delete;

    /// Starts the accept thread. False when it is already running or could not start.
    bool resume();
    /// Blocks until stop() was called from another thread.
    void wait();
    /// Stops listening, closes every connection and joins all threads. Idempotent; a stopped
    /// listener cannot be resumed.
    void stop();

    const UnixSocketListener& socket() const noexcept { return socket_; }

private:
    struct Worker {
        std::thread thread;
        int fd = -1;            // for shutdown() from stop(); -1 once the thread is closing it
        bool finished = false;  // the thread no longer touches the listener
    };

    void acceptLoop();
    void serve(Worker* worker, UniqueFd fd);
    bool sendersAccepted(Connection& connection, const FrameResult& frame);
    void joinFinishedWorkers();

    UnixSocketListener socket_;
    ListenerDelegate& delegate_;
    Options options_;
    UniqueFd wakeFd_;  // eventfd that tells the accept thread to stop
    std::thread acceptThread_;

    std::mutex workersMutex_;  // guards workers_ and every Worker's fd and finished
    std::list<Worker> workers_;

    std::mutex runMutex_;  // guards running_ and serialises resume/stop
    std::condition_variable stopped_;
    bool running_ = false;
};

}  // namespace tessary::xpc
