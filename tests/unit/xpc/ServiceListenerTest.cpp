#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/net/Socket.hpp"
#include "platform/net/UnixAddress.hpp"
#include "platform/xpc/ServiceClient.hpp"
#include "platform/xpc/ServiceListener.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/unit/xpc/XpcTestSupport.hpp"

namespace tessary::xpc {
namespace {

using testing::bytes;
using testing::FixedDelegate;
using testing::text;

class ServiceListenerTest : public ::testing::Test {
protected:
    // The delegate lives in the fixture, declared before the listener, so it outlives every
    // connection thread the listener still has at the end of a test.
    void start(bool accept, ServiceListener::Options options = {}) {
        delegate_ = std::make_unique<FixedDelegate>(accept);
        auto bound = UnixSocketListener::bind(path_);
        ASSERT_TRUE(std::holds_alternative<UnixSocketListener>(bound));
        listener_ = std::make_unique<ServiceListener>(std::get<UnixSocketListener>(std::move(bound)),
                                                      *delegate_, options);
        ASSERT_TRUE(listener_->resume());
    }

    ServiceClient connect() {
        auto connected = ServiceClient::connect(path_);
        EXPECT_TRUE(connected.ok());
        return std::move(connected).value();
    }

    // A raw connection, for peers that do not speak the framing.
    UniqueFd rawConnect() {
        auto address = net::UnixAddress::make(path_);
        EXPECT_TRUE(address.ok());
        auto fd = net::connectTo(*address);
        EXPECT_TRUE(fd.ok());
        return fd ? std::move(fd.value()) : UniqueFd();
    }

    static std::string call(ServiceClient& client, const std::string& request) {
        auto reply = client.call(bytes(request));
        if (!reply) return "error: " + reply.error().message;
        return text(*reply);
    }

    // Blocks until the service has closed `fd`: read returns 0 (or a reset).
    static bool closedByService(int fd) {
        char byte;
        for (;;) {
            ssize_t n = ::recv(fd, &byte, 1, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
        }
    }

    testing::TempDir dir_;
    std::string path_ = (dir_.path() / "service.sock").string();
    std::unique_ptr<FixedDelegate> delegate_;
    std::unique_ptr<ServiceListener> listener_;
};

TEST_F(ServiceListenerTest, AnswersEachRequestInOrderOnOneConnection) {
    start(true);
    ServiceClient client = connect();
    EXPECT_EQ(call(client, "one"), "echo:one");
    EXPECT_EQ(call(client, ""), "echo:");
    EXPECT_EQ(call(client, "three"), "echo:three");
    // Once for the connection, then once for the sender of each request.
    EXPECT_EQ(delegate_->asked.load(), 4);
}

TEST_F(ServiceListenerTest, RefusedConnectionIsClosedBeforeAnyRequestIsRead) {
    start(false);
    ServiceClient client = connect();
    auto reply = client.call(bytes("hello"));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().kind, ErrorKind::Unavailable);  // closed without a reply
}

TEST_F(ServiceListenerTest, BrokenPeersCostOnlyTheirOwnConnection) {
    start(true);
    ServiceClient steady = connect();
    EXPECT_EQ(call(steady, "before"), "echo:before");

    UniqueFd oversized = rawConnect();
    const std::uint8_t hugeHeader[] = {0x7f, 0xff, 0xff, 0xff};
    ASSERT_EQ(::send(oversized.get(), hugeHeader, sizeof hugeHeader, MSG_NOSIGNAL), 4);
    EXPECT_TRUE(closedByService(oversized.get()));

    // Stalls half-way through a frame and keeps the connection open.
    UniqueFd stalled = rawConnect();
    const std::uint8_t partial[] = {0, 0, 0, 10, 'a', 'b'};
    ASSERT_EQ(::send(stalled.get(), partial, sizeof partial, MSG_NOSIGNAL), 6);

    // Vanishes in the middle of a request.
    {
        UniqueFd vanishing = rawConnect();
        ASSERT_EQ(::send(vanishing.get(), partial, sizeof partial, MSG_NOSIGNAL), 6);
    }

    EXPECT_EQ(call(steady, "after"), "echo:after");
    ServiceClient newcomer = connect();
    EXPECT_EQ(call(newcomer, "new"), "echo:new");
}

TEST_F(ServiceListenerTest, ConnectionsAboveTheLimitAreClosedAtOnce) {
    ServiceListener::Options options;
    options.maxConnections = 1;
    start(true, options);
    ServiceClient first = connect();
    EXPECT_EQ(call(first, "x"), "echo:x");
    UniqueFd second = rawConnect();
    EXPECT_TRUE(closedByService(second.get()));
    EXPECT_EQ(call(first, "y"), "echo:y");
}

TEST_F(ServiceListenerTest, StopEndsIdleAndStalledConnectionsWithoutHanging) {
    start(true);
    ServiceClient idle = connect();
    EXPECT_EQ(call(idle, "x"), "echo:x");
    UniqueFd stalled = rawConnect();
    const std::uint8_t partial[] = {0, 0, 0, 10};
    ASSERT_EQ(::send(stalled.get(), partial, sizeof partial, MSG_NOSIGNAL), 4);

    listener_->stop();
    listener_->wait();  // returns at once once stopped
    EXPECT_TRUE(closedByService(stalled.get()));
    EXPECT_NE(call(idle, "y").find("error:"), std::string::npos);
}

}  // namespace
}  // namespace tessary::xpc
