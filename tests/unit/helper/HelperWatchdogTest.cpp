// When the helper pings the service manager's watchdog: while its curve queue runs probes and
// no SMC call hangs, and not otherwise. Time is a manual scheduler's; nothing sleeps.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "helper/HelperWatchdog.hpp"
#include "platform/dispatch/ManualTimerScheduler.hpp"
#include "platform/smc/SimulatedSMC.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;

class RecordingNotifier final : public ServiceNotifier {
public:
    void notify(const char* state) override {
        std::lock_guard<std::mutex> guard(mutex_);
        states_.emplace_back(state);
    }
    std::vector<std::string> states() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return states_;
    }

private:
    mutable std::mutex mutex_;  // guards states_
    std::vector<std::string> states_;
};

// Holds whoever waits on it until released.
class Gate {
public:
    void wait() {
        std::unique_lock<std::mutex> guard(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(guard, [&] { return open_; });
    }
    void waitUntilEntered() {
        std::unique_lock<std::mutex> guard(mutex_);
        changed_.wait(guard, [&] { return entered_; });
    }
    void open() {
        std::lock_guard<std::mutex> guard(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;  // guards entered_ and open_
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

// An SMC whose calls wait at a gate while one is set: one that does not answer until the test
// lets it.
class GatedTransport final : public smc::SMCTransport {
public:
    std::optional<smc::ConnectionHandle> open() override { return 1; }
    smc::ReturnCode call(smc::ConnectionHandle, std::uint32_t, const smc::Record&, smc::Record&) override {
        std::shared_ptr<Gate> current;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            current = gate_;
        }
        if (current) current->wait();
        return smc::kReturnError;
    }
    void close(smc::ConnectionHandle) override {}

    std::shared_ptr<Gate> hold() {
        std::lock_guard<std::mutex> guard(mutex_);
        gate_ = std::make_shared<Gate>();
        return gate_;
    }
    void answer() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (gate_) gate_->open();
        gate_.reset();
    }

private:
    std::mutex mutex_;  // guards gate_
    std::shared_ptr<Gate> gate_;
};

// One call on a thread of its own, for a call that blocks.
std::thread callOn(WatchedSMCTransport& calls) {
    return std::thread([&calls] {
        smc::Record in{}, out{};
        (void)calls.call(1, smc::kSMCSelector, in, out);
    });
}

class HelperWatchdogTest : public ::testing::Test {
protected:
    RecordingNotifier notifier;
    dispatch::ManualTimerScheduler scheduler;
    dispatch::SerialQueue probed{"probed"};
    std::shared_ptr<GatedTransport> gated = std::make_shared<GatedTransport>();
    WatchedSMCTransport calls{gated, scheduler};
    // Pings every second; a stall counts after two.
    HelperWatchdog watchdog{4s, notifier, scheduler, probed, [] {}, &calls};
};

TEST_F(HelperWatchdogTest, RoundsAndStallLimitComeFromTheTimeOut) {
    EXPECT_EQ(watchdog.interval(), 1s);
    EXPECT_EQ(watchdog.stallLimit(), 2s);
}

TEST_F(HelperWatchdogTest, AWedgedQueueStopsThePingsAndAFreedOneStartsThemAgain) {
    EXPECT_TRUE(watchdog.check());
    probed.sync([] {});
    Gate gate;
    probed.async([&] { gate.wait(); });
    gate.waitUntilEntered();

    // Busy, but within the limit: a slow tick is no reason to be killed.
    const struct {
        std::chrono::milliseconds after;
        bool pings;
    } rounds[] = {{0ms, true}, {1000ms, true}, {1000ms, true}, {1ms, false}, {1000ms, false}};
    for (const auto& round : rounds) {
        scheduler.advance(round.after);
        EXPECT_EQ(watchdog.check(), round.pings) << "at " << scheduler.now().time_since_epoch().count();
    }
    gate.open();
    probed.sync([] {});
    EXPECT_TRUE(watchdog.check());
    EXPECT_EQ(notifier.states(), std::vector<std::string>(5, kNotifyWatchdog));
}

TEST_F(HelperWatchdogTest, AnSMCCallThatDoesNotReturnStopsThePings) {
    auto gate = gated->hold();
    std::thread request = callOn(calls);
    gate->waitUntilEntered();
    EXPECT_TRUE(calls.unansweredSince());
    EXPECT_TRUE(watchdog.check());
    scheduler.advance(2s);
    EXPECT_TRUE(watchdog.check());
    scheduler.advance(1ms);
    EXPECT_FALSE(watchdog.check());
    scheduler.advance(10s);
    EXPECT_FALSE(watchdog.check());

    gated->answer();
    request.join();
    // The call that hung has returned, but no call has been answered promptly since; idle for
    // the retry grace, the helper is no longer waiting on the SMC.
    EXPECT_FALSE(watchdog.check());
    scheduler.advance(WatchedSMCTransport::kRetryGrace);
    probed.sync([] {});
    EXPECT_TRUE(watchdog.check());
}

TEST_F(HelperWatchdogTest, RetriesOfCallsThatTimeOutCountAsOneHang) {
    // Each attempt gives up after 5 s (as the simulator client does), and is tried again 50 ms
    // later: between the attempts no call runs, and still the SMC has not answered.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto gate = gated->hold();
        std::thread request = callOn(calls);
        gate->waitUntilEntered();
        scheduler.advance(5s);
        EXPECT_FALSE(watchdog.check()) << attempt;
        gated->answer();
        request.join();
        scheduler.advance(50ms);
        EXPECT_FALSE(watchdog.check()) << attempt;
    }
    // One prompt answer ends the trouble.
    std::thread prompt = callOn(calls);
    prompt.join();
    EXPECT_FALSE(calls.unansweredSince());
    probed.sync([] {});
    EXPECT_TRUE(watchdog.check());
}

TEST_F(HelperWatchdogTest, TheProbeRunsOnTheQueueSoALockItTakesIsTested) {
    std::mutex lock;  // stands for the handler's state lock
    HelperWatchdog locking{
        4s, notifier, scheduler, probed, [&] { std::lock_guard<std::mutex> guard(lock); }, nullptr};
    std::unique_lock<std::mutex> held(lock);
    EXPECT_TRUE(locking.check());
    scheduler.advance(2001ms);
    EXPECT_FALSE(locking.check());
    held.unlock();
    probed.sync([] {});
    EXPECT_TRUE(locking.check());
    probed.sync([] {});  // the last probe takes `lock`, which goes with this scope
}

}  // namespace
}  // namespace tessary
