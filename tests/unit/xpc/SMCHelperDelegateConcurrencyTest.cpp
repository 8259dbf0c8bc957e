/*
 * Races eight authorised connections into one delegate to show that its handler is made once and
 * shared. All sockets and connections are built before the first thread starts, the threads are
 * let go together, and results are read after the joins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <thread>
#include <vector>

#include "helper/SMCHelperDelegate.hpp"
#include "tests/unit/xpc/FakeHelperHandler.hpp"
#include "tests/unit/xpc/XpcTestSupport.hpp"

namespace tessary {
namespace {

TEST(SMCHelperDelegateConcurrencyTest, ConnectionsAcceptedAtOnceShareOneHandler) {
    std::atomic<int> made{0};
    SMCHelperDelegate delegate(
        xpc::ClientRequirement(std::filesystem::read_symlink("/proc/self/exe").string()),
        [&]() -> std::shared_ptr<SMCHelperProtocol> {
            ++made;
            return std::make_shared<testing::FakeHelperHandler>();
        });

    constexpr int kConnections = 8;
    std::vector<std::pair<UniqueFd, UniqueFd>> sockets;
    std::vector<xpc::Connection> connections;
    for (int i = 0; i < kConnections; ++i) {
        sockets.push_back(testing::socketPair());
        // Growing the vector may move its elements, so it must be complete before threads take
        // references into it.
        connections.emplace_back(xpc::PeerCredentials::ofSocket(sockets.back().first.get()));
    }
    std::barrier start(kConnections);
    std::vector<std::thread> threads;
    // Ints rather than bools: vector<bool> packs its elements into shared words, so threads
    // writing neighbouring ones would race.
    std::vector<int> accepted(kConnections, 0);
    for (int i = 0; i < kConnections; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            accepted[i] = delegate.shouldAcceptNewConnection(connections[i]) ? 1 : 0;
        });
    }
    for (auto& t : threads) t.join();

    EXPECT_EQ(made.load(), 1);
    for (int i = 0; i < kConnections; ++i) {
        EXPECT_EQ(accepted[i], 1);
        EXPECT_EQ(connections[i].exportedObject(), connections[0].exportedObject());
    }
}

}  // namespace
}  // namespace tessary
