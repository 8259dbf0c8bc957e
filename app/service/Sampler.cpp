#include "app/service/Sampler.hpp"

#include <chrono>

#include "platform/log/Logger.hpp"

namespace tessary::app {

namespace {
const log::Logger& samplerLog() {
    static const log::Logger logger("com.orvane.Tessary", "Sampler");
    return logger;
}
}  // namespace

std::int64_t unixSeconds(foundation::Date date) {
    return std::chrono::floor<std::chrono::seconds>(date.time_since_epoch()).count();
}

Sampler::Sampler(ReadingsSource& source, HistoryStore* history, const foundation::WallClock& wallClock,
                 const Clock& clock, Listener listener)
    : source_(source),
      history_(history),
      wallClock_(wallClock),
      clock_(clock),
      listener_(std::move(listener)) {}

Sampler::~Sampler() { stop(); }

void Sampler::tick() {
    const auto startedAt = clock_.now();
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
    std::lock_guard<std::mutex> guard(runMutex_);
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
}

void Sampler::stop() {
    {
        std::lock_guard<std::mutex> guard(runMutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Sampler::run() {
    using namespace std::chrono;
    // A tick taken before the thread started (the service's first reading) counts: the next one
    // comes a full second after it, so no rate is measured over the few milliseconds between.
    std::optional<Clock::TimePoint> last;
    {
        std::lock_guard<std::mutex> guard(dataMutex_);
        last = lastTickAt_;
    }
    auto next = last ? *last + seconds(1) : clock_.now();
    if (!last) {
        tick();
        next += seconds(1);
    }
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(runMutex_);
            const auto now = clock_.now();
            if (wake_.wait_for(lock, next > now ? next - now : Clock::Duration::zero(),
                               [this] { return stopping_; }))
                return;
        }
        tick();
        next += seconds(1);
        const auto now = clock_.now();
        if (next < now) next = now;  // a slow tick or a suspended machine: no burst of catch-up ticks
    }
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
