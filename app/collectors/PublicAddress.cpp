#include "app/collectors/PublicAddress.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include "app/collectors/SourceFiles.hpp"
#include "platform/base/UniqueFd.hpp"

namespace tessary::app {

namespace {

constexpr std::size_t kMaxReply = 16 * 1024;
const log::Logger& logger() {
    static const log::Logger instance("com.orvane.Tessary", "network");
    return instance;
}

struct Url {
    std::string host;
    std::string port = "80";
    std::string path = "/";
};

std::optional<Url> parseHttpUrl(const std::string& url) {
    constexpr std::string_view kScheme = "http://";
    if (url.compare(0, kScheme.size(), kScheme) != 0) return std::nullopt;
    std::string rest = url.substr(kScheme.size());
    Url parsed;
    auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    if (slash != std::string::npos) parsed.path = rest.substr(slash);
    if (authority.find('@') != std::string::npos) return std::nullopt;  // no credentials in URLs
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        parsed.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return std::nullopt;
            parsed.port = authority.substr(close + 2);
        }
    } else {
        auto colon = authority.find(':');
        parsed.host = authority.substr(0, colon);
        if (colon != std::string::npos) parsed.port = authority.substr(colon + 1);
    }
    auto port = parseInteger(parsed.port);
    if (parsed.host.empty() || !port || *port < 1 || *port > 65535) return std::nullopt;
    for (char c : parsed.path + parsed.host) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;  // no header injection
    }
    return parsed;
}

std::optional<std::string> httpGet(const std::string& url, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto remainingMs = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::int64_t>(0, left.count()));
    };
    if (url.rfind("https://", 0) == 0) {
        logger().info("public address URL %{public}s uses https, which is not supported; use an http:// URL",
                      url.c_str());
        return std::nullopt;
    }
    auto parsed = parseHttpUrl(url);
    if (!parsed) {
        logger().info("public address URL %{public}s is not a plain http:// URL", url.c_str());
        return std::nullopt;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(parsed->host.c_str(), parsed->port.c_str(), &hints, &found) != 0 || found == nullptr) {
        logger().debug("public address: cannot resolve %{public}s", parsed->host.c_str());
        return std::nullopt;
    }
    UniqueFd fd;
    for (addrinfo* ai = found; ai != nullptr && !fd && remainingMs() > 0; ai = ai->ai_next) {
        UniqueFd candidate(
            ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
        if (!candidate) continue;
        if (::connect(candidate.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) continue;
            pollfd p{candidate.get(), POLLOUT, 0};
            if (::poll(&p, 1, remainingMs()) != 1) continue;
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(candidate.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
                continue;
        }
        fd = std::move(candidate);
    }
    ::freeaddrinfo(found);
    if (!fd) {
        logger().debug("public address: cannot connect to %{public}s", parsed->host.c_str());
        return std::nullopt;
    }
    std::string host = parsed->host.find(':') != std::string::npos ? "[" + parsed->host + "]" : parsed->host;
    if (parsed->port != "80") host += ":" + parsed->port;
    std::string request = "GET " + parsed->path + " HTTP/1.0\r\nHost: " + host +
                          "\r\nUser-Agent: Tessary\r\nAccept: text/plain\r\nConnection: close\r\n\r\n";
    std::size_t sent = 0;
    while (sent < request.size()) {
        pollfd p{fd.get(), POLLOUT, 0};
        if (::poll(&p, 1, remainingMs()) != 1) return std::nullopt;
        ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return std::nullopt;
        if (n > 0) sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char buffer[4096];
    while (reply.size() < kMaxReply) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, remainingMs()) != 1) return std::nullopt;  // time limit reached
        ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    auto words = splitWhitespace(reply.substr(0, reply.find('\n')));
    if (words.size() < 2 || words[0].rfind("HTTP/", 0) != 0 || words[1] != "200") return std::nullopt;
    auto bodyAt = reply.find("\r\n\r\n");
    if (bodyAt == std::string::npos) return std::nullopt;
    return reply.substr(bodyAt + 4);
}

}  // namespace

HttpGet plainHttpGet() { return httpGet; }

std::optional<std::string> parseAddressReply(const std::string& body) {
    std::string text = trim(body);
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    unsigned char binary[sizeof(in6_addr)];
    char canonical[INET6_ADDRSTRLEN];
    if (::inet_pton(AF_INET, text.c_str(), binary) == 1) {
        return std::string(::inet_ntop(AF_INET, binary, canonical, sizeof canonical));
    }
    if (::inet_pton(AF_INET6, text.c_str(), binary) == 1) {
        return std::string(::inet_ntop(AF_INET6, binary, canonical, sizeof canonical));
    }
    return std::nullopt;
}

PublicAddress::PublicAddress(const Clock& clock, HttpGet get, Run run)
    : clock_(clock), get_(std::move(get)), run_(run) {}

PublicAddress::~PublicAddress() {
    if (inFlight_.valid()) inFlight_.wait();
    for (auto& old : abandoned_) old.wait();
}

std::optional<std::string> PublicAddress::current(const std::string& url) {
    std::erase_if(abandoned_, [](const auto& old) {
        return old.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    if (url != url_) {
        // An answer for the old URL is not wanted; it is left to finish on its own.
        if (inFlight_.valid()) abandoned_.push_back(std::move(inFlight_));
        inFlight_ = {};
        url_ = url;
        address_.reset();
        askedAt_.reset();
    }
    if (url_.empty()) return std::nullopt;
    if (inFlight_.valid() && inFlight_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        auto body = inFlight_.get();
        if (body) {
            address_ = parseAddressReply(*body);
            if (!address_)
                logger().info("public address URL %{public}s did not answer with an address", url_.c_str());
        } else {
            address_.reset();
        }
    }
    auto now = clock_.now();
    if (!inFlight_.valid() && (!askedAt_ || now - *askedAt_ >= kInterval)) {
        askedAt_ = now;
        auto task = [get = get_, url = url_] {
            return get(url, std::chrono::duration_cast<std::chrono::milliseconds>(kLimit));
        };
        if (run_ == Run::Inline) {
            std::promise<std::optional<std::string>> done;
            done.set_value(task());
            inFlight_ = done.get_future();
            return current(url);  // takes the answer just made
        }
        inFlight_ = std::async(std::launch::async, task);
    }
    return address_;
}

}  // namespace tessary::app
