/*
 * Drives one ServiceListener from eight client threads at once, fifty calls each, and checks that
 * each client gets the echo of its own requests in the order it sent them.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/xpc/ServiceClient.hpp"
#include "platform/xpc/ServiceListener.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/unit/xpc/XpcTestSupport.hpp"

namespace tessary::xpc {
namespace {

TEST(ServiceListenerConcurrencyTest, ManyClientsAtOnceEachGetTheirOwnRepliesInOrder) {
    testing::TempDir dir;
    std::string path = (dir.path() / "service.sock").string();
    auto bound = UnixSocketListener::bind(path);
    ASSERT_TRUE(std::holds_alternative<UnixSocketListener>(bound));
    // Declared before the listener, so it is destroyed after it.
    testing::FixedDelegate delegate(true);
    ServiceListener listener(std::get<UnixSocketListener>(std::move(bound)), delegate);
    ASSERT_TRUE(listener.resume());

    constexpr int kClients = 8;
    constexpr int kCalls = 50;
    // One slot per thread, sized before any thread starts. Each thread writes only its own slot
    // and the main thread reads them after the joins, so no lock is needed.
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            auto connected = ServiceClient::connect(path);
            if (!connected) {
                failures[c] = "connect failed";
                return;
            }
            auto& client = connected.value();
            for (int i = 0; i < kCalls; ++i) {
                // A text such as "3/17" occurs once in the whole run, so a reply from another
                // connection or out of turn cannot match.
                std::string request = std::to_string(c) + "/" + std::to_string(i);
                auto reply = client.call(testing::bytes(request));
                if (!reply || testing::text(*reply) != "echo:" + request) {
                    failures[c] = "wrong reply to " + request;
                    return;
                }
            }
        });
    }
    for (auto& t : clients) t.join();
    for (const auto& failure : failures) EXPECT_EQ(failure, "");
    listener.stop();
}

}  // namespace
}  // namespace tessary::xpc
