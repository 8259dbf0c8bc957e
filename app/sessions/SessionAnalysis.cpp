#include "app/sessions/SessionAnalysis.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "platform/foundation/ISO8601DateFormatter.hpp"

namespace tessary::app {

namespace {

using nlohmann::json;

constexpr double kLowFps = 30.0;
constexpr double kCoveredSecondMs = 900.0;

// The sample members analysed, with their JSON names and units for the text.
struct MetricField {
    const char* name;
    std::optional<double> SessionSample::*member;
};
constexpr MetricField kMetrics[] = {
    {"cpuPercent", &SessionSample::cpuPercent},
    {"gpuPercent", &SessionSample::gpuPercent},
    {"memoryPercent", &SessionSample::memoryPercent},
    {"cpuTemperatureCelsius", &SessionSample::cpuTemperatureCelsius},
    {"gpuTemperatureCelsius", &SessionSample::gpuTemperatureCelsius},
    {"hottestTemperatureCelsius", &SessionSample::hottestTemperatureCelsius},
    {"cpuClockMHz", &SessionSample::cpuClockMHz},
    {"gpuClockMHz", &SessionSample::gpuClockMHz},
};

double rounded(double value, int decimals = 1) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

std::string fixed(double value, int decimals = 0) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

json optionalNumber(const std::optional<double>& value) {
    return value ? json(rounded(*value)) : json(nullptr);
}

json isoTime(std::int64_t unixSeconds) {
    auto text = foundation::formatISO8601(foundation::Date(std::chrono::seconds(unixSeconds)));
    return text ? json(*text) : json(nullptr);
}

json summaryJSON(const Summary& s, bool lowPercentiles) {
    json out = {{"min", rounded(s.min)}, {"avg", rounded(s.avg)}, {"max", rounded(s.max)}};
    if (lowPercentiles) {
        out["p1"] = rounded(s.p1);
        out["p5"] = rounded(s.p5);
    }
    out["p50"] = rounded(s.p50);
    out["p95"] = rounded(s.p95);
    out["p99"] = rounded(s.p99);
    return out;
}

std::string duration(std::int64_t seconds) {
    if (seconds < 60) return std::to_string(seconds) + " s";
    if (seconds < 3600) return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
}

std::string clockOffset(std::int64_t seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds % 3600 / 60), static_cast<long long>(seconds % 60));
    return text;
}

std::int64_t sessionEnd(const SessionInfo& session, const std::vector<SessionSample>& samples,
                        std::int64_t now) {
    if (session.end) return *session.end;
    return std::max(now, samples.empty() ? session.start : samples.back().t);
}

}  // namespace

std::optional<Summary> summarise(std::vector<double> values) {
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    auto rank = [&](double p) {
        const auto n = static_cast<double>(values.size());
        auto index = static_cast<std::size_t>(std::max(1.0, std::ceil(p / 100.0 * n))) - 1;
        return values[std::min(index, values.size() - 1)];
    };
    Summary s;
    s.min = values.front();
    s.max = values.back();
    s.avg = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
    s.p1 = rank(1);
    s.p5 = rank(5);
    s.p50 = rank(50);
    s.p95 = rank(95);
    s.p99 = rank(99);
    return s;
}

