/*
 * Follows a connection through the helper's delegate: the peer is checked, a handler is obtained
 * from the factory if none is kept yet, and an object serving it is exported on the connection.
 * The tests count factory calls to tell which of these steps were reached, and compare exported
 * objects to see that connections share one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "helper/SMCHelperDelegate.hpp"
#include "tests/unit/xpc/FakeHelperHandler.hpp"
#include "tests/unit/xpc/XpcTestSupport.hpp"

namespace tessary {
namespace {

using testing::FakeHelperHandler;

// Over a socket pair this process is its own peer, so naming our own executable authorises it.
std::string ownExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// sockets must stay declared before connection, whose initialiser reads the credentials from the
// first socket.
struct PeerConnection {
    std::pair<UniqueFd, UniqueFd> sockets = testing::socketPair();
    xpc::Connection connection{xpc::PeerCredentials::ofSocket(sockets.first.get())};
};

class SMCHelperDelegateTest : public ::testing::Test {
protected:
    // The returned factory holds a pointer to the fixture and hands out the same handler each
    // time, so sharing is proved by the count in made, not by comparing handlers.
    SMCHelperDelegate::HandlerFactory factory() {
        return [this]() -> std::shared_ptr<SMCHelperProtocol> {
            ++made;
            return handler;
        };
    }
    std::shared_ptr<FakeHelperHandler> handler = std::make_shared<FakeHelperHandler>();
    std::atomic<int> made{0};
};

TEST_F(SMCHelperDelegateTest, RefusedPeerGetsNothingExportedAndNoHandlerIsMade) {
    SMCHelperDelegate delegate(xpc::ClientRequirement("/usr/bin/env"), factory());
    PeerConnection peer;
    EXPECT_FALSE(delegate.shouldAcceptNewConnection(peer.connection));
    EXPECT_EQ(peer.connection.exportedObject(), nullptr);
    // The factory must not run for a refused peer, so the check has to come before any handler is
    // made.
    EXPECT_EQ(made.load(), 0);
    EXPECT_EQ(delegate.sharedHandler(), nullptr);
}

TEST_F(SMCHelperDelegateTest, ConnectionWithoutCredentialsIsRefused) {
    // The setting would accept this process, so the missing credentials are the sole ground for
    // refusal.
    SMCHelperDelegate delegate(xpc::ClientRequirement(ownExecutable()), factory());
    xpc::Connection anonymous{std::nullopt};
    EXPECT_FALSE(delegate.shouldAcceptNewConnection(anonymous));
    EXPECT_EQ(made.load(), 0);
}

TEST_F(SMCHelperDelegateTest, AuthorisedPeerIsServedByTheSharedHandler) {
    SMCHelperDelegate delegate(xpc::ClientRequirement(ownExecutable()), factory());
    PeerConnection first;
    PeerConnection second;
    ASSERT_TRUE(delegate.shouldAcceptNewConnection(first.connection));
    ASSERT_TRUE(delegate.shouldAcceptNewConnection(second.connection));
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(delegate.sharedHandler(), handler);
    EXPECT_EQ(first.connection.exportedObject(), second.connection.exportedObject());

    // Hands the encoded request straight to the exported object; nothing crosses the sockets here.
    auto reply = first.connection.exportedObject()->handleMessage(
        helperwire::encodeRequest(helperwire::Request::getVersion()));
    // The fake replies with kSMCHelperVersion, so this literal has to change along with that
    // constant.
    EXPECT_EQ(helperwire::decodeReply(reply), helperwire::Reply(helperwire::VersionReply{"1.0.3"}));
    EXPECT_EQ(handler->calls(), std::vector<std::string>{"getVersion"});
}

TEST_F(SMCHelperDelegateTest, AHandlerThatCannotBeMadeRefusesTheConnectionAndIsRetriedLater) {
    bool fail = true;
    SMCHelperDelegate delegate(xpc::ClientRequirement(ownExecutable()),
                               [&]() -> std::shared_ptr<SMCHelperProtocol> {
                                   ++made;
                                   if (fail) return nullptr;
                                   return handler;
                               });
    PeerConnection first;
    EXPECT_FALSE(delegate.shouldAcceptNewConnection(first.connection));
    fail = false;
    PeerConnection second;
    EXPECT_TRUE(delegate.shouldAcceptNewConnection(second.connection));
    // The null result was not kept: the first connection cost one factory call and the second had
    // to make another.
    EXPECT_EQ(made.load(), 2);
}

}  // namespace
}  // namespace tessary
