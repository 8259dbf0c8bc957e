#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "app/fans/FanTools.hpp"

namespace tessary::app {
namespace {

using nlohmann::json;

// A helper whose curve call waits until the test opens the gate, and which counts how many
// calls are inside it at once.
class GatedHelper final : public FanHelper {
public:
    Result<std::string> version() override { return std::string("1.0.3"); }
    Status setFanSpeed(std::int64_t, std::int64_t, std::int64_t, std::int64_t) override {
        return enter("setFanSpeed");
    }
    Status resetFan(std::int64_t) override { return enter("resetFan"); }
    Status resetAllFans() override { return enter("resetAllFans"); }
    Status stopCurve() override { return enter("stopCurve"); }
    Status applyCurve(std::vector<std::uint8_t>) override {
        std::unique_lock<std::mutex> guard(mutex);
        ++inside;
        mostInside = std::max(mostInside, inside);
        calls.push_back("applyCurve");
        inCurve = true;
        changed.notify_all();
        changed.wait(guard, [this] { return gateOpen; });
        --inside;
        return {};
    }

    void waitUntilInCurve() {
        std::unique_lock<std::mutex> guard(mutex);
        changed.wait(guard, [this] { return inCurve; });
    }
    void openGate() {
        std::lock_guard<std::mutex> guard(mutex);
        gateOpen = true;
        changed.notify_all();
    }

    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    std::vector<std::string> calls;
    int inside = 0;
    int mostInside = 0;
    bool inCurve = false;
    bool gateOpen = false;

private:
    Status enter(const char* name) {
        std::lock_guard<std::mutex> guard(mutex);
        mostInside = std::max(mostInside, inside + 1);
        calls.push_back(name);
        return {};
    }
};

class FixedSource final : public FanSource {
public:
    FanSet readFans() override {
        return {{{0, "Fan 0", 1200.0, 1200.0, 6000.0, false}, {1, "Fan 1", 1300.0, 1300.0, 6400.0, false}},
                true};
    }
};

// While one command waits on the helper, the tools still answer what they remember and show
// the fans; a second command waits its turn, so the helper hears one command at a time and what
// is remembered is what it heard last.
TEST(FanToolsTurnTest, CommandsTakeTurnsWithoutBlockingReaders) {
    auto helper = std::make_shared<GatedHelper>();
    FanTools tools(helper, std::make_shared<FixedSource>(), builtInCurves());

    std::thread curve([&] { EXPECT_TRUE(tools.setFanCurve({{"curve", "balanced"}}).ok()); });
    helper->waitUntilInCurve();

    EXPECT_EQ(tools.activeCurve(), std::nullopt);
    EXPECT_FALSE(tools.curves().empty());
    auto status = tools.getFanStatus(json::object());
    ASSERT_TRUE(status.ok()) << status.error().message;
    EXPECT_EQ(status->json["fans"].size(), 2u);

    std::thread reset([&] { EXPECT_TRUE(tools.resetFansToAuto(json::object()).ok()); });
    helper->openGate();
    curve.join();
    reset.join();

    std::lock_guard<std::mutex> guard(helper->mutex);
    EXPECT_EQ(helper->calls, (std::vector<std::string>{"applyCurve", "resetAllFans"}));
    EXPECT_EQ(helper->mostInside, 1);
    EXPECT_EQ(tools.activeCurve(), std::nullopt);
}

}  // namespace
}  // namespace tessary::app
