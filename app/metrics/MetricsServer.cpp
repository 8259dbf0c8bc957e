/*
 * Serves the registry's text over HTTP at /metrics with an embedded civetweb server. `start`
 * parses the listen setting, tries the address with a plain socket to get a clear error, and only
 * then starts the web server and registers `handle`. Each request renders the registry anew on a
 * worker thread. The server object must stay at one address while it runs, since the handler holds
 * a raw pointer to it.
 */
#include "app/metrics/MetricsServer.hpp"

#include <arpa/inet.h>
#include <civetweb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/base/UniqueFd.hpp"

namespace tessary::app {

namespace {

constexpr const char* kSettingName = "metricsListen";
// Prometheus reads the text format's version from this header. The UTF-8 promise holds for label
// values because the registry repairs them.
constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

Error badAddress(const std::string& text, const std::string& why) {
    return Error{ErrorKind::InvalidArgument,
                 std::string(kSettingName) + " \"" + text + "\" is not an address to listen on: " + why +
                     " (write it as 127.0.0.1:9464 or [::1]:9464)",
                 0};
}

// Binds the address once ourselves so a busy or foreign address is reported with its reason;
// the web server's own failure says only that it could not start.
Status probe(const MetricsAddress& address, const std::string& text) {
    // SO_REUSEADDR, set below, keeps connections lingering from an earlier run from making the
    // address look busy after a restart.
    UniqueFd fd(::socket(address.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Error::fromErrno("cannot create a socket");
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (address.ipv6) {
        // IPV6_V6ONLY keeps the IPv6 wildcard from also claiming the IPv4 port. The host text was
        // already validated by `parseMetricsAddress`, so the conversion here cannot fail on its
        // form.
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<std::uint16_t>(address.port));
        ::inet_pton(AF_INET6, address.host.c_str(), &in6.sin6_addr);
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&in6), sizeof in6);
    } else {
        sockaddr_in in4{};
        in4.sin_family = AF_INET;
        in4.sin_port = htons(static_cast<std::uint16_t>(address.port));
        ::inet_pton(AF_INET, address.host.c_str(), &in4.sin_addr);
        rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&in4), sizeof in4);
    }
    // Listening is part of the test: on Linux two SO_REUSEADDR sockets may both bind a port while
    // neither listens, and the conflict shows only here.
    if (rc == 0 && ::listen(fd.get(), 1) == 0) return {};
    // Saved at once, before later calls can overwrite errno.
    const int err = errno;
    std::string why;
    switch (err) {
        case EADDRINUSE:
            why = "the address is already in use by another program";
            break;
        case EADDRNOTAVAIL:
            why = "this machine has no such address";
            break;
        case EACCES:
            why = "ports below 1024 need privileges";
            break;
        default:
            why = std::strerror(err);
    }
    return Error{err == EADDRINUSE ? ErrorKind::Unavailable : ErrorKind::InvalidArgument,
                 "Cannot serve metrics on " + text + ": " + why + ".", err};
}

}  // namespace

// Puts back the brackets that parsing removed: host "::1" with port 9464 gives "[::1]:9464".
std::string MetricsAddress::civetweb() const {
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<MetricsAddress> parseMetricsAddress(const std::string& text) {
    // The last colon is the separator, as IPv6 hosts contain colons themselves: "[::1]:9464"
    // splits into "[::1]" and "9464".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return badAddress(text, "it has no host");
    std::string host = text.substr(0, colon);
    const std::string portText = text.substr(colon + 1);
    MetricsAddress address;
    // The whole text must be consumed, so "80x" is refused although 80 parses. Port 0 is allowed
    // and lets the system choose; `port` then tells which one it took.
    auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), address.port);
    if (portText.empty() || error != std::errc() || end != portText.data() + portText.size() ||
        address.port < 0 || address.port > 65535)
        return badAddress(text, "the port must be a number from 0 to 65535");
    // Only brackets select IPv6. A bare "::1:9464" leaves the host "::1", which fails the IPv4
    // check below.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        in6_addr parsed{};
        if (::inet_pton(AF_INET6, host.c_str(), &parsed) != 1)
            return badAddress(text, "the IPv6 address is not valid");
        address.ipv6 = true;
    } else {
        // No name lookup takes place; localhost means the IPv4 loopback only.
        if (host == "localhost") host = "127.0.0.1";
        in_addr parsed{};
        if (host.empty()) return badAddress(text, "it has no host");
        if (::inet_pton(AF_INET, host.c_str(), &parsed) != 1)
            return badAddress(text, "the host must be an IP address or localhost");
    }
    address.host = host;
    return address;
}

