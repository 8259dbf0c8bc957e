// tessary-demo-host: plays the desktop application's side of the agent socket.
//
//   tessary-demo-host SOCKET_PATH [REQUEST_LOG] [--read-timeout SECONDS]
//
// Listens on SOCKET_PATH (a stale socket there is replaced, any other file is left alone),
// answers one request line per connection, and appends every request line to REQUEST_LOG
// when given. Connections are served at once, each on its own thread; one that sends no
// whole line within the read time-out is answered as an unreadable request and closed, so an
// idle client holds up nobody else. Ends on SIGINT or SIGTERM and removes its socket.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "mcp/demo/DemoHost.hpp"
#include "platform/base/CommandLine.hpp"
#include "platform/base/UniqueFd.hpp"
#include "platform/base/Version.hpp"
#include "platform/net/LineReader.hpp"
#include "platform/net/ListeningSocket.hpp"
#include "platform/net/Socket.hpp"

namespace {

constexpr std::size_t kMaxRequestBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxConnections = 64;
constexpr double kDefaultReadTimeoutSeconds = 10;
/// Only this user may connect: the socket stands for the user's own application.
constexpr unsigned kSocketMode = 0600;
constexpr int kUsage = 2;
constexpr const char* kFooter =
    "Exit status: 0 stopped by a signal, 1 it could not listen, 2 the command line was wrong.";

int usage(const std::string& message) {
    std::fprintf(stderr, "tessary-demo-host: %s\nRun 'tessary-demo-host --help' for the options.\n",
                 message.c_str());
    return kUsage;
}

/// The host's state and its request log, shared by every connection.
class SharedHost {
public:
    explicit SharedHost(tessary::UniqueFd log) : log_(std::move(log)) {}
    std::string answer(const std::string& request) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (log_) writeAll(log_.get(), request + "\n");
        return host_.answer(request);
    }

private:
    static void writeAll(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    std::mutex mutex_;  // guards host_ and the writes to log_
    tessary::mcp::demo::DemoHost host_;
    tessary::UniqueFd log_;
};

void serve(SharedHost& host, tessary::UniqueFd connection) {
    tessary::net::LineReader reader(kMaxRequestBytes);
    const std::string request = reader.next(connection.get()).text;
    const std::string reply = host.answer(request) + "\n";
    (void)tessary::net::sendAll(connection.get(),
                                {reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()});
}

struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Plays the desktop application's side of the agent socket.", "tessary-demo-host"};
    app.get_formatter()->label("Usage", "usage");
    app.footer(kFooter);
    app.set_version_flag("--version", std::string("tessary-demo-host ") + tessary::kProjectVersion,
                         "Print the version and exit");
    std::string path;
    std::string requestLog;
    double readTimeoutSeconds = kDefaultReadTimeoutSeconds;
    app.add_option("SOCKET_PATH", path, "socket to listen on")->required();
    app.add_option("REQUEST_LOG", requestLog, "file every request line is appended to");
    app.add_option("--read-timeout", readTimeoutSeconds, "seconds a connection may take to send its request")
        ->check(CLI::PositiveNumber);
    if (auto done = tessary::parseCommandLine(app, argc, argv, usage)) return *done;

    // SIGINT and SIGTERM arrive through a signalfd the accept loop polls, whatever thread
    // the kernel would have picked; the mask is set before any thread exists.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    tessary::UniqueFd stop(::signalfd(-1, &stopSignals, SFD_CLOEXEC));

    auto address = tessary::net::UnixAddress::make(path);
    if (!address) {
        std::fprintf(stderr, "tessary-demo-host: %s\n", address.error().message.c_str());
        return 1;
    }
    auto listening =
        tessary::net::ListeningSocket::bind(*address, tessary::net::ListenOptions{kSocketMode, 64});
    if (!listening) {
        std::fprintf(stderr, "tessary-demo-host: %s\n", listening.error().message.c_str());
        return 1;
    }
    tessary::UniqueFd log;
    if (!requestLog.empty()) {
        log.reset(::open(requestLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    }
    SharedHost host(std::move(log));
    const auto readTimeout = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::duration<double>(readTimeoutSeconds));

    std::list<Worker> workers;
    for (;;) {
        pollfd fds[2] = {{listening->fd(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents != 0) break;
        if ((fds[0].revents & POLLIN) == 0) continue;
        auto connection = listening->accept();
        workers.remove_if([](Worker& worker) {
            if (!worker.done) return false;
            worker.thread.join();
            return true;
        });
        if (!connection || workers.size() >= kMaxConnections) continue;  // closed here
        if (!tessary::net::setTimeouts(connection->get(), readTimeout, readTimeout)) continue;
        Worker& worker = workers.emplace_back();
        try {
            worker.thread = std::thread([&host, &worker, fd = std::move(connection.value())]() mutable {
                serve(host, std::move(fd));
                worker.done = true;
            });
        } catch (const std::system_error&) {
            workers.pop_back();
        }
    }
    for (Worker& worker : workers) worker.thread.join();
    return 0;  // the listening socket removes its file
}
