#include "app/server/AgentSocketClient.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "platform/base/UniqueFd.hpp"

namespace tessary::app {

Result<std::string> requestOverAgentSocket(const std::filesystem::path& socketPath, std::string_view tool,
                                           const nlohmann::json& args, std::chrono::milliseconds timeout) {
    sockaddr_un address{};
    const std::string path = socketPath.string();
    if (path.size() >= sizeof address.sun_path)
        return Error{ErrorKind::InvalidArgument, "the socket path is too long: " + path, 0};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Error::fromErrno("cannot create a socket");
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return Error{ErrorKind::Unavailable,
                     "Tessary is not running or does not accept agents (" + path + ")", errno};

    const std::string request = nlohmann::json{{"id", 1}, {"tool", tool}, {"args", args}}.dump() + "\n";
    std::string_view rest = request;
    while (!rest.empty()) {
        ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Error::fromErrno("lost the connection to Tessary");
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string reply;
    char chunk[16384];
    for (;;) {
        if (auto newline = reply.find('\n'); newline != std::string::npos) {
            reply.resize(newline);
            return reply;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        pollfd p{fd.get(), POLLIN, 0};
        int ready = left.count() <= 0 ? 0 : ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return Error{ErrorKind::Timeout, "Tessary did not answer in time", 0};
        ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::fromErrno("lost the connection to Tessary");
        if (n == 0) {
            if (reply.empty())
                return Error{ErrorKind::Unavailable, "Tessary closed the connection without answering", 0};
            return reply;
        }
        reply.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace tessary::app
