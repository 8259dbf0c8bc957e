/*
 * Samples network interfaces and turns their byte counters into rates by comparing them with the
 * previous call. Each sample gathers the interface table, the default routes and the address list
 * first, then joins them by interface name. Counters and time are kept between calls, so sample()
 * changes shared state and holds no lock of its own: calls must not overlap. The joined result
 * then decides whether the machine is online and which private address represents it.
 */
#include "app/collectors/NetworkCollector.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <string_view>

namespace tessary::app {

namespace {

constexpr unsigned kRouteUp = 0x0001;  // RTF_UP

// A last line without a newline is kept, and a final newline adds no empty entry: "a\nb\n" gives
// "a" and "b".
std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        out.emplace_back(text.substr(pos, (end == std::string::npos ? text.size() : end) - pos));
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// The returned function asks the system anew on each call, so address changes show up in the next
// sample. If getifaddrs fails, the list is empty.
AddressLister systemAddresses() {
    return [] {
        std::vector<InterfaceAddress> out;
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) return out;
        for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
            // getifaddrs lists an interface that has no address with a null ifa_addr, which must
            // not be dereferenced.
            if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
            char text[INET6_ADDRSTRLEN] = {};
            if (a->ifa_addr->sa_family == AF_INET) {
                auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
                if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
                    out.push_back({a->ifa_name, text, false});
            } else if (a->ifa_addr->sa_family == AF_INET6) {
                auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
                if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
                if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text))
                    out.push_back({a->ifa_name, text, true});
            }
        }
        ::freeifaddrs(list);
        return out;
    };
}

// A null publicAddress is replaced by a default one on the same clock, so sample() can use the
// pointer unchecked. The clock is held by reference and must outlive the collector.
NetworkCollector::NetworkCollector(SourceRoots roots, const Clock& clock, AddressLister addresses,
                                   std::unique_ptr<PublicAddress> publicAddress)
    : roots_(std::move(roots)),
      clock_(clock),
      addresses_(std::move(addresses)),
      publicAddress_(publicAddress ? std::move(publicAddress) : std::make_unique<PublicAddress>(clock)),
      log_("network"),
      files_(clock) {}

// Collects the names of interfaces with an active default route, IPv4 first and then IPv6. An
// interface that carries both appears once.
std::vector<std::string> NetworkCollector::defaultRouteInterfaces() {
    std::vector<std::string> names;
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ... (hex, host byte order)
    if (auto text = files_.read(roots_.proc("net/route"))) {
        for (const auto& line : lines(*text)) {
            auto words = splitWhitespace(line);
            if (words.size() < 8 || words[0] == "Iface") continue;
            unsigned flags = static_cast<unsigned>(std::strtoul(words[3].c_str(), nullptr, 16));
            // A default route has both destination and mask zero; checking the destination alone
            // would also accept a narrower route starting at 0.0.0.0. Flags "0003" contain the up
            // bit, "0200" do not.
            if (words[1] == "00000000" && words[7] == "00000000" && (flags & kRouteUp) &&
                !contains(names, words[0]))
                names.push_back(words[0]);
        }
    } else {
        log_.missing(roots_.proc("net/route"));
    }
    // destination prefix-length source prefix-length next-hop metric refcount use flags interface
    if (auto text = files_.read(roots_.proc("net/ipv6_route"))) {
        for (const auto& line : lines(*text)) {
            auto words = splitWhitespace(line);
            if (words.size() < 10) continue;
            unsigned flags = static_cast<unsigned>(std::strtoul(words[8].c_str(), nullptr, 16));
            // The IPv6 default is ::/0, written as 32 zero digits with prefix length "00". An
            // entry on the loopback interface is no way out of the machine and is left out.
            if (words[0] == std::string(32, '0') && words[1] == "00" && (flags & kRouteUp) &&
                words[9] != "lo" && !contains(names, words[9]))
                names.push_back(words[9]);
        }
    }
    return names;
}

