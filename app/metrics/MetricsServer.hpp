#pragma once

// The HTTP endpoint Prometheus scrapes (GET /metrics), on the one address the setting
// `metricsListen` names and nowhere else.

#include <memory>
#include <string>

#include "app/metrics/MetricsRegistry.hpp"
#include "platform/base/Result.hpp"

struct mg_context;
struct mg_connection;

namespace tessary::app {

/// A checked listen address: an IP literal and a port.
struct MetricsAddress {
    std::string host;  ///< "127.0.0.1", "::1"
    int port = 0;      ///< 0 lets the system choose (tests)
    bool ipv6 = false;
    /// The address as civetweb takes it: "127.0.0.1:9464" or "[::1]:9464".
    std::string civetweb() const;
};

/// Parses "HOST:PORT": an IPv4 address, "[IPv6]" or "localhost" (127.0.0.1), and a port from
/// 0 to 65535. A bare port, a host name or an empty host is refused, so the endpoint never
/// listens on every interface by accident; "0.0.0.0:PORT" says so on purpose.
Result<MetricsAddress> parseMetricsAddress(const std::string& text);

/// The endpoint's web server is civetweb, driven directly rather than through prometheus-cpp's
/// Exposer: the Exposer adds series of its own (a latency summary whose quantiles read NaN
/// between scrapes) and nothing else here needs it.
class MetricsServer {
public:
    /// Workers: idle or slow clients each hold one until the request time-out, so a handful
    /// of them cannot keep a scrape waiting.
    static constexpr int kThreads = 8;
    /// A request must arrive whole within this time, far inside Prometheus's 10-second scrape
    /// time-out: a connection that sends nothing frees its worker after it.
    static constexpr int kRequestTimeoutMs = 2000;

    /// Listens on `listen` and serves `registry` at /metrics. A bad address, one already in use
    /// or one this machine does not have is an error naming the address and the reason.
    static Result<std::unique_ptr<MetricsServer>> start(const std::string& listen,
                                                        std::shared_ptr<MetricsRegistry> registry);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    /// The port listened on (the chosen one when the address said 0).
    int port() const;
    const MetricsAddress& address() const { return address_; }

private:
    MetricsServer(MetricsAddress address, std::shared_ptr<MetricsRegistry> registry);
    static int handle(mg_connection* connection, void* server);

    MetricsAddress address_;
    std::shared_ptr<MetricsRegistry> registry_;
    mg_context* context_ = nullptr;
};

}  // namespace tessary::app
