#pragma once

// The HTTP endpoint Prometheus scrapes (GET /metrics), on the one address the setting
// `metricsListen` names and nowhere else.

#include <memory>
#include <string>

#include "app/metrics/MetricsRegistry.hpp"
#include "platform/base/Result.hpp"

namespace prometheus {
class Exposer;
}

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

class MetricsServer {
public:
    /// Listens on `listen` and serves `registry` at /metrics. A bad address, one already in use
    /// or one this machine does not have is an error naming the address and the reason.
    static Result<std::unique_ptr<MetricsServer>> start(const std::string& listen,
                                                        std::shared_ptr<MetricsRegistry> registry);
    ~MetricsServer();

    /// The port listened on (the chosen one when the address said 0).
    int port() const;
    const MetricsAddress& address() const { return address_; }

private:
    MetricsServer(MetricsAddress address, std::unique_ptr<prometheus::Exposer> exposer,
                  std::shared_ptr<MetricsRegistry> registry);
    MetricsAddress address_;
    std::shared_ptr<MetricsRegistry> registry_;
    std::unique_ptr<prometheus::Exposer> exposer_;
};

}  // namespace tessary::app