std::optional<FrameStats> frameStats(const std::vector<Frame>& frames) {
    if (frames.empty()) return std::nullopt;
    FrameStats stats;
    stats.frameCount = frames.size();
    std::vector<double> times;
    times.reserve(frames.size());
    for (const auto& frame : frames) times.push_back(frame.frameTimeMs);
    stats.frameTimeMs = *summarise(times);

    const double spanMs = frames.back().endMs - (frames.front().endMs - frames.front().frameTimeMs);
    stats.averageFps = spanMs > 0 ? static_cast<double>(frames.size()) * 1000.0 / spanMs : 0;

    std::vector<double> slowest = times;
    const std::size_t onePercent = std::max<std::size_t>(1, (slowest.size() + 99) / 100);
    std::partial_sort(slowest.begin(), slowest.begin() + static_cast<std::ptrdiff_t>(onePercent),
                      slowest.end(), std::greater<>());
    const double slowMean =
        std::accumulate(slowest.begin(), slowest.begin() + static_cast<std::ptrdiff_t>(onePercent), 0.0) /
        static_cast<double>(onePercent);
    stats.onePercentLowFps = 1000.0 / slowMean;

    const double median = stats.frameTimeMs.p50;
    bool inStutter = false;
    for (double t : times) {
        const bool stutter = t >= kStutterFactor * median && t >= median + kStutterMinExtraMs;
        if (stutter && !inStutter) ++stats.stutterCount;
        inStutter = stutter;
    }

    auto wholeSeconds = static_cast<std::size_t>(std::floor(frames.back().endMs / 1000.0));
    // A log that stops a moment before a second is over still covers that second.
    if (frames.back().endMs - static_cast<double>(wholeSeconds) * 1000.0 >= kCoveredSecondMs) ++wholeSeconds;
    stats.framesPerSecond.assign(wholeSeconds, 0);
    for (const auto& frame : frames) {
        if (frame.endMs < 0) continue;
        auto second = static_cast<std::size_t>(frame.endMs / 1000.0);
        if (second < wholeSeconds) ++stats.framesPerSecond[second];
    }
    std::vector<double> perSecond(stats.framesPerSecond.begin(), stats.framesPerSecond.end());
    stats.secondsBelow30Fps = static_cast<std::size_t>(
        std::count_if(perSecond.begin(), perSecond.end(), [](double f) { return f < kLowFps; }));
    stats.perSecondFps = summarise(std::move(perSecond));
    return stats;
}

bool likelyThrottling(const SessionSample& sample, std::optional<double> highestClockMHz) {
    if (sample.throttled) return true;
    return sample.hottestTemperatureCelsius && *sample.hottestTemperatureCelsius >= kThrottleHotCelsius &&
           sample.cpuClockMHz && highestClockMHz &&
           *sample.cpuClockMHz < kThrottleClockShare * *highestClockMHz;
}

json sessionJSON(const SessionInfo& session, std::int64_t now) {
    const std::int64_t end = session.end.value_or(std::max(now, session.start));
    return {{"id", session.id},
            {"name", session.name},
            {"app", session.app ? json(*session.app) : json(nullptr)},
            {"start", isoTime(session.start)},
            {"end", session.end ? isoTime(*session.end) : json(nullptr)},
            {"durationSeconds", end - session.start},
            {"notes", session.notes ? json(*session.notes) : json(nullptr)},
            {"recording", !session.end.has_value()}};
}

