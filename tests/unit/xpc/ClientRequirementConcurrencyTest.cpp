// One peer check shared by many connection threads, while the kept walk keeps being thrown
// away and made again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/xpc/ClientRequirement.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/unit/xpc/XpcTestSupport.hpp"

namespace tessary::xpc {
namespace {

namespace fs = std::filesystem;

TEST(ClientRequirementConcurrencyTest, ChecksAtOnceWhileTheFolderChangesServeTheClientEveryTime) {
    ASSERT_EQ(::geteuid(), 0u) << "the peer check needs root-owned files; run the tests as root";
    testing::TempDir dir;
    fs::path folder = dir.path() / "app";
    fs::create_directory(folder);
    fs::path client = folder / "client";
    fs::copy_file(testing::kPeerProgram, client);
    ASSERT_EQ(::chmod(client.c_str(), 0755), 0);
    ClientRequirement requirement(client.string());
    testing::RunningPeer peer(client);
    ASSERT_TRUE(peer.ready());
    ASSERT_TRUE(requirement.check(peer.credentials()).accepted);

    // Each change leaves the client acceptable (0755 and 0711 are both root-only), but throws
    // the kept walk away while other threads use it.
    std::atomic<bool> done{false};
    std::thread changer([&] {
        for (int i = 0; i < 200; ++i) ::chmod(folder.c_str(), i % 2 == 0 ? 0711 : 0755);
        done = true;
    });
    std::atomic<int> refused{0};
    std::vector<std::thread> checkers;
    for (int t = 0; t < 4; ++t) {
        checkers.emplace_back([&] {
            for (int i = 0; i < 100 || !done; ++i) {
                if (!requirement.check(peer.credentials()).accepted) ++refused;
            }
        });
    }
    changer.join();
    for (auto& checker : checkers) checker.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_TRUE(requirement.check(peer.credentials()).accepted);
    EXPECT_GT(requirement.pathWalks(), 1u);
}

}  // namespace
}  // namespace tessary::xpc
