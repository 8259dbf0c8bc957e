#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/collectors/NetworkCollector.hpp"
#include "tests/support/FakeTime.hpp"
#include "tests/unit/app/collectors/FixtureTree.hpp"

namespace tessary::app {
namespace {

using testing::FixtureTree;
using testing::ManualClock;

AddressLister laptopAddresses() {
    return [] {
        return std::vector<InterfaceAddress>{
            {"lo", "127.0.0.1", false}, {"wlan0", "2001:db8::20", true}, {"wlan0", "192.168.1.20", false}};
    };
}

std::unique_ptr<PublicAddress> inlinePublic(const Clock& clock, int* asks,
                                            std::string body = "203.0.113.7\n") {
    return std::make_unique<PublicAddress>(
        clock,
        [asks, body](const std::string&, std::chrono::milliseconds limit) -> std::optional<std::string> {
            ++*asks;
            EXPECT_EQ(limit, std::chrono::seconds(3));
            return body;
        },
        PublicAddress::Run::Inline);
}

TEST(NetworkCollector, RatesPerInterfaceAndInTotalWithLoopbackLeftOut) {
    FixtureTree tree("procfs-laptop", "sysfs-laptop");
    ManualClock clock;
    int asks = 0;
    NetworkCollector network(tree.roots(), clock, laptopAddresses(), inlinePublic(clock, &asks));
    auto first = network.sample();
    EXPECT_FALSE(first.downloadBytesPerSec);
    ASSERT_EQ(first.interfaces.size(), 2u);
    EXPECT_EQ(first.interfaces[0].name, "wlan0");
    EXPECT_EQ(first.interfaces[1].name, "eth0");

    clock.advance(std::chrono::seconds(2));
    tree.writeProc("net/dev",
                   "Inter-|\n face |\n"
                   "    lo: 9900000 100 0 0 0 0 0 0 9900000 100 0 0 0 0 0 0\n"
                   " wlan0:    5000  10 0 0 0 0 0 0    1500   5 0 0 0 0 0 0\n"
                   "  eth0:       0   0 0 0 0 0 0 0       0   0 0 0 0 0 0 0\n");
    auto second = network.sample();
    EXPECT_EQ(second.downloadBytesPerSec, 2000.0);
    EXPECT_EQ(second.uploadBytesPerSec, 500.0);
    EXPECT_EQ(second.interfaces[0].downloadBytesPerSec, 2000.0);
    EXPECT_EQ(second.interfaces[1].downloadBytesPerSec, 0.0);
    // The kernel's own cumulative counters travel with the rates.
    EXPECT_EQ(second.interfaces[0].receivedBytes, 5000u);
    EXPECT_EQ(second.interfaces[0].transmittedBytes, 1500u);
}

TEST(NetworkCollector, OnlineAndThePrivateAddressFollowTheDefaultRoute) {
    FixtureTree tree("procfs-laptop", "sysfs-laptop");
    ManualClock clock;
    int asks = 0;
    auto r = NetworkCollector(tree.roots(), clock, laptopAddresses(), inlinePublic(clock, &asks)).sample();
    EXPECT_TRUE(r.online);
    EXPECT_TRUE(r.interfaces[0].up);
    EXPECT_FALSE(r.interfaces[1].up);
    EXPECT_EQ(r.interfaces[0].addresses, (std::vector<std::string>{"2001:db8::20", "192.168.1.20"}));
    EXPECT_EQ(r.privateIP, "192.168.1.20");
    EXPECT_FALSE(r.publicIP) << "no URL, no traffic";
    EXPECT_EQ(asks, 0);

    tree.writeSys("class/net/wlan0/operstate", "down\n");
    EXPECT_FALSE(
        NetworkCollector(tree.roots(), clock, laptopAddresses(), inlinePublic(clock, &asks)).sample().online)
        << "a default route through an interface that is down";
}

TEST(NetworkCollector, AnIpv6DefaultRouteAloneIsOnline) {
    FixtureTree tree("procfs-bare", "sysfs-bare");
    ManualClock clock;
    int asks = 0;
    auto r =
        NetworkCollector(
            tree.roots(), clock, [] { return std::vector<InterfaceAddress>{}; }, inlinePublic(clock, &asks))
            .sample();
    EXPECT_TRUE(r.online);
    EXPECT_FALSE(r.privateIP);
}

TEST(NetworkCollector, ThePublicAddressIsAskedAtMostEveryTenMinutes) {
    FixtureTree tree("procfs-laptop", "sysfs-laptop");
    ManualClock clock;
    int asks = 0;
    NetworkCollector network(tree.roots(), clock, laptopAddresses(), inlinePublic(clock, &asks));
    network.setPublicIPURL("http://203.0.113.1/ip");
    EXPECT_EQ(network.sample().publicIP, "203.0.113.7");
    clock.advance(std::chrono::minutes(9));
    EXPECT_EQ(network.sample().publicIP, "203.0.113.7");
    EXPECT_EQ(asks, 1);
    clock.advance(std::chrono::minutes(1));
    network.sample();
    EXPECT_EQ(asks, 2);
    network.setPublicIPURL("");
    EXPECT_FALSE(network.sample().publicIP);
}

TEST(NetworkCollector, ASlowAskNeverHoldsTheSamplerUp) {
    ManualClock clock;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> asks{0};
    {
        PublicAddress address(
            clock, [&](const std::string&, std::chrono::milliseconds) -> std::optional<std::string> {
                ++asks;
                released.wait();
                return "192.0.2.1";
            });
        EXPECT_FALSE(address.current("http://one.example/"));
        EXPECT_FALSE(address.current("http://one.example/")) << "still asking";
        EXPECT_FALSE(address.current("http://two.example/")) << "a new URL does not wait for the old ask";
        release.set_value();
    }
    EXPECT_EQ(asks.load(), 2);
}

TEST(NetworkCollector, OnlyAnAddressIsTakenFromTheReply) {
    struct Case {
        const char* body;
        std::optional<std::string> address;
    } cases[] = {{"198.51.100.4", "198.51.100.4"},
                 {" 2001:DB8::1\r\n", "2001:db8::1"},
                 {"<html>198.51.100.4</html>", std::nullopt},
                 {"198.51.100.4; rm -rf /", std::nullopt},
                 {"", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parseAddressReply(c.body), c.address) << c.body;
}

TEST(NetworkCollector, UrlsWithCredentialsOrNotForTheWebAreRefusedWithoutTraffic) {
    auto get = curlHttpGet();
    for (const char* url : {"ftp://example.invalid/", "file:///etc/hostname", "http://user@host.invalid/",
                            "https://user:pw@host.invalid/", "http://:pw@host.invalid/", "http://host:99999/",
                            "http://host/a b", "http://", "gopher://host.invalid/"}) {
        EXPECT_FALSE(get(url, std::chrono::milliseconds(10))) << url;
        EXPECT_TRUE(publicAddressUrlProblem(url)) << url;
    }
}

TEST(NetworkCollector, TheUrlProblemNamesWhatIsWrong) {
    struct Case {
        const char* url;
        std::optional<std::string> problem;
    } cases[] = {
        {"https://api.example.com/ip?format=text", std::nullopt},
        {"http://[2001:db8::1]:8080/ip", std::nullopt},
        {"https://user:secret@api.example.com/", "it must not carry a user name or password"},
        {"http://api.example.com/\r\nX-Injected: 1", "it must not contain blanks or control characters"},
        {"ftp://example.com/", "it must be an http:// or https:// URL"},
        {"https://", "it is not a well-formed URL with a host"},
    };
    for (const auto& c : cases) EXPECT_EQ(publicAddressUrlProblem(c.url), c.problem) << c.url;
}

}  // namespace
}  // namespace tessary::app

namespace tessary::app {
namespace {

/// Answers `count` HTTP requests on a loopback port with a fixed reply, keeping the first one.
class OneShotHttpServer {
public:
    explicit OneShotHttpServer(std::string reply, int count = 1) : reply_(std::move(reply)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, count] {
            for (int served = 0; served < count; ++served) {
                int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) return;
                char buffer[1024];
                std::string request;
                while (request.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                    if (n <= 0) break;
                    request.append(buffer, static_cast<std::size_t>(n));
                }
                if (served == 0) request_ = request;
                ::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
                ::close(client);
            }
        });
    }
    ~OneShotHttpServer() {
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::string request() {
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    std::string reply_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::string request_;
};

// The loopback server is asked directly, whatever proxy the environment names.
struct NoProxy {
    testing::ScopedEnv http{"http_proxy", nullptr}, httpUpper{"HTTP_PROXY", nullptr};
    testing::ScopedEnv all{"all_proxy", nullptr}, allUpper{"ALL_PROXY", nullptr};
};

TEST(NetworkCollector, AnHttpGetReturnsTheBodyOfA200) {
    NoProxy noProxy;
    OneShotHttpServer server(
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n198.51.100.9\n");
    auto body = curlHttpGet()(server.url("/ip?format=text"), std::chrono::seconds(3));
    ASSERT_TRUE(body);
    EXPECT_EQ(parseAddressReply(*body), "198.51.100.9");
    auto request = server.request();
    EXPECT_EQ(request.rfind("GET /ip?format=text HTTP/1.", 0), 0u) << request;
    EXPECT_NE(request.find("\r\nHost: " + server.url("").substr(7) + "\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nUser-Agent: Tessary\r\n"), std::string::npos) << request;
}

// What a hostile or broken server can send is no answer, and never more than the bounds allow.
TEST(NetworkCollector, HostileRepliesAreNoAnswer) {
    NoProxy noProxy;
    struct Case {
        const char* what;
        std::string reply;
        int requests;  // the server answers exactly this many, so the client's bound shows
    } cases[] = {
        {"an error status", "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n198.51.100.9\n", 1},
        {"a reply beyond 16 KiB",
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(20 * 1024, '1') + "\n", 1},
        {"a declared length beyond 16 KiB",
         "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nConnection: close\r\n\r\n198.51.100.9\n", 1},
        {"a redirect loop (followed 3 times)",
         "HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 4},
        {"a redirect to a file",
         "HTTP/1.1 302 Found\r\nLocation: file:///etc/hostname\r\nConnection: close\r\n\r\n", 1},
        {"not HTTP at all", "198.51.100.9\n", 1},
    };
    for (const auto& c : cases) {
        OneShotHttpServer server(c.reply, c.requests);
        EXPECT_FALSE(curlHttpGet()(server.url("/ip"), std::chrono::seconds(3))) << c.what;
    }
}

}  // namespace
}  // namespace tessary::app