MetricsServer::MetricsServer(MetricsAddress address, std::shared_ptr<MetricsRegistry> registry)
    : address_(std::move(address)), registry_(std::move(registry)) {}

MetricsServer::~MetricsServer() {
    // Stopping here, before the members are destroyed, keeps `registry_` alive for requests still
    // running. The context is null when `start` failed.
    if (context_ != nullptr) mg_stop(context_);  // waits for the workers
}

int MetricsServer::handle(mg_connection* connection, void* data) {
    auto* self = static_cast<MetricsServer*>(data);
    const mg_request_info* request = mg_get_request_info(connection);
    const std::string method = request != nullptr && request->request_method ? request->request_method : "";
    if (method != "GET" && method != "HEAD") {
        mg_printf(connection,
                  "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nContent-Length: 0\r\n"
                  "Connection: close\r\n\r\n");
        return 405;
    }
    // Rendered in full first because the header needs its length. HEAD gets the same headers as
    // GET, without the body.
    const std::string body = self->registry_->render();
    mg_printf(connection,
              "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
              kContentType, body.size());
    if (method == "GET") mg_write(connection, body.data(), body.size());
    // A non-zero result tells civetweb that the request was handled; 0 would pass it on to its
    // default handling.
    return 200;
}

Result<std::unique_ptr<MetricsServer>> MetricsServer::start(const std::string& listen,
                                                            std::shared_ptr<MetricsRegistry> registry) {
    auto address = parseMetricsAddress(listen);
    if (!address) return std::move(address).error();
    if (Status free = probe(*address, listen); !free) return std::move(free).error();
    // A static local runs the library's set-up once per process, even if several servers start at
    // the same time.
    static const unsigned initialised = mg_init_library(0);
    (void)initialised;
    std::unique_ptr<MetricsServer> server(new MetricsServer(*address, std::move(registry)));
    const std::string ports = address->civetweb();
    const std::string threads = std::to_string(kThreads);
    const std::string timeout = std::to_string(kRequestTimeoutMs);
    // Name and value pairs ended by a null. The pointers borrow from the strings above, which must
    // live until mg_start returns.
    const char* options[] = {
        "listening_ports", ports.c_str(),       "num_threads", threads.c_str(), "request_timeout_ms",
        timeout.c_str(),   "enable_keep_alive", "no",          nullptr};
    mg_callbacks callbacks{};
    server->context_ = mg_start(&callbacks, nullptr, options);
    // Still needed after the probe, as another program can take the address in between.
    if (server->context_ == nullptr)
        return Error{ErrorKind::Unavailable,
                     "Cannot serve metrics on " + listen + ": the web server did not start", 0};
    // The $ anchors the pattern at the end of the path. Moving the unique_ptr out does not move
    // the object, so the pointer given here stays valid.
    mg_set_request_handler(server->context_, "/metrics$", &MetricsServer::handle, server.get());
    return server;
}

int MetricsServer::port() const {
    mg_server_port ports[4] = {};
    // Asks the running server, since the configured port may be 0; the configured one is the
    // fallback when no port is reported.
    const int count = mg_get_server_ports(context_, 4, ports);
    return count > 0 ? ports[0].port : address_.port;
}

}  // namespace tessary::app