NetworkReadings NetworkCollector::sample() {
    files_.beginSample();
    NetworkReadings readings;
    auto now = clock_.now();
    // Zero on the first call, which keeps the rates below empty.
    double seconds = previousAt_ ? std::chrono::duration<double>(now - *previousAt_).count() : 0;

    std::map<std::string, Counters> current;
    auto dev = files_.read(roots_.proc("net/dev"));
    if (!dev) log_.missing(roots_.proc("net/dev"));
    // An unreadable table becomes an empty one, so the sample lists no interfaces and the next
    // sample has no counters to compare with.
    dev_.assign(dev.value_or(std::string_view()));
    auto routes = defaultRouteInterfaces();
    auto addresses = addresses_ ? addresses_() : std::vector<InterfaceAddress>{};
    double totalDown = 0, totalUp = 0;
    bool anyRate = false;
    for (const auto& line : lines(dev_)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;  // the two header lines
        std::string name = trimmedText(std::string_view(line).substr(0, colon));
        if (name == "lo") continue;
        auto words = splitWhitespace(std::string_view(line).substr(colon + 1));
        // The table has eight receive columns followed by eight transmit columns, so word 0 is
        // bytes received and word 8 is bytes sent.
        if (words.size() < 16) continue;
        auto received = parseInteger(words[0]);
        auto sent = parseInteger(words[8]);
        if (!received || !sent || *received < 0 || *sent < 0) continue;
        Counters counters{static_cast<std::uint64_t>(*received), static_cast<std::uint64_t>(*sent)};
        current[name] = counters;

        InterfaceReading reading;
        reading.name = name;
        reading.receivedBytes = counters.received;
        reading.transmittedBytes = counters.sent;
        auto stateText = files_.read(roots_.sys("class/net/" + name + "/operstate"));
        std::string_view state = stateText ? firstLine(*stateText) : std::string_view();
        const auto& flags = files_.fixedLine(roots_.sys("class/net/" + name + "/flags"));
        bool adminUp = flags && (std::strtoul(flags->c_str(), nullptr, 16) & IFF_UP);
        // Some drivers, tunnels among them, never report more than "unknown"; for those the
        // administrative up flag decides. The flags text is hexadecimal, and "0x1003" contains
        // IFF_UP.
        reading.up = state == "up" || (state == "unknown" && adminUp);
        auto before = previous_.find(name);
        // A counter lower than before means it was reset, and the unsigned difference would wrap
        // to a huge rate, so that interface has no rate this time. Going from 1,000,000 to
        // 3,000,000 bytes in 2 seconds gives 1,000,000 per second.
        if (before != previous_.end() && seconds > 0 && counters.received >= before->second.received &&
            counters.sent >= before->second.sent) {
            reading.downloadBytesPerSec =
                static_cast<double>(counters.received - before->second.received) / seconds;
            reading.uploadBytesPerSec = static_cast<double>(counters.sent - before->second.sent) / seconds;
            totalDown += *reading.downloadBytesPerSec;
            totalUp += *reading.uploadBytesPerSec;
            anyRate = true;
        }
        for (const auto& address : addresses) {
            if (address.interface == name) reading.addresses.push_back(address.address);
        }
        // A default route counts only while its interface is up; one such interface is enough to
        // be online.
        if (reading.up && contains(routes, name)) readings.online = true;
        readings.interfaces.push_back(std::move(reading));
    }
    // Without a single measured interface the totals stay empty, which tells "not known yet" from
    // a true zero.
    if (anyRate) {
        readings.downloadBytesPerSec = totalDown;
        readings.uploadBytesPerSec = totalUp;
    }
    // Replacing the whole map forgets interfaces that have gone, so one that comes back starts
    // without a rate. Counters and time must be updated together, or the next rate divides by the
    // wrong span.
    previous_ = std::move(current);
    previousAt_ = now;

    // The private address: IPv4 of the interface carrying the default route, else of any
    // interface that is up, else an IPv6 one.
    auto pick = [&](bool wantRoute, bool ipv6) -> std::optional<std::string> {
        for (const auto& reading : readings.interfaces) {
            // Both searches follow the order of the interface table, so the first match there
            // wins.
            if (!reading.up || (wantRoute && !contains(routes, reading.name))) continue;
            for (const auto& address : addresses) {
                if (address.interface == reading.name && address.ipv6 == ipv6) return address.address;
            }
        }
        return std::nullopt;
    };
    readings.privateIP = pick(true, false);
    if (!readings.privateIP) readings.privateIP = pick(false, false);
    // The IPv6 attempt still requires the default route; an IPv6 address on another interface is
    // not used.
    if (!readings.privateIP) readings.privateIP = pick(true, true);

    readings.publicIP = publicAddress_->current(publicIPURL_);
    return readings;
}

}  // namespace tessary::app
