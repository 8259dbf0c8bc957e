// Several clients at once against the real helper; under ThreadSanitizer the helper itself
// is built with it too, so a race in the front or the handler ends the helper and fails here.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/integration/helper/HelperProcesses.hpp"

namespace tessary::testing {
namespace {

using helperwire::Reply;
using helperwire::Request;

TEST(HelperConcurrencyTest, ConcurrentClientsAreEachAnsweredInOrder) {
    TESSARY_REQUIRE_ROOT();
    makeRootOnly(ownExecutable());
    HelperProcesses processes(ownExecutable());
    ASSERT_TRUE(processes.up()) << processes.helper().err();

    constexpr int kClients = 8;
    constexpr int kRounds = 10;
    const std::string curve =
        R"({"name":"c","points":[{"temperatureC":30,"rpmPercent":10},{"temperatureC":90,"rpmPercent":90}]})";
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            auto connected = helperwire::SMCHelperClient::connect(processes.helperSocket().string());
            if (!connected) {
                failures[c] = "cannot connect";
                return;
            }
            auto& client = connected.value();
            const std::vector<Request> round = {Request::setFanSpeed(c % 2, 2000 + c * 100, 1200, 6000),
                                                Request::getVersion(),
                                                Request::applyCurve({curve.begin(), curve.end()}),
                                                Request::resetFan(c % 2), Request::stopCurve()};
            for (int r = 0; r < kRounds && failures[c].empty(); ++r) {
                for (const Request& request : round) {
                    auto reply = client.call(request);
                    if (!reply) {
                        failures[c] = reply.error().message;
                        break;
                    }
                    const Reply& answer = *reply;
                    bool expected = request.operation == helperwire::Operation::GetVersion
                                        ? answer == Reply(helperwire::VersionReply{"1.0.3"})
                                        : answer == Reply(helperwire::StatusReply{true, std::nullopt});
                    if (!expected) {
                        failures[c] = "unexpected reply to operation " +
                                      std::to_string(static_cast<int>(request.operation));
                        break;
                    }
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& failure : failures) EXPECT_EQ(failure, "");

    auto last = connectTo(processes.helperSocket());
    // A set on one connection racing a reset on another can leave a fan manual that the
    // helper's own bookkeeping does not list; reset-all still finds it through the fan count.
    auto reply = last.call(Request::resetAllFans());
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(*reply, Reply(helperwire::StatusReply{true, std::nullopt}));
    EXPECT_EQ(processes.mode(0), "auto");
    EXPECT_EQ(processes.mode(1), "auto");
    EXPECT_TRUE(processes.helper().running()) << processes.helper().err();
}

}  // namespace
}  // namespace tessary::testing