ToolAnswer analyseSession(const SessionInfo& session, const std::vector<SessionSample>& samples,
                          const std::vector<Frame>& frames, std::int64_t now) {
    ToolAnswer answer;
    json& out = answer.json;
    out["session"] = sessionJSON(session, now);
    out["sampleCount"] = samples.size();
    const std::int64_t end = sessionEnd(session, samples, now);

    json metrics = json::object();
    std::optional<double> highestClock;
    std::optional<Summary> cpu, gpu, hottest;
    for (const auto& field : kMetrics) {
        std::vector<double> values;
        for (const auto& sample : samples)
            if (auto value = sample.*(field.member)) values.push_back(*value);
        auto summary = summarise(std::move(values));
        metrics[field.name] = summary ? summaryJSON(*summary, false) : json(nullptr);
        if (field.member == &SessionSample::cpuClockMHz && summary) highestClock = summary->max;
        if (field.member == &SessionSample::cpuPercent) cpu = summary;
        if (field.member == &SessionSample::gpuPercent) gpu = summary;
        if (field.member == &SessionSample::hottestTemperatureCelsius) hottest = summary;
    }
    out["metrics"] = std::move(metrics);

    std::size_t throttlingSeconds = 0;
    for (const auto& sample : samples) throttlingSeconds += likelyThrottling(sample, highestClock) ? 1 : 0;
    out["throttlingSeconds"] = throttlingSeconds;

    auto stats = frameStats(frames);
    if (stats) {
        json fps = stats->perSecondFps ? summaryJSON(*stats->perSecondFps, true) : json::object();
        fps["avg"] = rounded(stats->averageFps);
        fps["onePercentLow"] = rounded(stats->onePercentLowFps);
        out["fps"] = std::move(fps);
        out["frameTimeMs"] = summaryJSON(stats->frameTimeMs, false);
        out["frameCount"] = stats->frameCount;
        out["stutterCount"] = stats->stutterCount;
        out["secondsBelow30Fps"] = stats->secondsBelow30Fps;
    }

    // The worst moments: with frames, the slowest seconds; without, the seconds most likely to
    // have felt slow (throttling first, then the hottest, then the busiest CPU).
    struct Moment {
        std::int64_t offset;
        const SessionSample* sample;
        std::optional<std::size_t> fps;
    };
    std::vector<Moment> candidates;
    auto sampleAt = [&](std::int64_t offset) -> const SessionSample* {
        const SessionSample* best = nullptr;
        for (const auto& sample : samples) {
            if (std::llabs(sample.t - session.start - offset) <= 1 &&
                (!best || std::llabs(sample.t - session.start - offset) <
                              std::llabs(best->t - session.start - offset)))
                best = &sample;
        }
        return best;
    };
    if (stats) {
        for (std::size_t k = 0; k < stats->framesPerSecond.size(); ++k)
            candidates.push_back({static_cast<std::int64_t>(k), nullptr, stats->framesPerSecond[k]});
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Moment& a, const Moment& b) { return *a.fps < *b.fps; });
    } else {
        for (const auto& sample : samples)
            candidates.push_back({sample.t - session.start, &sample, std::nullopt});
        auto strain = [&](const Moment& m) {
            return std::tuple(likelyThrottling(*m.sample, highestClock) ? 1 : 0,
                              m.sample->hottestTemperatureCelsius.value_or(-1000),
                              m.sample->cpuPercent.value_or(-1));
        };
        std::stable_sort(candidates.begin(), candidates.end(),
                         [&](const Moment& a, const Moment& b) { return strain(a) > strain(b); });
    }
    std::vector<Moment> worst;
    for (const auto& candidate : candidates) {
        if (worst.size() == kWorstMoments) break;
        // Seconds next to one already chosen are the same moment.
        if (std::any_of(worst.begin(), worst.end(),
                        [&](const Moment& m) { return std::llabs(m.offset - candidate.offset) < 2; }))
            continue;
        worst.push_back(candidate);
    }
    json moments = json::array();
    for (auto& moment : worst) {
        if (!moment.sample) moment.sample = sampleAt(moment.offset);
        json entry = {{"t", isoTime(session.start + moment.offset)}, {"offsetSeconds", moment.offset}};
        if (moment.fps) entry["fps"] = *moment.fps;
        const SessionSample* s = moment.sample;
        entry["cpuPercent"] = optionalNumber(s ? s->cpuPercent : std::nullopt);
        entry["gpuPercent"] = optionalNumber(s ? s->gpuPercent : std::nullopt);
        entry["cpuTemperatureCelsius"] = optionalNumber(s ? s->cpuTemperatureCelsius : std::nullopt);
        entry["gpuTemperatureCelsius"] = optionalNumber(s ? s->gpuTemperatureCelsius : std::nullopt);
        entry["hottestTemperatureCelsius"] = optionalNumber(s ? s->hottestTemperatureCelsius : std::nullopt);
        entry["cpuClockMHz"] = optionalNumber(s ? s->cpuClockMHz : std::nullopt);
        entry["throttling"] = s ? likelyThrottling(*s, highestClock) : false;
        moments.push_back(std::move(entry));
    }
    out["worstMoments"] = std::move(moments);

    // The timeline: the session cut into at most 60 equal spans, each the mean of its samples
    // (and its frame rate); spans without samples are left out.
    json timeline = json::array();
    const std::int64_t span = std::max<std::int64_t>(1, end - session.start);
    const std::int64_t buckets = std::min<std::int64_t>(static_cast<std::int64_t>(kTimelinePoints), span);
    for (std::int64_t b = 0; b < buckets; ++b) {
        const double from = static_cast<double>(span) * static_cast<double>(b) / static_cast<double>(buckets);
        const double to =
            static_cast<double>(span) * static_cast<double>(b + 1) / static_cast<double>(buckets);
        std::vector<const SessionSample*> in;
        for (const auto& sample : samples) {
            const auto offset = static_cast<double>(sample.t - session.start);
            if (offset >= from && (offset < to || (b + 1 == buckets && offset <= to))) in.push_back(&sample);
        }
        if (in.empty()) continue;
        json point = {{"offsetSeconds", std::llround((from + to) / 2)},
                      {"t", isoTime(session.start + std::llround((from + to) / 2))}};
        for (const auto& field : kMetrics) {
            double sum = 0;
            int count = 0;
            for (const auto* sample : in) {
                if (auto value = sample->*(field.member)) {
                    sum += *value;
                    ++count;
                }
            }
            point[field.name] = count > 0 ? json(rounded(sum / count)) : json(nullptr);
        }
        if (stats) {
            std::size_t count = 0;
            std::size_t seconds = 0;
            for (auto k = static_cast<std::size_t>(std::ceil(from));
                 k < stats->framesPerSecond.size() && static_cast<double>(k) < to; ++k) {
                count += stats->framesPerSecond[k];
                ++seconds;
            }
            point["fps"] = seconds > 0
                               ? json(rounded(static_cast<double>(count) / static_cast<double>(seconds)))
                               : json(nullptr);
        }
        timeline.push_back(std::move(point));
    }
    out["timeline"] = std::move(timeline);

    // The text: the finding first.
    std::string& text = answer.text;
    text = "Session " + std::to_string(session.id) + " \"" + session.name + "\"";
    if (session.app) text += " (" + *session.app + ")";
    text += session.end ? ": " : " (still recording): ";
    text += duration(end - session.start) + ", " + std::to_string(samples.size()) + " one-second samples.";
    if (stats) {
        text += " " + fixed(stats->averageFps, 1) + " FPS on average, 1% low " +
                fixed(stats->onePercentLowFps, 1) + " FPS, " + std::to_string(stats->stutterCount) +
                (stats->stutterCount == 1 ? " stutter, " : " stutters, ") +
                std::to_string(stats->secondsBelow30Fps) + " s below 30 FPS; frame time " +
                fixed(stats->frameTimeMs.avg, 1) + " ms on average, " + fixed(stats->frameTimeMs.max, 1) +
                " ms at worst.";
    } else {
        text +=
            " No frame log is attached, so there are no FPS figures (attach a MangoHud log with: tessary "
            "session attach-frames " +
            std::to_string(session.id) + " FILE).";
    }
    if (cpu) text += " CPU " + fixed(cpu->avg) + " % on average (max " + fixed(cpu->max) + " %).";
    if (gpu) text += " GPU " + fixed(gpu->avg) + " % on average (max " + fixed(gpu->max) + " %).";
    if (hottest) text += " Hottest sensor up to " + fixed(hottest->max) + " °C.";
    text += throttlingSeconds > 0
                ? " Likely thermal throttling for " + std::to_string(throttlingSeconds) + " s."
                : " No sign of thermal throttling.";
    if (!worst.empty() && (stats || !samples.empty())) {
        const Moment& first = worst.front();
        text += " Worst moment at " + clockOffset(first.offset);
        if (first.fps) text += " (" + std::to_string(*first.fps) + " FPS)";
        if (const SessionSample* s = first.sample) {
            std::string doing;
            if (s->cpuPercent) doing += "CPU " + fixed(*s->cpuPercent) + " %";
            if (s->gpuPercent)
                doing += (doing.empty() ? "" : ", ") + std::string("GPU ") + fixed(*s->gpuPercent) + " %";
            if (s->hottestTemperatureCelsius)
                doing += (doing.empty() ? "" : ", ") + fixed(*s->hottestTemperatureCelsius) + " °C";
            if (!doing.empty()) text += ": " + doing;
        }
        text += ".";
    }
    if (samples.empty()) text += " No samples were recorded.";
    return answer;
}

}  // namespace tessary::app
