#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/base/Time.hpp"
#include "platform/dispatch/RepeatingTimer.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/dispatch/TimerScheduler.hpp"
#include "platform/smc/SMCTransport.hpp"

namespace tessary {

/// Service-manager notifications.
inline constexpr const char* kNotifyReady = "READY=1";
inline constexpr const char* kNotifyWatchdog = "WATCHDOG=1";
inline constexpr const char* kNotifyStopping = "STOPPING=1";

/// Tells the service manager how the service is doing.
class ServiceNotifier {
public:
    virtual ~ServiceNotifier() = default;
    /// Sends one state line ("READY=1"); quietly nothing when nobody listens.
    virtual void notify(const char* state) = 0;
};

/// sd_notify to systemd's NOTIFY_SOCKET; nothing when the variable is unset.
class SystemdNotifier final : public ServiceNotifier {
public:
    void notify(const char* state) override;
};

/// The watchdog time-out the service manager set for this process (WATCHDOG_USEC, and
/// WATCHDOG_PID when given), or nothing when it watches none.
std::optional<std::chrono::microseconds> serviceWatchdogTimeout();

/// An SMC transport that knows since when the SMC has not been answering, so a call that never
/// returns (a driver that hangs) can be told from a slow one, and so can a run of calls that
/// each give up after a time-out of their own (a simulator that stopped) and are retried.
class WatchedSMCTransport final : public smc::SMCTransport {
public:
    /// A call that takes longer than this is not an answer: the SMC is in trouble from its start
    /// until a call returns within this again.
    static constexpr std::chrono::milliseconds kPromptAnswer{1000};
    /// After a slow call the trouble goes on for this long with no call running (the pause
    /// before a retry), so the gap between two timed-out attempts is not taken for an answer.
    static constexpr std::chrono::milliseconds kRetryGrace{1000};

    /// `clock` must outlive the transport.
    WatchedSMCTransport(std::shared_ptr<smc::SMCTransport> inner, const Clock& clock);

    std::optional<smc::ConnectionHandle> open() override;
    smc::ReturnCode call(smc::ConnectionHandle connection, std::uint32_t selector, const smc::Record& input,
                         smc::Record& output) override;
    void close(smc::ConnectionHandle connection) override;

    /// Since when the SMC has not answered: the start of the oldest call (open and close
    /// included) still in progress, or of a run of slow calls still going on; nothing when it
    /// answers.
    std::optional<Clock::TimePoint> unansweredSince() const;

private:
    class InProgress;

    std::shared_ptr<smc::SMCTransport> inner_;
    const Clock& clock_;
    mutable std::mutex mutex_;  // guards everything below
    std::map<std::uint64_t, Clock::TimePoint> calls_;
    std::uint64_t nextId_ = 0;
    std::optional<Clock::TimePoint> troubleSince_;  // start of the first slow call of a run
    Clock::TimePoint lastSlowEnd_{};
};

/// Pings the service manager's watchdog while the helper's work moves, and stops pinging when
/// it does not, so that a wedged helper is killed (and its fans handed back by what runs after
/// it) instead of holding the fans at their last speed.
///
/// Every round (a quarter of the time-out) it hands a no-op probe to the queue the curve ticks
/// run on, unless the last probe is still waiting, and pings unless
/// - a probe has waited there for longer than the stall limit (half the time-out): the queue is
///   wedged, or a tick is stuck; or
/// - the SMC has not answered for longer than the stall limit while work waits on it
///   (WatchedSMCTransport::unansweredSince): a request (or tick) is stuck in an SMC that hangs.
/// A busy queue or a slow call within the limit does not stop the pings. The probe may do more
/// than nothing (take the handler's lock, say), so a deadlock there stops the pings too.
class HelperWatchdog {
public:
    /// The time-out systemd kills at; rounds come four times, and the stall limit is half of it.
    /// `probedQueue`, `calls` and `notifier` must outlive the watchdog (so must `scheduler`, its
    /// clock); `calls` may be null.
    HelperWatchdog(std::chrono::microseconds timeout, ServiceNotifier& notifier,
                   dispatch::TimerScheduler& scheduler, dispatch::SerialQueue& probedQueue,
                   std::function<void()> probe, const WatchedSMCTransport* calls);
    /// stop().
    ~HelperWatchdog();
    HelperWatchdog(const HelperWatchdog&) = delete;
    HelperWatchdog& operator=(const HelperWatchdog&) = delete;

    /// The first round at once, then one every interval().
    void start();
    /// No round after this returns.
    void stop();

    /// One round; true when it pinged. Rounds run on the watchdog's own queue; tests may call
    /// this directly instead.
    bool check();

    std::chrono::nanoseconds interval() const { return interval_; }
    std::chrono::nanoseconds stallLimit() const { return stallLimit_; }

private:
    struct Probe {
        std::mutex mutex;  // guards pending and sent
        bool pending = false;
        Clock::TimePoint sent{};
    };

    ServiceNotifier& notifier_;
    dispatch::TimerScheduler& scheduler_;
    dispatch::SerialQueue& probedQueue_;
    std::function<void()> probeWork_;
    const WatchedSMCTransport* calls_;
    std::chrono::nanoseconds interval_;
    std::chrono::nanoseconds stallLimit_;
    std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
    // After what a round uses: destroyed before it, the queue first lets a running round finish.
    dispatch::SerialQueue queue_;
    std::unique_ptr<dispatch::RepeatingTimer> timer_;
};

}  // namespace tessary
