#include "app/service/Sampler.hpp"

#include <chrono>

#include "platform/base/Version.hpp"
#include "platform/log/Logger.hpp"

namespace tessary::app {

namespace {
constexpr std::chrono::seconds kTickInterval{1};

const log::Logger& samplerLog() {
    static const log::Logger logger(kAppBundleIdentifier, "Sampler");
    return logger;
}
}  // namespace

std::int64_t unixSeconds(foundation::Date date) {
    return std::chrono::floor<std::chrono::seconds>(date.time_since_epoch()).count();
}

Sampler::Sampler(ReadingsSource& source, HistoryStore* history, const foundation::WallClock& wallClock,
                 dispatch::TimerScheduler& scheduler, Listener listener)
    : source_(source),
      history_(history),
      wallClock_(wallClock),
      scheduler_(scheduler),
      listener_(std::move(listener)) {}

Sampler::~Sampler() { stop(); }

void Sampler::tick() {
    const auto startedAt = scheduler_.now();
    MachineReadings readings = source_.sample();
    // Whatever the source, history, snapshot and tools see only values their kind can have.
    dropImplausibleReadings(readings);
    const std::int64_t now = unixSeconds(wallClock_.now());
    readings.takenAtUnixSeconds = now;

    std::optional<RecentSample> sample;
    std::vector<RecentSample> window;
    {
        std::lock_guard<std::mutex> guard(dataMutex_);
        latest_ = readings;
        lastTickAt_ = startedAt;
        const bool due =
            !lastHistoryAt_ || now - *lastHistoryAt_ >= kHistoryEverySeconds || now < *lastHistoryAt_;
        if (due) {
            lastHistoryAt_ = now;
            RecentSample made{now, {}};
            for (std::size_t i = 0; i < kAllHistoryMetrics.size(); ++i)
                made.values[i] = historyMetricValue(kAllHistoryMetrics[i], readings);
            // A clock that went back leaves newer samples behind; the window follows the clock.
            while (!recent_.empty() &&
                   (recent_.front().t <= now - kRecentWindowSeconds || recent_.back().t >= now)) {
                if (recent_.back().t >= now)
                    recent_.pop_back();
                else
                    recent_.pop_front();
            }
            recent_.push_back(made);
            sample = made;
            if (listener_) window.assign(recent_.begin(), recent_.end());
        }
    }
    if (!sample) return;
    if (history_ != nullptr) {
        if (auto recorded = history_->record(sample->t, sample->values); !recorded)
            samplerLog().error("History sample not recorded: %s", recorded.error().message.c_str());
    }
    if (listener_) listener_(readings, window);
}

void Sampler::start() {
    // A tick taken before the timer started (the service's first reading) counts: the next one
    // comes a full second after it, so no rate is measured over the few milliseconds between.
    std::optional<Clock::TimePoint> last;
    {
        std::lock_guard<std::mutex> guard(dataMutex_);
        last = lastTickAt_;
    }
    std::lock_guard<std::mutex> guard(timerMutex_);
    if (timer_) return;
    const auto first = last ? *last + kTickInterval : scheduler_.now();
    timer_ =
        std::make_unique<dispatch::RepeatingTimer>(scheduler_, queue_, kTickInterval, [this] { tick(); });
    timer_->start(first);
}

void Sampler::stop() {
    std::unique_ptr<dispatch::RepeatingTimer> timer;
    {
        std::lock_guard<std::mutex> guard(timerMutex_);
        timer = std::move(timer_);
    }
    if (!timer) return;
    timer->cancel();
    // The tick running now, if any, ends before the sampler's parts go away.
    flush();
}

void Sampler::flush() {
    queue_.sync([] {});
}

std::optional<MachineReadings> Sampler::latest() const {
    std::lock_guard<std::mutex> guard(dataMutex_);
    return latest_;
}

std::vector<RecentSample> Sampler::recent() const {
    std::lock_guard<std::mutex> guard(dataMutex_);
    return {recent_.begin(), recent_.end()};
}

}  // namespace tessary::app
