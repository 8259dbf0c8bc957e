/*
 * Checks the simulator's client and server end to end over a Unix socket, against the model they
 * front. The fixture's server thread answers from the same SimulatedSMC object the tests hold, so
 * a test can send a request through a SimulatorClient and then inspect or alter the model
 * directly. Stopping the server is a separate step that a test may take early, to see what clients
 * and the file system are left with. The last test does without the fixture, because it is about
 * paths that create() refuses.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/net/Socket.hpp"
#include "platform/net/UnixAddress.hpp"
#include "platform/smc/SimulatorClient.hpp"
#include "platform/smc/SimulatorProtocol.hpp"
#include "platform/smc/SimulatorServer.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/unit/smc/RecordHelpers.hpp"

namespace tessary::smc {
namespace {

/// A server on its own thread over a temporary socket.
class ServedSMC : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = SimulatorServer::create(smc, socketPath, {});
        // A failure here leaves SetUp before the thread starts; TearDown still runs and finds a
        // null server.
        ASSERT_TRUE(created.server) << created.error;
        server = std::move(created.server);
        thread = std::thread([this] { server->run(); });
    }
    void TearDown() override { stop(); }
    void stop() {
        // A null server means already stopped, so a test may call stop() itself and TearDown may
        // call it again without a second join.
        if (!server) return;
        server->requestStop();
        // The thread is inside the server's run(), so it has to end before reset() destroys the
        // server.
        thread.join();
        server.reset();
    }

    tessary::testing::TempDir folder;
    std::string socketPath = (folder.path() / "smc.sock").string();
    // Declared before the server, so that it is destroyed after the server that answers from it.
    SimulatedSMC smc{*loadShippedProfile("intel").profile};
    std::unique_ptr<SimulatorServer> server;
    std::thread thread;
};

Record callOrFail(SMCTransport& transport, ConnectionHandle handle, const Record& request,
                  ReturnCode expected) {
    Record output{};
    EXPECT_EQ(transport.call(handle, kSMCSelector, request, output), expected);
    return output;
}

TEST_F(ServedSMC, CarriesTheSameRecordsAndCodesAsTheModelItself) {
    SimulatorClient client(socketPath);
    const auto handle = client.open();
    ASSERT_TRUE(handle);
    const Record requests[] = {
        testing::makeRequest("F0Mx", kCommandReadKeyInfo),
        testing::makeRequest("F0Mx", kCommandReadBytes, 2),
        testing::makeRequest("F0md", kCommandReadKeyInfo),
        testing::makeRequest("TC0P", kCommandReadBytes, 2),
    };
    for (const auto& request : requests) {
        Record direct{};
        ASSERT_EQ(smc.call(*handle, kSMCSelector, request, direct), kReturnSuccess);
        EXPECT_EQ(callOrFail(client, *handle, request, kReturnSuccess), direct);
    }
    // Writes reach the model; codes come back as they are.
    callOrFail(client, *handle, testing::makeRequest("F1Md", kCommandWriteBytes, 1, "ui8 ", {1}),
               kReturnSuccess);
    // fpe2 is big-endian with two fraction bits: 0x30D4 is 12500, and 12500 / 4 is the 3125 RPM
    // expected below.
    callOrFail(client, *handle, testing::makeRequest("F1Tg", kCommandWriteBytes, 2, "fpe2", {0x30, 0xD4}),
               kReturnSuccess);
    EXPECT_EQ(smc.fans()[1].actual, 3125);
    // Armed for one call and used up by the next request; the request after that fails for another
    // reason, a handle one above the one open() gave.
    smc.failNextCalls("F1Tg", 1, kReturnNotPrivileged);
    callOrFail(client, *handle, testing::makeRequest("F1Tg", kCommandReadKeyInfo), kReturnNotPrivileged);
    callOrFail(client, *handle + 1, testing::makeRequest("F1Tg", kCommandReadKeyInfo), kReturnNotOpen);

    client.close(*handle);
    EXPECT_EQ(smc.openHandleCount(), 0u);
}

TEST_F(ServedSMC, SocketIsPrivateAndGoesAwayWithTheServer) {
    struct stat info {};
    ASSERT_EQ(::stat(socketPath.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    stop();
    EXPECT_NE(::stat(socketPath.c_str(), &info), 0);
}

TEST_F(ServedSMC, ServesSeveralClientsAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kCalls = 200;
    SimulatorClient shared(socketPath);
    const auto handle = shared.open();
    ASSERT_TRUE(handle);
    // Empties the journal so that the count at the end is exactly the threads' calls, 4 * 200 =
    // 800.
    smc.clearJournal();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Half the threads share one client (and its connection pool), half have their own.
            SimulatorClient own(socketPath);
            // Threads 1 and 3 use a handle that another client opened, so a handle must be valid
            // across connections.
            SMCTransport& transport = t % 2 == 0 ? static_cast<SMCTransport&>(shared) : own;
            for (int i = 0; i < kCalls; ++i) {
                Record output{};
                const auto code = transport.call(*handle, kSMCSelector,
                                                 testing::makeRequest("F0Mx", kCommandReadBytes, 2), output);
                // The record starts zeroed, so 0x60 in the first value byte shows that the reply
                // filled it.
                if (code != kReturnSuccess || output[kBytesOffset] != 0x60) ++failures;
            }
        });
    }
    SimulatorClient control(socketPath);
    const auto fans = control.control(R"({"command": "fans"})");
    // The joins come before the fatal assertion below: returning from the test with joinable
    // threads would end the process through std::terminate.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_TRUE(fans.json) << fans.error;
    EXPECT_NE(fans.json->find("\"fans\""), std::string::npos);
    EXPECT_EQ(smc.journal().size(), static_cast<std::size_t>(kThreads * kCalls));
}

TEST_F(ServedSMC, AGoneDaemonGivesFailureCodesNotCrashes) {
    SimulatorClient client(socketPath);
    const auto handle = client.open();
    ASSERT_TRUE(handle);
    stop();
    // The pooled connection now leads nowhere; sending on it must not raise SIGPIPE.
    callOrFail(client, *handle, testing::makeRequest("F0Mx", kCommandReadKeyInfo), kReturnError);
    callOrFail(client, *handle, testing::makeRequest("F0Mx", kCommandReadKeyInfo), kReturnError);
    EXPECT_FALSE(client.open());
    EXPECT_FALSE(client.control(R"({"command": "fans"})").json);
}

TEST_F(ServedSMC, MalformedFramesCloseOnlyTheirConnection) {
    auto address = net::UnixAddress::make(socketPath);
    ASSERT_TRUE(address.ok());
    // A raw connection is needed to send bytes that the client would not. The timeouts turn a
    // silent server into a failed test instead of a hang.
    auto raw = net::connectTo(
        *address, net::Timeouts{std::chrono::seconds(5), std::chrono::seconds(5), std::chrono::seconds(5)});
    ASSERT_TRUE(raw) << raw.error().message;
    // Four length bytes that claim over two billion bytes in either byte order, then a single
    // payload byte. The server has to refuse on the length alone, as the rest does not come.
    const std::uint8_t oversized[] = {0xFF, 0xFF, 0xFF, 0x7F, 0x02};
    ASSERT_TRUE(net::sendAll(raw->get(), oversized));
    std::uint8_t header[4];
    ASSERT_TRUE(net::receiveExact(raw->get(), header));
    std::vector<std::uint8_t> payload(wire::load32(header));
    ASSERT_TRUE(net::receiveExact(raw->get(), payload));
    EXPECT_EQ(payload[0], static_cast<std::uint8_t>(wire::MessageType::Error));
    std::uint8_t more;
    // recv gives 0 for an orderly close; a timeout would give -1 and fail the check.
    EXPECT_EQ(::recv(raw->get(), &more, 1, 0), 0) << "the server hangs up after the error";

    SimulatorClient client(socketPath);
    EXPECT_TRUE(client.open()) << "other clients are still served";
}

TEST(SimulatorServerSocket, RefusesPathsItMustNotTakeOver) {
    tessary::testing::TempDir folder;
    SimulatedSMC smc{*loadShippedProfile("intel").profile};
    // If a create() succeeded by mistake, its error would lack the expected text and the find()
    // checks would fail.
    auto errorFor = [&](const std::string& path) { return SimulatorServer::create(smc, path, {}).error; };
    // A socket address holds about a hundred path bytes (108 on Linux), so a 120-character name is
    // too long in whatever folder.
    EXPECT_NE(errorFor((folder.path() / std::string(120, 'x')).string()).find("longer than"),
              std::string::npos);
    EXPECT_NE(errorFor("").find("empty"), std::string::npos);
    EXPECT_FALSE(SimulatorClient("").open());

    const auto regular = folder.path() / "file";
    std::ofstream(regular) << "keep me";
    EXPECT_NE(errorFor(regular.string()).find("not a socket"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(regular));

    const std::string path = (folder.path() / "live.sock").string();
    // This server listens from create() on, without run(), which is enough for the second create()
    // to be refused.
    auto first = SimulatorServer::create(smc, path, {});
    ASSERT_TRUE(first.server) << first.error;
    EXPECT_NE(errorFor(path).find("already listens"), std::string::npos);
}

}  // namespace
}  // namespace tessary::smc
