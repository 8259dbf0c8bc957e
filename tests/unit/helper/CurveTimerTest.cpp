/*
 * Drives the helper's fan curve against a simulated SMC and a manual clock, then judges it by the
 * journal of key writes, the log and the replies. Applying a curve starts a timer; its ticks run
 * on the curve queue, read the temperature under Tp01 and write mode and target for both fans.
 * Stopping the curve or resetting all fans ends the timer and hands the fans back. The last tests
 * put a gate between handler and simulator that holds a tick in mid-read, so its race with a stop
 * runs in a fixed order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "helper/SMCHelperHandler.hpp"
#include "tests/unit/helper/HandlerTestSupport.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using testing::addFloatFan;
using testing::Bytes;
using testing::CapturedReply;
using testing::floatBytes;
using testing::HandlerRig;
using testing::setSensor;
using testing::writesTo;

// One-byte contents of the mode keys F0md and F1md, as the journal records them.
const Bytes kAutomatic{0};
const Bytes kManual{1};

// Turns text into the raw bytes applyCurve takes, without a closing zero byte.
std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// 40 °C → 20 %, 80 °C → 100 %.
const std::string kRampCurve =
    R"({"name":"Ramp","points":[{"temperatureC":40,"rpmPercent":20},{"temperatureC":80,"rpmPercent":100}]})";

// Two fans: 1200–5000 and 1000–3000 RPM, CPU sensor Tp01.
class CurveTest : public ::testing::Test {
protected:
    // Fans and sensor are in place before a curve is applied, so the first tick finds them. The
    // starting 60 °C lies in the middle of the ramp.
    explicit CurveTest(std::shared_ptr<smc::SMCTransport> transport = nullptr) : rig(std::move(transport)) {
        addFloatFan(*rig.sim, 0, 1200, 5000);
        addFloatFan(*rig.sim, 1, 1000, 3000);
        setSensor(*rig.sim, "Tp01", 60.0f);
    }

    // Requires exactly one reply, delivered before applyCurve returns. No tick runs here; that
    // takes a later rig.advance. A failed ASSERT leaves only this helper, so the calling test goes
    // on.
    void apply(const std::string& json, bool expectSuccess = true) {
        CapturedReply reply;
        rig.handler->applyCurve(bytesOf(json), reply.block());
        ASSERT_EQ(reply.calls, 1);
        ASSERT_EQ(reply.success, expectSuccess) << reply.message.value_or("");
    }

    // Leaves the reply unchecked, because the tests expect different outcomes from a stop.
    CapturedReply stop() {
        CapturedReply reply;
        rig.handler->stopCurve(reply.block());
        return reply;
    }

    HandlerRig rig;
};

TEST_F(CurveTest, FirstTickRunsAtOnceThenEveryFiveSeconds) {
    apply(kRampCurve);
    rig.advance(0s);
    // 60 °C → 60 %: 1200 + 0.6 × 3800 = 3480; 1000 + 0.6 × 2000 = 2200.
    EXPECT_EQ(writesTo(*rig.sim, "F0Tg"), std::vector<Bytes>{floatBytes(3480)});
    EXPECT_EQ(writesTo(*rig.sim, "F1Tg"), std::vector<Bytes>{floatBytes(2200)});
    EXPECT_EQ(rig.handler->manualFanIds(), (std::set<std::int64_t>{0, 1}));
    EXPECT_EQ(rig.countLines("Applying curve: Ramp"), 1u);

    rig.advance(4999ms);
    EXPECT_EQ(writesTo(*rig.sim, "F0Tg").size(), 1u);
    setSensor(*rig.sim, "Tp01", 70.0f);
    rig.advance(1ms);
    // The journal keeps the earlier write. 70 °C → 80 %: 1200 + 0.8 × 3800 = 4240.
    EXPECT_EQ(writesTo(*rig.sim, "F0Tg"), (std::vector<Bytes>{floatBytes(3480), floatBytes(4240)}));
    rig.advance(5s);
    EXPECT_EQ(writesTo(*rig.sim, "F0Tg").size(), 3u);
    EXPECT_TRUE(rig.sleeper.sleeps().empty());
}

TEST_F(CurveTest, WatchdogActsOnlyAboveNinetyFive) {
    // At 95.0 the ramp, flat beyond its last point, asks for 100 % itself. At 95.5 the targets are
    // the same, so the log line alone shows that the watchdog acted. 50 °C → 40 %: 1200 + 0.4 ×
    // 3800 = 2720 and 1000 + 0.4 × 2000 = 1800.
    struct Case {
        float celsius;
        float fan0;
        float fan1;
        bool watchdog;
    } cases[] = {
        {95.0f, 5000, 3000, false},  // the curve's own 100 %
        {95.5f, 5000, 3000, true},
        {50.0f, 2720, 1800, false},  // back below: the curve again (40 %)
    };
    apply(kRampCurve);
    bool first = true;
    for (const auto& c : cases) {
        // The reading must be set before the clock moves, since the tick reads it then. Clearing
        // the journal and the log lets each row be judged by its own tick.
        setSensor(*rig.sim, "Tp01", c.celsius);
        rig.sim->clearJournal();
        rig.sink->clear();
        // The first tick is due as soon as the curve is applied; the later ones need a full
        // interval.
        rig.advance(first ? 0s : 5s);
        first = false;
        EXPECT_EQ(writesTo(*rig.sim, "F0Tg"), std::vector<Bytes>{floatBytes(c.fan0)}) << c.celsius;
        EXPECT_EQ(writesTo(*rig.sim, "F1Tg"), std::vector<Bytes>{floatBytes(c.fan1)}) << c.celsius;
        EXPECT_EQ(rig.countLines("Thermal watchdog: CPU at 95.500000\u00b0C \u2014 forcing all fans max"),
                  c.watchdog ? 1u : 0u)
            << c.celsius;
    }
}

TEST_F(CurveTest, WatchdogLineIsAnError) {
    // Already too hot before the curve is applied, so the very first tick has to raise the alarm.
    setSensor(*rig.sim, "Tp01", 101.25f);
    apply(kRampCurve);
    rig.advance(0s);
    bool found = false;
    for (const auto& entry : rig.sink->entries()) {
        if (entry.message == "Thermal watchdog: CPU at 101.250000\u00b0C \u2014 forcing all fans max") {
            // The right text is not enough: level and subsystem must match too. If the line
            // appeared more than once, the last one would decide.
            found = entry.level == log::Level::Error && entry.subsystem == kHelperLogSubsystem;
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(CurveTest, EmptyCurveDrivesFansAtHalfTheirRange) {
    apply(R"({"name":"Flat","points":[]})");
    rig.advance(0s);
    // Half of each range: 1200 + 0.5 × 3800 = 3100 and 1000 + 0.5 × 2000 = 2000.
    EXPECT_EQ(writesTo(*rig.sim, "F0Tg"), std::vector<Bytes>{floatBytes(3100)});
    EXPECT_EQ(writesTo(*rig.sim, "F1Tg"), std::vector<Bytes>{floatBytes(2000)});
}

TEST_F(CurveTest, ReapplyingReplacesTheCurveWithOneTimer) {
    apply(kRampCurve);
    rig.advance(0s);
    // Shifts the two timers apart: the old one would tick in 3 s, the new one's second tick comes
    // in 5 s.
    rig.advance(2s);
    rig.sim->clearJournal();
    // A single point at 0 °C also sets the speed for the 60 °C reading: 100 %.
    apply(R"({"name":"Full","points":[{"temperatureC":0,"rpmPercent":100}]})");
    // Counted before the clock moves, so the old deadline must already have been withdrawn by the
    // apply itself.
    EXPECT_EQ(rig.scheduler->pendingCount(), 1u);
    // The new curve starts at once, no reset of the fans in between.
    rig.advance(0s);
    EXPECT_EQ(writesTo(*rig.sim, "F0Tg"), std::vector<Bytes>{floatBytes(5000)});
    // A hand-back between the curves would show here as an automatic write ahead of the manual
    // one.
    EXPECT_TRUE(writesTo(*rig.sim, "F0md") == std::vector<Bytes>{kManual});
    // The old timer would have ticked 3 s from now; only the new one does, at 5 s.
    rig.advance(3s);
    EXPECT_EQ(writesTo(*rig.sim, "F0Tg").size(), 1u);
    rig.advance(2s);
    EXPECT_EQ(writesTo(*rig.sim, "F0Tg").size(), 2u);
    EXPECT_EQ(rig.handler->activeCurveData()->name, "Full");
}

TEST_F(CurveTest, InvalidCurveLeavesTheRunningOneAlone) {
    apply(kRampCurve);
    rig.advance(0s);
    CapturedReply reply;
    // The JSON is well formed, but the point lacks its rpmPercent. The curve must be checked
    // completely before the running one is touched.
    rig.handler->applyCurve(bytesOf(R"({"name":"Bad","points":[{"temperatureC":40}]})"), reply.block());
    EXPECT_FALSE(reply.success);
    EXPECT_EQ(reply.message, "Invalid curve JSON");
    EXPECT_EQ(rig.handler->activeCurveData()->name, "Ramp");
    rig.advance(5s);
    // One write from the first tick and one from this advance: the old timer kept its rhythm.
    EXPECT_EQ(writesTo(*rig.sim, "F0Tg").size(), 2u);
}

TEST_F(CurveTest, StopHandsTheFansBackAndEndsTheTicks) {
    apply(kRampCurve);
    rig.advance(0s);
    rig.sim->clearJournal();
    const auto reply = stop();
    EXPECT_TRUE(reply.success);
    EXPECT_FALSE(reply.message);
    // Exactly one mode write for the fan, so nothing took it back to manual after the hand-back.
    EXPECT_EQ(writesTo(*rig.sim, "F0md"), std::vector<Bytes>{kAutomatic});
    EXPECT_EQ(writesTo(*rig.sim, "F1md"), std::vector<Bytes>{kAutomatic});
    EXPECT_TRUE(rig.handler->manualFanIds().empty());
    EXPECT_FALSE(rig.handler->activeCurveData());
    EXPECT_FALSE(rig.handler->hasCurveTimer());
    // Ending a curve returns the fans without this line in the log.
    EXPECT_EQ(rig.countLines("All fans reset to auto"), 0u);
    rig.advance(30s);
    EXPECT_TRUE(writesTo(*rig.sim, "F0Tg").empty());
}

TEST_F(CurveTest, StopNamesTheFansThatStayedManual) {
    apply(kRampCurve);
    rig.advance(0s);
    // Only write commands to fan 1's mode key are rejected, so reads of it still work and fan 0 is
    // handed back normally.
    rig.sim->failNextCalls("F1md", 10, smc::kReturnError, smc::kCommandWriteBytes);
    const auto reply = stop();
    EXPECT_FALSE(reply.success);
    EXPECT_EQ(reply.message, "Cannot return fan 1 to automatic mode (mode key write rejected)");
    // The fan that could not be returned stays in the set, so that a later stop can try it again.
    // The curve and its timer end in spite of the failure.
    EXPECT_EQ(rig.handler->manualFanIds(), (std::set<std::int64_t>{1}));
    EXPECT_FALSE(rig.handler->activeCurveData());
    EXPECT_EQ(rig.scheduler->pendingCount(), 0u);
    // No curve is active now, yet the stop still has to deal with the fan left over from the first
    // attempt.
    EXPECT_TRUE(stop().success);
    EXPECT_TRUE(rig.handler->manualFanIds().empty());
}

TEST_F(CurveTest, ResetAllFansStopsTheCurve) {
    apply(kRampCurve);
    rig.advance(0s);
    CapturedReply reply;
    // The reset has to end the timer as well, or the next tick would take both fans over again.
    rig.handler->resetAllFans(reply.block());
    EXPECT_TRUE(reply.success);
    EXPECT_FALSE(rig.handler->activeCurveData());
    rig.sim->clearJournal();
    rig.advance(30s);
    EXPECT_TRUE(rig.sim->journal().empty());
}

TEST_F(CurveTest, SetFanSpeedAndResetFanDoNotStopTheCurve) {
    apply(kRampCurve);
    rig.advance(0s);
    CapturedReply set, reset;
    // Manual commands are accepted while a curve runs but last only until its next tick: the 4500
    // RPM set here give way to the ramp's 3480 at 60 °C, and fan 1 becomes manual again after its
    // reset.
    rig.handler->setFanSpeed(0, 4500, 1200, 5000, set.block());
    rig.handler->resetFan(1, reset.block());
    rig.advance(5s);
    // The next tick writes both fans again.
    EXPECT_EQ(writesTo(*rig.sim, "F0Tg").back(), floatBytes(3480));
    EXPECT_EQ(rig.handler->manualFanIds(), (std::set<std::int64_t>{0, 1}));
}

TEST_F(CurveTest, TicksWithoutSMCOrTemperatureDoNothingAndKeepRunning) {
    // Without the key, the first tick has no temperature and must write nothing. It must still
    // leave the timer running, so that the tick after the sensor's return can set the fans.
    rig.sim->removeKey("Tp01");
    apply(kRampCurve);
    rig.advance(0s);
    EXPECT_TRUE(testing::writtenKeys(*rig.sim).empty());
    setSensor(*rig.sim, "Tp01", 60.0f);
    rig.advance(5s);
    EXPECT_EQ(writesTo(*rig.sim, "F0Tg"), std::vector<Bytes>{floatBytes(3480)});
}

// Two fans (1200–5000, 1000–3000) driven by the ramp at 60 °C, then the sensor is lost.
TEST(CurveSensorLossTest, ThreeTicksWithoutATemperatureSendEveryFanToItsMaximum) {
    // The cases cover a missing key, readings that arrive but are not plausible, and failing
    // calls; all of them must count as no temperature. The 1000 failures are more than these few
    // ticks use up, so the loss lasts until the faults are cleared.
    struct Case {
        const char* what;
        std::function<void(smc::SimulatedSMC&)> loseSensor;
    } cases[] = {
        {"sensor gone", [](smc::SimulatedSMC& sim) { sim.removeKey("Tp01"); }},
        {"sensor reads 160", [](smc::SimulatedSMC& sim) { setSensor(sim, "Tp01", 160.0f); }},
        {"sensor reads 0", [](smc::SimulatedSMC& sim) { setSensor(sim, "Tp01", 0.0f); }},
        {"reads fail", [](smc::SimulatedSMC& sim) { sim.failNextCalls("Tp01", 1000, smc::kReturnError); }},
    };
    const std::string lostLine = "No plausible CPU temperature for 3 ticks \u2014 forcing all fans max";
    const std::string backLine =
        "CPU temperature readable again (60.000000\u00b0C) \u2014 applying the curve";
    for (const auto& c : cases) {
        // A new rig for each case, because the count of lost readings, the journal and the log
        // would otherwise carry over.
        HandlerRig rig;
        addFloatFan(*rig.sim, 0, 1200, 5000);
        addFloatFan(*rig.sim, 1, 1000, 3000);
        setSensor(*rig.sim, "Tp01", 60.0f);
        CapturedReply applied;
        rig.handler->applyCurve(bytesOf(kRampCurve), applied.block());
        rig.advance(0s);
        // Lost after one good tick, so the fans stand at 3480 and 2200 RPM when the count begins.
        c.loseSensor(*rig.sim);
        rig.sim->clearJournal();

        // Two ticks without a reading change nothing.
        rig.advance(5s);
        rig.advance(5s);
        EXPECT_TRUE(testing::writtenKeys(*rig.sim).empty()) << c.what;
        EXPECT_EQ(rig.countLines(lostLine), 0u) << c.what;

        // The third sends every fan to its maximum, logged once at error level; later ticks
        // keep them there without a second line.
        rig.advance(5s);
        EXPECT_EQ(writesTo(*rig.sim, "F0Tg"), std::vector<Bytes>{floatBytes(5000)}) << c.what;
        EXPECT_EQ(writesTo(*rig.sim, "F1Tg"), std::vector<Bytes>{floatBytes(3000)}) << c.what;
        rig.advance(5s);
        // The fourth tick writes the maximum again, which makes two writes since the journal was
        // cleared, while the log line stays single.
        EXPECT_EQ(writesTo(*rig.sim, "F0Tg").size(), 2u) << c.what;
        EXPECT_EQ(rig.countLines(lostLine), 1u) << c.what;
        for (const auto& entry : rig.sink->entries()) {
            if (entry.message == lostLine) {
                EXPECT_EQ(entry.level, log::Level::Error) << c.what;
            }
        }

        // A plausible reading brings the curve back at once.
        rig.sim->clearFaults();
        // Brings the sensor back for the cases that removed or changed it; clearing the faults has
        // already ended the failing reads.
        setSensor(*rig.sim, "Tp01", 60.0f);
        rig.sim->clearJournal();
        rig.advance(5s);
        EXPECT_EQ(writesTo(*rig.sim, "F0Tg"), std::vector<Bytes>{floatBytes(3480)}) << c.what;
        EXPECT_EQ(rig.countLines(backLine), 1u) << c.what;

        // A new loss counts from the start again.
        c.loseSensor(*rig.sim);
        rig.sim->clearJournal();
        // If the old count had been kept, this single tick would already force the maximum.
        rig.advance(5s);
        EXPECT_TRUE(testing::writtenKeys(*rig.sim).empty()) << c.what;
    }
}

TEST_F(CurveTest, ControlCharactersInTheCurveNameCannotForgeALogLine) {
    struct Case {
        const char* name;  // as JSON text
        const char* logged;
    } cases[] = {
        {R"(evil\nThermal watchdog: CPU at 99)", "Applying curve: evil\\nThermal watchdog: CPU at 99"},
        {R"(a\r\tb)", "Applying curve: a\\r\\tb"},
        {R"(\u001b[31mred\u007f)", "Applying curve: \\x1b[31mred\\x7f"},
        {R"(Ruhig \u2013 leise)", "Applying curve: Ruhig \u2013 leise"},
    };
    for (const auto& c : cases) {
        rig.sink->clear();
        apply(std::string(R"({"name":")") + c.name + R"(","points":[]})");
        // Compared with the complete list of handler lines, so a second line made by an embedded
        // line break would fail.
        EXPECT_EQ(rig.handlerLines(), std::vector<std::string>{c.logged}) << c.name;
    }
}

TEST(CurveWithoutSMCTest, StopStopsTheCurveEvenWhenTheSMCCannotOpen) {
    HandlerRig rig;
    rig.sim->setServiceAbsent(true);
    CapturedReply applied, stopped;
    rig.handler->applyCurve(bytesOf(kRampCurve), applied.block());
    // Applying the curve does not depend on the connection; the stop does, because it has to write
    // the fan modes.
    EXPECT_TRUE(applied.success);
    rig.advance(0s);
    rig.handler->stopCurve(stopped.block());
    EXPECT_FALSE(stopped.success);
    EXPECT_EQ(stopped.message, "Cannot open SMC connection");
    EXPECT_FALSE(rig.handler->activeCurveData());
    // The timer is gone although the stop reported an error; otherwise a curve could not be ended
    // while the SMC is out of reach.
    EXPECT_EQ(rig.scheduler->pendingCount(), 0u);
}

TEST_F(CurveTest, StopFromInsideTheCurveQueueDoesNotWaitForItself) {
    apply(kRampCurve);
    rig.advance(0s);
    CapturedReply reply;
    // Runs stopCurve on the curve queue's own thread. Its wait for a running tick has to be
    // recognised as coming from inside the queue, or it would block on itself.
    rig.handler->curveQueue().sync([&] { rig.handler->stopCurve(reply.block()); });
    EXPECT_TRUE(reply.success);
    EXPECT_TRUE(rig.handler->manualFanIds().empty());
}

TEST_F(CurveTest, HandlerGoneBeforeATickLeavesTheTickEmpty) {
    apply(kRampCurve);
    rig.advance(0s);
    std::weak_ptr<SMCHelperHandler> weak = rig.handler;
    rig.handler.reset();
    // Shows that neither the timer nor its pending tick owns the handler; a shared pointer
    // captured there would keep it alive.
    EXPECT_TRUE(weak.expired());
    rig.sim->clearJournal();
    rig.scheduler->advance(10s);
    EXPECT_TRUE(rig.sim->journal().empty());
}

TEST_F(CurveTest, ConcurrentAppliesLeaveOneTimerAndStopEndsIt) {
    std::vector<std::thread> clients;
    for (int client = 0; client < 4; ++client) {
        // Four threads apply the same curve 25 times each, so timers are replaced in an order
        // nobody controls. Client 0 also moves the clock in rounds 0, 5, 10, 15 and 20, which lets
        // ticks fall between the applies, and client 1 sets fan 0 by hand.
        clients.emplace_back([&, client] {
            for (int i = 0; i < 25; ++i) {
                CapturedReply reply;
                rig.handler->applyCurve(bytesOf(kRampCurve), reply.block());
                if (client == 0 && i % 5 == 0) rig.scheduler->advance(5s);
                if (client == 1) rig.handler->setFanSpeed(0, 4000, 1200, 5000, reply.block());
            }
        });
    }
    for (auto& client : clients) client.join();
    // After 100 applies a single deadline may remain; a replaced timer that was not cancelled
    // would raise this count.
    EXPECT_EQ(rig.scheduler->pendingCount(), 1u);
    EXPECT_TRUE(stop().success);
    EXPECT_EQ(rig.scheduler->pendingCount(), 0u);
    rig.sim->clearJournal();
    // Six intervals, in which a timer that had escaped the stop would write to the fans.
    rig.advance(30s);
    EXPECT_TRUE(testing::writtenKeys(*rig.sim).empty());
    for (const auto& fan : rig.sim->fans()) EXPECT_FALSE(fan.manual) << fan.index;
}

// Holds the tick inside its first temperature read until the test lets it go.
class GatedTransport final : public smc::SMCTransport {
public:
    explicit GatedTransport(std::shared_ptr<smc::SMCTransport> inner) : inner_(std::move(inner)) {}

    std::optional<smc::ConnectionHandle> open() override { return inner_->open(); }
    void close(smc::ConnectionHandle connection) override { inner_->close(connection); }
    // Holds one call per arm(): the first call naming Tp01 while armed waits here on the caller's
    // thread, and later calls go straight through. The key in the input record is compared, not
    // the command, so the gate closes on whatever the tick asks first about that sensor.
    smc::ReturnCode call(smc::ConnectionHandle connection, std::uint32_t selector, const smc::Record& input,
                         smc::Record& output) override {
        const bool temperatureRead = smc::loadField32(input, smc::kKeyOffset) == smc::fourCharCode("Tp01");
        std::function<void()> task;
        if (temperatureRead) {
            std::unique_lock<std::mutex> guard(mutex_);
            if (armed_) {
                // Disarmed before the wait, so further reads of the sensor, including those made
                // by the released task, are not held.
                armed_ = false;
                held_ = true;
                changed_.notify_all();
                // The wait gives up the mutex, which is what lets waitUntilHeld() and release()
                // get in.
                changed_.wait(guard, [&] { return !held_; });
                // Taken out of the member, so the task runs for this call alone.
                task = std::exchange(inHeldCall_, nullptr);
            }
        }
        // Run after the lock has been given up: the task may call the handler, which can come back
        // to this transport and need the same mutex.
        if (task) task();
        return inner_->call(connection, selector, input, output);
    }

    // Catches the next Tp01 call, whichever tick makes it, so the queue should be drained first.
    void arm() {
        std::lock_guard<std::mutex> guard(mutex_);
        armed_ = true;
    }
    /// Waits (bounded) until a call is held at the gate.
    bool waitUntilHeld() {
        std::unique_lock<std::mutex> guard(mutex_);
        // False after 10 s, so a tick that does not come fails the test instead of hanging it.
        return changed_.wait_for(guard, 10s, [&] { return held_; });
    }
    /// Lets the held call go on; it first runs `inHeldCall`, on its own thread, when given.
    void release(std::function<void()> inHeldCall = nullptr) {
        // Task and flag change under one lock, so the woken call cannot see the gate open and miss
        // its task.
        std::lock_guard<std::mutex> guard(mutex_);
        inHeldCall_ = std::move(inHeldCall);
        held_ = false;
        changed_.notify_all();
    }

private:
    std::shared_ptr<smc::SMCTransport> inner_;
    std::mutex mutex_;  // guards armed_, held_ and inHeldCall_
    std::condition_variable changed_;
    bool armed_ = false;
    bool held_ = false;
    std::function<void()> inHeldCall_;
};

// Puts the gate between handler and simulator. The handler's calls pass through it, while the
// tests set up and inspect the simulator directly and are not held themselves.
class HeldTickTest : public ::testing::Test {
protected:
    HeldTickTest() {
        addFloatFan(*sim, 0, 1200, 5000);
        addFloatFan(*sim, 1, 1000, 3000);
        setSensor(*sim, "Tp01", 60.0f);
    }
    // Members are built from top to bottom: the gate needs sim, and the handler needs gate,
    // sleeper and scheduler. Keep this order when adding one.
    std::shared_ptr<smc::SimulatedSMC> sim = std::make_shared<smc::SimulatedSMC>();
    std::shared_ptr<GatedTransport> gate = std::make_shared<GatedTransport>(sim);
    testing::RecordingSleeper sleeper;
    std::shared_ptr<dispatch::ManualTimerScheduler> scheduler =
        std::make_shared<dispatch::ManualTimerScheduler>();
    std::shared_ptr<SMCHelperHandler> handler = SMCHelperHandler::create(gate, sleeper, scheduler);

    // Runs one whole tick, holds the second in mid-read and starts the given stop on another
    // thread. The tick is let go once the stop is seen waiting. If the stop did not wait, the
    // tick's manual mode writes could follow the automatic ones and leave the fans under manual
    // control with no curve.
    void runHeldTickThen(const std::function<void(CapturedReply&)>& stopOperation) {
        CapturedReply applied;
        handler->applyCurve(bytesOf(kRampCurve), applied.block());
        scheduler->advance(0s);
        // The first tick must be over before the gate is armed, or it could be the one that is
        // caught.
        handler->curveQueue().sync([] {});
        ASSERT_EQ(handler->manualFanIds(), (std::set<std::int64_t>{0, 1}));

        // The next tick stops inside its temperature read, before it writes any fan.
        gate->arm();
        // Only queues the tick, so this thread goes on while the tick is held.
        scheduler->advance(5s);
        ASSERT_TRUE(gate->waitUntilHeld());

        CapturedReply stopped;
        std::atomic<bool> returned{false};
        // The stop needs a thread of its own, because it blocks until this one opens the gate.
        std::thread caller([&] {
            stopOperation(stopped);
            returned = true;
        });
        // The stop waits on the curve queue behind the held tick: its wait is queued there.
        bool queued = false;
        const auto giveUp = std::chrono::steady_clock::now() + 10s;
        // Checking returned as well ends the loop early when the stop does not wait at all; queued
        // then stays false and the test fails below.
        while (!queued && !returned && std::chrono::steady_clock::now() < giveUp) {
            // The held tick is running and so not pending; a count above zero is the stop's own
            // wait.
            queued = handler->curveQueue().pendingCount() > 0;
            if (!queued) std::this_thread::yield();
        }
        // Opened even if nothing was seen waiting, since the join would otherwise hang on the held
        // tick.
        gate->release();
        caller.join();

        EXPECT_TRUE(queued) << "the stop did not wait for the running tick";
        EXPECT_EQ(stopped.calls, 1);
        EXPECT_TRUE(stopped.success);
        // The held tick finished its writes, then the fans were handed back: automatic is last.
        for (const char* key : {"F0md", "F1md"}) {
            const auto writes = writesTo(*sim, key);
            ASSERT_FALSE(writes.empty()) << key;
            EXPECT_EQ(writes.back(), kAutomatic) << key;
        }
        for (const auto& fan : sim->fans()) EXPECT_FALSE(fan.manual) << fan.index;
        EXPECT_TRUE(handler->manualFanIds().empty());
    }
};

TEST_F(HeldTickTest, StopCurveWaitsForTheRunningTickBeforeHandingBack) {
    runHeldTickThen([&](CapturedReply& reply) { handler->stopCurve(reply.block()); });
}

TEST_F(HeldTickTest, ResetAllFansWaitsForTheRunningTickBeforeHandingBack) {
    runHeldTickThen([&](CapturedReply& reply) { handler->resetAllFans(reply.block()); });
}

// A stop waits for the running tick; a curve applied in that moment (here from inside the
// tick, so the order is fixed) must keep both its curve and its timer.
TEST_F(HeldTickTest, ACurveAppliedWhileAStopWaitsIsNotWipedByIt) {
    CapturedReply applied;
    handler->applyCurve(bytesOf(kRampCurve), applied.block());
    scheduler->advance(0s);
    // Lets the first tick finish, so that the gate catches the second.
    handler->curveQueue().sync([] {});
    gate->arm();
    scheduler->advance(5s);
    ASSERT_TRUE(gate->waitUntilHeld());

    CapturedReply stopped;
    std::thread caller([&] { handler->stopCurve(stopped.block()); });
    bool queued = false;
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (!queued && std::chrono::steady_clock::now() < giveUp) {
        queued = handler->curveQueue().pendingCount() > 0;
        if (!queued) std::this_thread::yield();
    }
    CapturedReply second;
    // The second curve is applied on the queue's thread, inside the held tick, while the stop
    // already waits behind it. When that wait ends, the stop finds a newer curve and timer than
    // the ones it set out to end.
    gate->release([&] {
        handler->applyCurve(bytesOf(R"({"name":"Full","points":[{"temperatureC":0,"rpmPercent":100}]})"),
                            second.block());
    });
    // The stop returns after the held tick, and that tick applied the second curve, so both
    // replies are complete after the join.
    caller.join();
    ASSERT_TRUE(queued) << "the stop did not wait for the running tick";
    EXPECT_TRUE(stopped.success);
    EXPECT_TRUE(second.success);

    ASSERT_TRUE(handler->activeCurveData().has_value()) << "the stop wiped the curve applied after it";
    EXPECT_EQ(handler->activeCurveData()->name, "Full");
    EXPECT_TRUE(handler->hasCurveTimer());
    // Exactly one deadline: the ramp's timer is gone and the new curve's timer has survived.
    EXPECT_EQ(scheduler->pendingCount(), 1u);
    sim->clearJournal();
    // The new curve's first tick is due at the moment it was applied, so no time needs to pass. At
    // 100 % the targets are the fans' maxima.
    scheduler->advance(0s);
    handler->curveQueue().sync([] {});
    EXPECT_EQ(writesTo(*sim, "F0Tg"), std::vector<Bytes>{floatBytes(5000)});
    EXPECT_EQ(writesTo(*sim, "F1Tg"), std::vector<Bytes>{floatBytes(3000)});
}

}  // namespace
}  // namespace tessary
