#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/base/UniqueFd.hpp"
#include "platform/xpc/FramedSocket.hpp"
#include "platform/xpc/ListenerDelegate.hpp"
#include "platform/xpc/UnixSocketListener.hpp"

namespace tessary::xpc {

/// Serves a listening socket: every accepted connection gets its own thread, which asks the
/// delegate, then reads requests and writes their replies strictly in order until the peer
/// leaves. A broken or slow connection holds up only its own thread.
class ServiceListener {
public:
    struct Options {
        /// Connections served at once; more are closed at accept, so a flood of idle
        /// connections cannot use up threads.
        std::size_t maxConnections = 128;
        std::uint32_t maxFrameSize = kMaxFrameSize;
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
    void joinFinishedWorkers();

    UnixSocketListener socket_;
    ListenerDelegate& delegate_;
    Options options_;
    UniqueFd wakeFd_;  // eventfd that tells the accept thread to stop
    std::thread acceptThread_;

    std::mutex workersMutex_;  // guards workers_, stopping_ and every Worker's fd and finished
    std::list<Worker> workers_;
    bool stopping_ = false;

    std::mutex runMutex_;  // guards running_ and serialises resume/stop
    std::condition_variable stopped_;
    bool running_ = false;
};

}  // namespace tessary::xpc
