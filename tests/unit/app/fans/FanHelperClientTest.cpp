/*
 * Drives SocketFanHelper over a real Unix-domain socket against a server thread in the same
 * process. A client call arrives as a frame at FakeHelperServer, whose wire exporter turns it into
 * a call on RecordingProtocol, and the reply returns as the frame the server writes. The Behaviour
 * value picks where that path is cut, which lets the tests check error kinds, reconnecting and
 * time-outs. The recorded vectors have no lock of their own, so the tests read them only after the
 * operations that fill them have returned.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "Services/SMCHelperWire.hpp"
#include "app/fans/FanHelperClient.hpp"
#include "platform/base/UniqueFd.hpp"
#include "platform/net/ListeningSocket.hpp"
#include "platform/xpc/FramedSocket.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary::app {
namespace {

// A helper that records what reached it and answers from a script.
class RecordingProtocol final : public SMCHelperProtocol {
public:
    // Each entry is {fanId, rpm, minRPM, maxRPM} in order of arrival, so speeds[i][1] is the speed
    // asked for.
    std::vector<std::array<std::int64_t, 4>> speeds;
    std::vector<std::string> curves;
    // While set, operations other than getVersion are answered with false and this text, though
    // speeds and curves are still recorded. The server thread reads it without a lock, so change
    // it only between operations.
    std::optional<std::string> failWith;

    void setFanSpeed(std::int64_t fanId, std::int64_t rpm, std::int64_t minRPM, std::int64_t maxRPM,
                     HelperReply reply) override {
        speeds.push_back({fanId, rpm, minRPM, maxRPM});
        answer(reply);
    }
    void resetFan(std::int64_t, HelperReply reply) override { answer(reply); }
    void resetAllFans(HelperReply reply) override { answer(reply); }
    void applyCurve(std::vector<std::uint8_t> curveJSON, HelperReply reply) override {
        curves.emplace_back(curveJSON.begin(), curveJSON.end());
        answer(reply);
    }
    void stopCurve(HelperReply reply) override { answer(reply); }
    // Does not look at failWith. The first test compares this constant with a literal, so a new
    // helper version means changing that literal too.
    void getVersion(VersionReply reply) override { reply(kSMCHelperVersion); }

private:
    void answer(const HelperReply& reply) {
        if (failWith)
            reply(false, *failWith);
        else
            reply(true, std::nullopt);
    }
};

// CloseAfterAnswer stands for a helper that restarted, or closed an idle connection, between two
// operations.
enum class Behaviour { Serve, CloseAtOnce, NeverAnswer, CloseAfterAnswer };

// A listening socket whose one thread serves each connection as `behaviour` says.
class FakeHelperServer {
public:
    // Binds before it starts the thread, so a client made after this constructor finds the socket
    // already listening, and serve() finds listener_ filled.
    FakeHelperServer(std::string path, Behaviour behaviour, std::shared_ptr<RecordingProtocol> protocol)
        : path_(std::move(path)), behaviour_(behaviour), exporter_(protocol) {
        auto address = net::UnixAddress::make(path_);
        EXPECT_TRUE(address.ok());
        auto bound = net::ListeningSocket::bind(*address, net::ListenOptions{0600, 4, false, 0});
        EXPECT_TRUE(bound.ok()) << bound.error().message;
        listener_.emplace(std::move(bound).value());
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes a thread blocked in accept(), and the join must come before the members
    // that serve() uses are destroyed. A connection still being served holds the thread in
    // readFrame(), which the listener's shutdown does not end. That is why the tests declare the
    // client after the server: it is destroyed first.
    ~FakeHelperServer() {
        stopping_ = true;
        ::shutdown(listener_->fd(), SHUT_RDWR);
        thread_.join();
    }

    // Does not wait. It suits tests whose operations were answered, because a connection is
    // counted before its first frame is read.
    int connections() const { return connections_; }
    /// The connections accepted once there are `n` (the server thread accepts in its own time),
    /// or fewer when that does not happen within a generous bound.
    int connectionsOnceThereAre(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate accepts more than `n`, and the real count is returned, so a caller that
        // compares for equality also notices a surplus connection.
        accepted_.wait_for(lock, std::chrono::seconds(10), [&] { return connections_ >= n; });
        return connections_;
    }

private:
    void serve() {
        while (!stopping_) {
            auto accepted = listener_->accept();
            if (!accepted) return;
            UniqueFd client = std::move(accepted).value();
            {
                // The counter is atomic, yet it is raised under the mutex. Otherwise the increment
                // and the notify could both fall between a waiter's check and its sleep, and the
                // wake-up would be lost.
                std::lock_guard<std::mutex> guard(mutex_);
                ++connections_;
            }
            accepted_.notify_all();
            // Going round the loop destroys `client`, so the peer sees its connection closed with
            // nothing read or answered.
            if (behaviour_ == Behaviour::CloseAtOnce) continue;
            xpc::FramedSocket socket(std::move(client));
            for (;;) {
                auto frame = socket.readFrame();
                if (frame.status != xpc::FrameStatus::Ok) break;
                // Reading on without replying keeps the connection open, so only the client's own
                // time-out can end the call. Once the client closes, readFrame() stops returning
                // Ok and the next connection can be accepted.
                if (behaviour_ == Behaviour::NeverAnswer) continue;
                socket.writeFrame(exporter_.handleMessage(frame.body));
                // The answer is written before the socket is destroyed, so this operation succeeds
                // and the loss matters only to the next one.
                if (behaviour_ == Behaviour::CloseAfterAnswer) break;
            }
        }
    }

    std::string path_;
    Behaviour behaviour_;
    helperwire::SMCHelperWireExporter exporter_;
    std::optional<net::ListeningSocket> listener_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable accepted_;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

class FanHelperClientTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    std::string path = (dir.path() / "helper.sock").string();
    std::shared_ptr<RecordingProtocol> protocol = std::make_shared<RecordingProtocol>();
};

TEST_F(FanHelperClientTest, OperationsReachTheHelperAndItsAnswersComeBack) {
    FakeHelperServer server(path, Behaviour::Serve, protocol);
    SocketFanHelper helper(path);
    auto version = helper.version();
    ASSERT_TRUE(version.ok()) << version.error().message;
    EXPECT_EQ(*version, "1.0.3");
    ASSERT_TRUE(helper.setFanSpeed(1, 3000, 1300, 6400).ok());
    ASSERT_TRUE(helper.applyCurve({'{', '}'}).ok());
    EXPECT_TRUE(helper.stopCurve().ok());
    EXPECT_TRUE(helper.resetAllFans().ok());
    EXPECT_EQ(protocol->speeds, (std::vector<std::array<std::int64_t, 4>>{{1, 3000, 1300, 6400}}));
    EXPECT_EQ(protocol->curves, (std::vector<std::string>{"{}"}));

    // The server's exporter shares this object, so the running server changes its answers at once.
    // The text must come back unaltered, as a Failure and not as a connection error.
    protocol->failWith = "Cannot open SMC connection";
    Status refused = helper.resetAllFans();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::Failure);
    EXPECT_EQ(refused.error().message, "Cannot open SMC connection");
}

TEST_F(FanHelperClientTest, MissingHelperTellsTheUserToStartIt) {
    // No server is created here, so nothing listens at the path in the temporary directory.
    SocketFanHelper helper(path);
    auto version = helper.version();
    ASSERT_FALSE(version.ok());
    EXPECT_EQ(version.error().kind, ErrorKind::Unavailable);
    EXPECT_NE(version.error().message.find("not running"), std::string::npos);
    EXPECT_NE(version.error().message.find("systemctl start com.orvane.Tessary.SMCHelper.socket"),
              std::string::npos);
}

TEST_F(FanHelperClientTest, RefusingHelperSaysThisApplicationIsNotItsClient) {
    FakeHelperServer server(path, Behaviour::CloseAtOnce, protocol);
    SocketFanHelper helper(path);
    Status refused = helper.resetAllFans();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::Unavailable);
    EXPECT_NE(refused.error().message.find("refused this application"), std::string::npos);
    EXPECT_NE(refused.error().message.find("TESSARY_HELPER_CLIENT"), std::string::npos);
}

TEST_F(FanHelperClientTest, SilentHelperCostsATimeoutNotAHang) {
    FakeHelperServer server(path, Behaviour::NeverAnswer, protocol);
    // The kernel's receive time-out does the waiting; kept tiny so the test stays quick.
    SocketFanHelper helper(path, std::chrono::milliseconds(50), std::chrono::milliseconds(20));
    Status late = helper.stopCurve();
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().kind, ErrorKind::Timeout);
    // The 20 ms given as the last constructor argument is reported in seconds: 20 / 1000 = 0.02.
    EXPECT_NE(late.error().message.find("did not answer within 0.02 s"), std::string::npos)
        << late.error().message;
}

TEST_F(FanHelperClientTest, OneConnectionServesEveryOperationAndALostOneIsMadeAgain) {
    struct Case {
        Behaviour behaviour;
        int connections;  // for five operations
    };
    for (const Case& c : {Case{Behaviour::Serve, 1}, Case{Behaviour::CloseAfterAnswer, 5}}) {
        SCOPED_TRACE(c.connections);
        auto recorded = std::make_shared<RecordingProtocol>();
        // Each case has its own path, helper-1.sock or helper-5.sock, so the second bind does not
        // depend on what the first left behind.
        const std::string socket =
            (dir.path() / ("helper-" + std::to_string(c.connections) + ".sock")).string();
        FakeHelperServer server(socket, c.behaviour, recorded);
        SocketFanHelper helper(socket);
        // Runs for 2000, 2100, 2200, 2300 and 2400, the five operations that the connection counts
        // in the cases assume.
        for (std::int64_t rpm = 2000; rpm < 2500; rpm += 100) {
            Status set = helper.setFanSpeed(0, rpm, 1300, 6400);
            ASSERT_TRUE(set.ok()) << set.error().message;
        }
        EXPECT_EQ(server.connections(), c.connections);
        // Each operation reached the helper once, in order.
        ASSERT_EQ(recorded->speeds.size(), 5u);
        for (std::size_t i = 0; i < 5; ++i)
            EXPECT_EQ(recorded->speeds[i][1], 2000 + 100 * static_cast<int>(i));
    }
}

TEST_F(FanHelperClientTest, OperationsFromSeveralThreadsShareTheOneConnection) {
    FakeHelperServer server(path, Behaviour::Serve, protocol);
    SocketFanHelper helper(path);
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int thread = 0; thread < 4; ++thread)
        callers.emplace_back([&, thread] {
            for (int i = 0; i < 25; ++i)
                if (!helper.setFanSpeed(thread, 2000 + i, 1300, 6400).ok()) ++failures;
        });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(failures, 0);
    // 4 threads times 25 calls. The order between threads is not fixed, so only the total is
    // checked.
    EXPECT_EQ(protocol->speeds.size(), 100u);
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(FanHelperClientTest, AnOperationAfterATimeOutIsNotAnsweredByTheLateReply) {
    FakeHelperServer server(path, Behaviour::NeverAnswer, protocol);
    SocketFanHelper helper(path, std::chrono::milliseconds(50), std::chrono::milliseconds(20));
    ASSERT_FALSE(helper.stopCurve().ok());
    ASSERT_FALSE(helper.stopCurve().ok());
    // The connection that timed out was closed, not used again.
    EXPECT_EQ(server.connectionsOnceThereAre(2), 2);
}

TEST(FanHelperSocketPath, EnvironmentElseTheDocumentedDefault) {
    {
        // The inner scope ends this override before the next one for the same variable begins.
        testing::ScopedEnv env("TESSARY_HELPER_SOCKET", "/tmp/elsewhere.sock");
        EXPECT_EQ(helperSocketPathFromEnvironment(), "/tmp/elsewhere.sock");
    }
    testing::ScopedEnv env("TESSARY_HELPER_SOCKET", nullptr);
    EXPECT_EQ(helperSocketPathFromEnvironment(), "/run/tessary/com.orvane.Tessary.SMCHelper.sock");
}

}  // namespace
}  // namespace tessary::app
