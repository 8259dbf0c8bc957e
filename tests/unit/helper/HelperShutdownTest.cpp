/*
 * Exercises what happens to the fans when the process exits: they go back to automatic control,
 * within a deadline, and the outcome is both returned and logged. The fixture tests run against a
 * simulated SMC and compare the return value, the fan modes and the log lines. The timeout tests
 * block the work on purpose with a deadline of zero, then release it and wait for the abandoned
 * worker to end, so it does not linger into later tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "helper/HelperShutdown.hpp"
#include "tests/unit/helper/HandlerTestSupport.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using testing::addFloatFan;
using testing::addReadOnly;
using testing::Bytes;
using testing::CapturedReply;
using testing::HandlerRig;
using testing::setSensor;

// No test waits for this: work that finishes returns at once, and the deadline only matters
// for work that never does, which the tests give a deadline of zero.
constexpr auto kAmpleDeadline = std::chrono::hours(1);

// At the fixture's 60 degrees this ramp is half covered, so it asks for 20 + 0.5 * 80 = 60
// percent.
const std::string kRampCurve =
    R"({"name":"Ramp","points":[{"temperatureC":40,"rpmPercent":20},{"temperatureC":80,"rpmPercent":100}]})";

// The sink captures other categories as well, so filtering on "Front" lets the tests compare whole
// lists without handler messages in between.
std::vector<std::string> frontLines(const log::CaptureSink& sink) {
    std::vector<std::string> lines;
    for (const auto& entry : sink.entries()) {
        if (entry.category == "Front") lines.push_back(entry.message);
    }
    return lines;
}

// Two fans with mode keys and FNum 2: the curve drives both; fan 1 also stands for a fan an
// earlier process left manual when the curve is not started.
class ExitHandBackTest : public ::testing::Test {
protected:
    // The fans and keys must exist before a test uses the handler; the sensor gives the curve a
    // temperature to act on.
    ExitHandBackTest() {
        addFloatFan(*rig.sim, 0, 1200, 5000);
        addFloatFan(*rig.sim, 1, 1000, 3000);
        addReadOnly(*rig.sim, "FNum", "ui8 ", {2});
        setSensor(*rig.sim, "Tp01", 60.0f);
    }
    HandlerRig rig;
};

TEST_F(ExitHandBackTest, StopsTheCurveAndHandsEveryFanBack) {
    CapturedReply applied;
    rig.handler->applyCurve({kRampCurve.begin(), kRampCurve.end()}, applied.block());
    // Advancing by zero fires what is already due and then waits for the curve queue, so the first
    // tick is complete before the fan modes are read.
    rig.advance(0s);
    // Without these preconditions the test could pass on fans that had been automatic all along.
    ASSERT_TRUE(rig.sim->fans()[0].manual);
    ASSERT_TRUE(rig.sim->fans()[1].manual);

    EXPECT_EQ(handBackFansForExit(rig.handler, kAmpleDeadline), ExitHandBack::AllAutomatic);
    for (const auto& fan : rig.sim->fans()) EXPECT_FALSE(fan.manual) << fan.index;
    EXPECT_FALSE(rig.handler->activeCurveData());
    // No timer may remain, since a later tick could take the fans back to manual after the
    // hand-back.
    EXPECT_EQ(rig.scheduler->pendingCount(), 0u);
    EXPECT_TRUE(rig.handler->manualFanIds().empty());
    EXPECT_EQ(frontLines(*rig.sink),
              std::vector<std::string>{"Exiting: fans 0, 1 handed back to automatic control"});
}

TEST_F(ExitHandBackTest, HandsBackAFanNobodyInThisProcessSet) {
    // The key is written straight to the simulator, past the handler, so the hand-back cannot rely
    // on the handler's own list of manual fans.
    ASSERT_EQ(rig.sim->writeKey("F1md", Bytes{1}), smc::kReturnSuccess);
    EXPECT_EQ(handBackFansForExit(rig.handler, kAmpleDeadline), ExitHandBack::AllAutomatic);
    EXPECT_FALSE(rig.sim->fans()[1].manual);
}

TEST_F(ExitHandBackTest, SaysWhatItCouldNotDo) {
    // Each case sets a fault and names the outcome and log lines it must produce. In the second,
    // fan 0 was never manual yet is still reported as handed back, and the failure on fan 1 does
    // not suppress that line.
    struct Case {
        const char* what;
        std::function<void(smc::SimulatedSMC&)> fault;
        ExitHandBack outcome;
        std::vector<std::string> lines;
    } cases[] = {
        {"no SMC",
         [](smc::SimulatedSMC& sim) { sim.setServiceAbsent(true); },
         ExitHandBack::SMCUnavailable,
         {"Exiting: cannot open SMC connection; fans left as they are"}},
        {"fan 1 refuses",
         [](smc::SimulatedSMC& sim) {
             // This write has to come before the failures are armed, or it would be rejected too
             // and fan 1 would never become manual.
             ASSERT_EQ(sim.writeKey("F1md", Bytes{1}), smc::kReturnSuccess);
             sim.failNextCalls("F1md", 10, smc::kReturnError, smc::kCommandWriteBytes);
         },
         ExitHandBack::SomeStayedManual,
         {"Exiting: fan 0 handed back to automatic control",
          "Exiting: Cannot return fan 1 to automatic mode (mode key write rejected)"}},
    };
    for (const auto& c : cases) {
        // A fresh rig for each case keeps armed faults and captured lines from carrying over into
        // the next one.
        HandlerRig local;
        addFloatFan(*local.sim, 0, 1200, 5000);
        addFloatFan(*local.sim, 1, 1000, 3000);
        addReadOnly(*local.sim, "FNum", "ui8 ", {2});
        c.fault(*local.sim);
        EXPECT_EQ(handBackFansForExit(local.handler, kAmpleDeadline), c.outcome) << c.what;
        EXPECT_EQ(frontLines(*local.sink), c.lines) << c.what;
    }
}

// An SMC that does not answer until the test lets it.
class HungTransport final : public smc::SMCTransport {
public:
    std::optional<smc::ConnectionHandle> open() override {
        // Waiting on the condition variable gives up the mutex, which lets waitUntilEntered and
        // release take it while this call is still blocked. The flag entered_ is set first so the
        // test can tell that the worker has got this far.
        std::unique_lock<std::mutex> guard(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(guard, [&] { return released_; });
        return 1;
    }
    smc::ReturnCode call(smc::ConnectionHandle, std::uint32_t, const smc::Record&, smc::Record&) override {
        return smc::kReturnError;
    }
    void close(smc::ConnectionHandle) override {}

    bool waitUntilEntered() {
        std::unique_lock<std::mutex> guard(mutex_);
        // The wait is bounded, so a worker that never arrives fails the test instead of hanging
        // it.
        return changed_.wait_for(guard, 10s, [&] { return entered_; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(mutex_);
        // The flag stays set, so any later open returns without blocking.
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;  // guards entered_ and released_
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

// Once let go, every call fails at once, so the hand-back that was left running ends quickly.
TEST(ExitHandBackHungTest, AnSMCThatDoesNotAnswerCannotHoldTheExit) {
    auto sink = std::make_shared<log::CaptureSink>();
    log::ScopedSink scoped(sink);
    auto hung = std::make_shared<HungTransport>();
    auto handler = SMCHelperHandler::create(hung, ThreadSleeper::instance(),
                                            std::make_shared<dispatch::ManualTimerScheduler>());
    // A weak pointer observes the handler without keeping it alive. Because the test moves its own
    // reference into the call below, expiry shows that the worker has dropped the last one.
    std::weak_ptr<SMCHelperHandler> watched = handler;

    EXPECT_EQ(handBackFansForExit(std::move(handler), 0ms), ExitHandBack::TimedOut);
    EXPECT_EQ(frontLines(*sink),
              std::vector<std::string>{
                  "Exiting: handing the fans back did not finish within 0 ms; exiting anyway"});

    // The worker is still inside the SMC call; once it returns the worker lets go of the handler.
    ASSERT_TRUE(hung->waitUntilEntered());
    hung->release();
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (!watched.expired() && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
    EXPECT_TRUE(watched.expired());
}

TEST(RunWithDeadlineTest, ReportsWhetherTheWorkFinishedInTime) {
    std::atomic<bool> ran{false};
    // Capturing ran by reference is fine here because a true result means the work has finished
    // before the local goes out of scope.
    EXPECT_TRUE(runWithDeadline([&] { ran = true; }, kAmpleDeadline));
    EXPECT_TRUE(ran);

    // Shared with the worker, which outlives the call that gave up on it.
    struct Gate {
        std::mutex mutex;  // guards go
        std::condition_variable changed;
        bool go = false;
        std::atomic<bool> finished{false};
    };
    // The lambda copies this pointer, so the gate lives until both the test and the worker are
    // done with it.
    auto gate = std::make_shared<Gate>();
    EXPECT_FALSE(runWithDeadline(
        [gate] {
            {
                std::unique_lock<std::mutex> guard(gate->mutex);
                // The predicate covers either order: if go is set before the worker gets here, the
                // wait returns at once and no notification is missed.
                gate->changed.wait(guard, [&] { return gate->go; });
            }
            gate->finished = true;
        },
        0ms));
    {
        std::lock_guard<std::mutex> guard(gate->mutex);
        gate->go = true;
        gate->changed.notify_all();
    }
    // Polling ends after ten seconds at the latest, and the final check then reports a worker that
    // never finished.
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (!gate->finished && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
    EXPECT_TRUE(gate->finished);
}

}  // namespace
}  // namespace tessary
