// tessary-demo-host: plays the desktop application's side of the agent socket.
//
//   tessary-demo-host SOCKET_PATH [REQUEST_LOG]
//
// Listens on SOCKET_PATH (a stale socket there is replaced, any other file is left alone),
// answers one request line per connection, and appends every request line to REQUEST_LOG
// when given. Ends on SIGINT or SIGTERM and removes its socket.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "mcp/demo/DemoHost.hpp"
#include "platform/base/UniqueFd.hpp"

namespace {

volatile std::sig_atomic_t stopRequested = 0;
void requestStop(int) { stopRequested = 1; }

constexpr std::size_t kMaxRequestBytes = 16 * 1024 * 1024;

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());  // SIGPIPE is ignored
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string readLine(int fd) {
    std::string line;
    char chunk[16384];
    while (line.find('\n') == std::string::npos && line.size() < kMaxRequestBytes) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR && !stopRequested) continue;
        if (n <= 0) break;
        line.append(chunk, static_cast<std::size_t>(n));
    }
    return line.substr(0, line.find('\n'));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: tessary-demo-host SOCKET_PATH [REQUEST_LOG]\n");
        return 2;
    }
    const std::string path = argv[1];
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "tessary-demo-host: socket path too long\n");
        return 1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    struct sigaction action {};
    action.sa_handler = requestStop;  // no SA_RESTART: accept() must return to see the flag
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            std::fprintf(stderr, "tessary-demo-host: %s exists and is not a socket\n", path.c_str());
            return 1;
        }
        ::unlink(path.c_str());
    }

    tessary::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Only this user may connect: the socket stands for the user's own application.
    const mode_t previous = ::umask(0077);
    const bool bound =
        listener && ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::umask(previous);
    if (!bound || ::listen(listener.get(), 64) != 0) {
        std::fprintf(stderr, "tessary-demo-host: cannot listen on %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return 1;
    }
    tessary::UniqueFd log;
    if (argc == 3) log.reset(::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));

    tessary::mcp::demo::DemoHost host;
    while (!stopRequested) {
        tessary::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) continue;  // EINTR on a stop request, or a connection that went away
        const std::string request = readLine(connection.get());
        if (log) writeAll(log.get(), request + "\n");
        writeAll(connection.get(), host.answer(request) + "\n");
    }
    ::unlink(path.c_str());
    return 0;
}
