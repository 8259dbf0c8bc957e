#pragma once

// Interface rates from /proc/net/dev, state from sysfs, default routes from /proc/net/route and
// /proc/net/ipv6_route, addresses from getifaddrs, and the public address when a URL is set.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/collectors/KeptSources.hpp"
#include "app/collectors/PublicAddress.hpp"
#include "app/collectors/SourceFiles.hpp"
#include "app/collectors/SourceRoots.hpp"
#include "app/model/Readings.hpp"
#include "platform/base/Time.hpp"

namespace tessary::app {

struct InterfaceAddress {
    std::string interface;
    std::string address;
    bool ipv6 = false;
};
using AddressLister = std::function<std::vector<InterfaceAddress>()>;
/// getifaddrs: IPv4 and IPv6 addresses of every interface (link-local IPv6 left out).
AddressLister systemAddresses();

class NetworkCollector {
public:
    NetworkCollector(SourceRoots roots, const Clock& clock, AddressLister addresses = systemAddresses(),
                     std::unique_ptr<PublicAddress> publicAddress = nullptr);
    NetworkReadings sample();
    void setPublicIPURL(std::string url) { publicIPURL_ = std::move(url); }

private:
    struct Counters {
        std::uint64_t received = 0, sent = 0;
    };
    std::vector<std::string> defaultRouteInterfaces();

    SourceRoots roots_;
    const Clock& clock_;
    AddressLister addresses_;
    std::unique_ptr<PublicAddress> publicAddress_;
    std::string publicIPURL_;
    MissingSourceLog log_;
    KeptSources files_;
    std::string dev_;  // the last interface table read, its storage reused
    std::map<std::string, Counters> previous_;
    std::optional<Clock::TimePoint> previousAt_;
};

}  // namespace tessary::app
