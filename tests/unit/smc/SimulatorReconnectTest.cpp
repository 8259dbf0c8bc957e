// The simulator client finds a restarted daemon again under the handle its caller keeps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "platform/smc/SimulatorClient.hpp"
#include "platform/smc/SimulatorServer.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/unit/smc/RecordHelpers.hpp"

namespace tessary::smc {
namespace {

/// One daemon run on its own thread; a test starts and stops as many as it likes.
class DaemonRun {
public:
    DaemonRun(SimulatedSMC& smc, const std::string& path) {
        auto created = SimulatorServer::create(smc, path, {});
        error = created.error;
        server = std::move(created.server);
        if (server) thread = std::thread([this] { server->run(); });
    }
    ~DaemonRun() {
        if (!server) return;
        server->requestStop();
        thread.join();
    }
    std::unique_ptr<SimulatorServer> server;
    std::string error;

private:
    std::thread thread;
};

class SimulatorReconnectTest : public ::testing::Test {
protected:
    ReturnCode readFanMaximum(SimulatorClient& client, ConnectionHandle handle) {
        Record output{};
        return client.call(handle, kSMCSelector, testing::makeRequest("F0Mx", kCommandReadBytes, 2), output);
    }
    tessary::testing::TempDir folder;
    std::string path = (folder.path() / "smc.sock").string();
};

TEST_F(SimulatorReconnectTest, TheCallAfterALostDaemonOpensTheServiceAgain) {
    SimulatedSMC first{*loadShippedProfile("intel").profile};
    SimulatedSMC second{*loadShippedProfile("intel").profile};
    SimulatorClient client(path);
    std::optional<ConnectionHandle> handle;
    {
        DaemonRun run(first, path);
        ASSERT_TRUE(run.server) << run.error;
        handle = client.open();
        ASSERT_TRUE(handle);
        ASSERT_EQ(readFanMaximum(client, *handle), kReturnSuccess);
    }
    // Gone: the call fails, and so does every call while nobody listens.
    EXPECT_EQ(readFanMaximum(client, *handle), kReturnError);
    EXPECT_EQ(readFanMaximum(client, *handle), kReturnError);

    DaemonRun run(second, path);
    ASSERT_TRUE(run.server) << run.error;
    EXPECT_EQ(readFanMaximum(client, *handle), kReturnSuccess);
    EXPECT_EQ(second.openCount(), 1);
    EXPECT_EQ(readFanMaximum(client, *handle), kReturnSuccess);
    EXPECT_EQ(second.openCount(), 1) << "opened again once, then kept";
    client.close(*handle);
    EXPECT_EQ(second.openHandleCount(), 0u);
}

TEST_F(SimulatorReconnectTest, ADaemonThatForgotTheHandleCostsOneCallThenItIsOpenedAgain) {
    SimulatedSMC first{*loadShippedProfile("intel").profile};
    SimulatedSMC second{*loadShippedProfile("intel").profile};
    SimulatorClient client(path);
    std::optional<ConnectionHandle> handle;
    {
        DaemonRun run(first, path);
        ASSERT_TRUE(run.server) << run.error;
        handle = client.open();
        ASSERT_TRUE(handle);
    }
    // Restarted between two calls, before any connection of the client noticed: a fresh
    // daemon whose handles start where the old one's did, opened by someone else first.
    DaemonRun run(second, path);
    ASSERT_TRUE(run.server) << run.error;
    SimulatorClient other(path);
    const auto othersHandle = other.open();
    ASSERT_TRUE(othersHandle);
    second.clearJournal();
    // The pooled connection is dead; that call fails and the next one opens again.
    EXPECT_EQ(readFanMaximum(client, *handle), kReturnError);
    EXPECT_EQ(readFanMaximum(client, *handle), kReturnSuccess);
    EXPECT_EQ(second.openCount(), 2);
    // Closing ours leaves the other client's handle open.
    client.close(*handle);
    EXPECT_EQ(second.openHandleCount(), 1u);
    EXPECT_EQ(readFanMaximum(other, *othersHandle), kReturnSuccess);
}

}  // namespace
}  // namespace tessary::smc
