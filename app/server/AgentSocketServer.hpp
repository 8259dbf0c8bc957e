#pragma once

#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/Result.hpp"
#include "platform/base/Time.hpp"
#include "platform/base/UniqueFd.hpp"
#include "platform/net/ListeningSocket.hpp"
#include "platform/net/Socket.hpp"

namespace tessary::app {

/// The agent socket: a Unix-domain stream socket in a folder only the user can enter (0700),
/// itself 0600, serving peers of the same uid only (SO_PEERCRED). One request line per
/// connection, answered with one reply line; each connection on a thread of its own.
class AgentSocketServer {
public:
    struct Options {
        std::filesystem::path socketPath;
        /// The whole request line must arrive within this time after the connection is accepted.
        std::chrono::milliseconds readTimeout{10000};
        /// A reply the client stops taking for this long is dropped.
        std::chrono::milliseconds writeTimeout{10000};
        std::size_t maxRequestBytes = 1 << 20;
        /// Connections served at once; more get a busy reply at once.
        int maxConnections = 32;
        /// The uid a peer must have; the service's own by default.
        uid_t allowedUid = static_cast<uid_t>(-1);
        /// After a reply the write side is shut and what the client still sends is read and
        /// dropped, up to this many bytes within this time, before the connection is closed:
        /// closing with unread input would reset the connection and the client would lose the
        /// reply (an oversized request, or one that came while the server was busy).
        std::size_t drainBytes = 8 << 20;
        std::chrono::milliseconds drainTimeout{2000};
        /// Time source and waiter for the request and drain deadlines; the real ones when null.
        const Clock* clock = nullptr;
        net::ReadWaiter* waiter = nullptr;
    };

    /// Turns one request line (without its line feed) into one reply line (without its line
    /// feed). Called on connection threads, possibly at the same time.
    using Handler = std::function<std::string(std::string_view line)>;

    AgentSocketServer(Options options, Handler handler);
    ~AgentSocketServer();
    AgentSocketServer(const AgentSocketServer&) = delete;
    AgentSocketServer& operator=(const AgentSocketServer&) = delete;

    /// Creates the folder (0700), replaces a stale socket file, binds (0600), listens and starts
    /// accepting. Refuses a path longer than the bridge will try (103 bytes), a folder owned by
    /// someone else, a socket another process listens on, and anything at the path that is not
    /// a socket. A folder open to others is made private.
    Status start();
    /// Stops accepting, wakes and joins every connection, removes the socket file while it is
    /// still ours. Idempotent.
    void stop();
    bool listening() const { return listening_.load(); }

    /// Reply lines the server writes itself.
    static constexpr const char kTooLarge[] = "The request is larger than 1 MiB.";
    static constexpr const char kTimedOut[] = "The request line did not arrive in time.";
    static constexpr const char kBusy[] = "Tessary is busy with other requests. Try again.";
    /// The longest socket path the bridge tries, in bytes.
    static constexpr std::size_t kMaxPathBytes = 103;

private:
    struct Connection {
        UniqueFd fd;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    // A connection answered from the accept loop (busy), drained there without blocking it.
    struct Closing {
        UniqueFd fd;
        Clock::TimePoint deadline;
        std::size_t drained = 0;
    };

    void acceptLoop();
    void serve(Connection& connection);
    void reapFinished();
    bool reply(int fd, const std::string& line) const;
    void drain(int fd) const;
    int pollTimeoutMs() const;
    void serviceClosing(const std::vector<pollfd>& ready);
    const Clock& clock() const;

    Options options_;
    Handler handler_;
    std::optional<net::ListeningSocket> listener_;
    UniqueFd wakeFd_;  // eventfd that tells the accept loop to stop
    std::thread acceptThread_;
    std::atomic<bool> listening_{false};
    std::atomic<bool> stopping_{false};

    std::vector<Closing> closing_;  // only the accept thread touches it

    std::mutex connectionsMutex_;  // guards connections_
    std::list<std::unique_ptr<Connection>> connections_;
};

/// The reply line {"ok":false,"error":message}.
std::string errorReplyLine(std::string_view message);

}  // namespace tessary::app
