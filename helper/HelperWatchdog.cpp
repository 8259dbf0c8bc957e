/*
 * Decides, round by round, whether the service manager still gets its watchdog ping. A timer runs
 * check() on the watchdog's own queue, so a wedged curve queue cannot hold up the check itself.
 * Each round looks at whether the last probe posted to the curve queue has run, and asks
 * WatchedSMCTransport since when the SMC has been silent. That transport learns this from a scoped
 * object around each call it forwards. Withholding the ping is the one action taken on a stall.
 */
#include "helper/HelperWatchdog.hpp"

#include <systemd/sd-daemon.h>

#include <algorithm>

#include "platform/log/Logger.hpp"

namespace tessary {

namespace {

constexpr const char* kWatchdogQueueLabel = "com.orvane.Tessary.SMCHelper.watchdog";
constexpr const char* kWatchdogLogCategory = "Front";
constexpr const char* kLogQueueStalled =
    "Watchdog: the curve queue has not run a probe for %{public}lld ms; not pinging";
constexpr const char* kLogCallStalled =
    "Watchdog: an SMC call has been running for %{public}lld ms; not pinging";

long long milliseconds(Clock::Duration duration) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

}  // namespace

// The 0 leaves NOTIFY_SOCKET in the environment, so later notifications still get through. The
// result is dropped because a failed notification must not disturb the helper.
void SystemdNotifier::notify(const char* state) { (void)::sd_notify(0, state); }

std::optional<std::chrono::microseconds> serviceWatchdogTimeout() {
    std::uint64_t usec = 0;
    // Zero means no watchdog is set for this process and a negative value is an error; both count
    // as none. A zero time-out is turned away too, as it would make the round interval zero.
    if (::sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
    return std::chrono::microseconds(usec);
}

// Registers one call for as long as it runs.
class WatchedSMCTransport::InProgress {
public:
    explicit InProgress(WatchedSMCTransport& owner) : owner_(owner) {
        std::lock_guard<std::mutex> guard(owner_.mutex_);
        id_ = owner_.nextId_++;
        owner_.calls_.emplace(id_, owner_.clock_.now());
    }
    // Runs on every way out of the forwarded call. An answer within kPromptAnswer ends the
    // trouble; at the 1000 ms limit, a call of exactly 1000 ms still clears it, while one of 1500
    // ms starts or prolongs it.
    ~InProgress() {
        std::lock_guard<std::mutex> guard(owner_.mutex_);
        auto call = owner_.calls_.find(id_);
        const auto started = call->second;
        owner_.calls_.erase(call);
        const auto now = owner_.clock_.now();
        if (now - started <= kPromptAnswer) {
            owner_.troubleSince_.reset();
        } else {
            // Slow calls can overlap and end out of order, so the earliest start is kept.
            if (!owner_.troubleSince_ || started < *owner_.troubleSince_) owner_.troubleSince_ = started;
            owner_.lastSlowEnd_ = now;
        }
    }
    InProgress(const InProgress&) = delete;
    InProgress& operator=(const InProgress&) = delete;

private:
    WatchedSMCTransport& owner_;
    std::uint64_t id_ = 0;
};

WatchedSMCTransport::WatchedSMCTransport(std::shared_ptr<smc::SMCTransport> inner, const Clock& clock)
    : inner_(std::move(inner)), clock_(clock) {}

std::optional<smc::ConnectionHandle> WatchedSMCTransport::open() {
    if (!inner_) return std::nullopt;
    // Lives until the inner call has returned, so the call counts as running for its full length.
    InProgress watched(*this);
    return inner_->open();
}

smc::ReturnCode WatchedSMCTransport::call(smc::ConnectionHandle connection, std::uint32_t selector,
                                          const smc::Record& input, smc::Record& output) {
    if (!inner_) return smc::kReturnNotOpen;
    InProgress watched(*this);
    return inner_->call(connection, selector, input, output);
}

void WatchedSMCTransport::close(smc::ConnectionHandle connection) {
    if (!inner_) return;
    InProgress watched(*this);
    inner_->close(connection);
}

std::optional<Clock::TimePoint> WatchedSMCTransport::unansweredSince() const {
    std::lock_guard<std::mutex> guard(mutex_);
    // Ids and start times are taken together under the lock, so the first id began first.
    std::optional<Clock::TimePoint> oldest;
    if (!calls_.empty()) oldest = calls_.begin()->second;
    const bool retrying = clock_.now() - lastSlowEnd_ < kRetryGrace;
    // Say attempts of 3 s with pauses of 500 ms begin at 0 s. At 3.2 s no call runs but the grace
    // holds, and at 5 s the second attempt, begun at 3.5 s, is running; both times the answer is 0
    // s, so the silence keeps growing across retries.
    if (troubleSince_ && (oldest || retrying))
        return oldest ? std::min(*oldest, *troubleSince_) : *troubleSince_;
    return oldest;
}

// A time-out of 20 s gives a round every 5 s and a stall limit of 10 s.
HelperWatchdog::HelperWatchdog(std::chrono::microseconds timeout, ServiceNotifier& notifier,
                               dispatch::TimerScheduler& scheduler, dispatch::SerialQueue& probedQueue,
                               std::function<void()> probe, const WatchedSMCTransport* calls)
    : notifier_(notifier),
      scheduler_(scheduler),
      probedQueue_(probedQueue),
      probeWork_(std::move(probe)),
      calls_(calls),
      interval_(timeout / 4),
      stallLimit_(timeout / 2),
      queue_(kWatchdogQueueLabel) {}

HelperWatchdog::~HelperWatchdog() { stop(); }

void HelperWatchdog::start() {
    if (timer_) return;
    timer_ = std::make_unique<dispatch::RepeatingTimer>(scheduler_, queue_, interval_, [this] { check(); });
    timer_->start(scheduler_.now());
}

void HelperWatchdog::stop() {
    if (timer_) timer_->cancel();
    // Waits out a round that is already running. On the watchdog's own queue that wait would be
    // for itself, so it is skipped.
    if (!queue_.isCurrent()) queue_.sync([] {});
}

bool HelperWatchdog::check() {
    log::Logger log(kSMCHelperServiceName, kWatchdogLogCategory);
    const auto now = scheduler_.now();
    bool live = true;
    bool post = false;
    {
        std::lock_guard<std::mutex> guard(probe_->mutex);
        // With one probe out at a time, a stuck queue does not pile them up, and sent keeps the
        // age of the one that waits.
        if (probe_->pending) {
            if (now - probe_->sent > stallLimit_) {
                log.debug(kLogQueueStalled, milliseconds(now - probe_->sent));
                live = false;
            }
        } else {
            // Marked before posting, so the probe's own clearing of pending cannot be overwritten.
            probe_->pending = true;
            probe_->sent = now;
            post = true;
        }
    }
    if (post) {
        // The closure holds its own copies and not the watchdog, so a probe that runs late does
        // not reach into a destroyed one.
        probedQueue_.async([probe = probe_, work = probeWork_] {
            // Runs without the lock, so work that hangs cannot block check(), and before pending
            // is cleared, so that hang shows up as a stall.
            if (work) work();
            std::lock_guard<std::mutex> guard(probe->mutex);
            probe->pending = false;
        });
    }
    if (calls_ != nullptr) {
        // Both times must come from the same clock, so the transport has to be given the one the
        // scheduler uses.
        if (auto since = calls_->unansweredSince(); since && now - *since > stallLimit_) {
            log.debug(kLogCallStalled, milliseconds(now - *since));
            live = false;
        }
    }
    if (live) notifier_.notify(kNotifyWatchdog);
    return live;
}

}  // namespace tessary
