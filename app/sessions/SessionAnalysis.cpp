/*
 * Turns a session's samples, and its frames when a log is attached, into one answer of JSON and
 * text. The frame statistics run the given scan three times, so it must deliver the same frames in
 * the same order each time: first totals, frames per second and coarse counts, then exact
 * percentiles, then stutters and the slowest 1 %. The analysis summarises the metrics first,
 * because the highest CPU clock found there feeds the throttling test behind the later figures.
 * Samples and frames meet on one axis, the seconds since the session's start.
 */
#include "app/sessions/SessionAnalysis.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>
#include <tuple>

#include "platform/foundation/ISO8601DateFormatter.hpp"

namespace tessary::app {

namespace {

using nlohmann::json;

constexpr double kLowFps = 30.0;
constexpr double kCoveredSecondMs = 900.0;

// The sample members analysed, with their JSON names and units for the text.
struct MetricField {
    const char* name;
    // A pointer to member lets one loop read the same field from any sample.
    std::optional<double> SessionSample::*member;
};
// The names become JSON keys in both the metrics and the timeline. The analysis recognises entries
// by member and not by position, so their order is free.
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

// Halves go away from zero: 59.94 becomes 59.9 and 0.25 becomes 0.3.
double rounded(double value, int decimals = 1) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

std::string fixed(double value, int decimals = 0) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A missing reading becomes null, so the key is still there for the reader of the JSON.
json optionalNumber(const std::optional<double>& value) {
    return value ? json(rounded(*value)) : json(nullptr);
}

json isoTime(std::int64_t unixSeconds) {
    auto text = foundation::formatISO8601(foundation::Date(std::chrono::seconds(unixSeconds)));
    return text ? json(*text) : json(nullptr);
}

// The low percentiles are asked for with frame rates, where the low end is the bad one; other
// figures leave them out.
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

// Seconds are dropped from an hour up: 125 gives "2 min 5 s" and 3725 gives "1 h 2 min".
std::string duration(std::int64_t seconds) {
    if (seconds < 60) return std::to_string(seconds) + " s";
    if (seconds < 3600) return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
}

// 3725 gives "01:02:05".
std::string clockOffset(std::int64_t seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds % 3600 / 60), static_cast<long long>(seconds % 60));
    return text;
}

// A session still recording ends at the later of now and its last sample, so a wall clock that
// went back can't cut samples off the timeline. This takes the samples to be in time order.
std::int64_t sessionEnd(const SessionInfo& session, const std::vector<SessionSample>& samples,
                        std::int64_t now) {
    if (session.end) return *session.end;
    return std::max(now, samples.empty() ? session.start : samples.back().t);
}

}  // namespace

// Takes its own copy because it sorts. Percentiles are values that occurred, by nearest rank and
// without interpolation: of 10 values, p50 is the 5th and p95 the 10th, as 9.5 rounds up.
std::optional<Summary> summarise(std::vector<double> values) {
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    auto rank = [&](double p) {
        const auto n = static_cast<double>(values.size());
        // The lower bound of 1 keeps the subtraction from wrapping below zero.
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

namespace {

// Exact order statistics of non-negative floats without a copy of them: the bits of a
// non-negative float order as the float does, so one pass counts the top 16 bits of every
// value (65536 counters), and a second counts the low 16 bits of the values in the buckets that
// hold the wanted ranks.
class FloatRanks {
public:
    static std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

    FloatRanks() : coarse_(kBuckets, 0) {}
    // The upper half holds the sign, the exponent and the top 7 fraction bits. 16.5 has the bits
    // 0x41840000 and lands in bucket 0x4184.
    void countCoarse(float value) { ++coarse_[bits(value) >> 16]; }
    // Between the passes: which bucket holds each wanted rank (0-based), and its rank inside it.
    void locate(const std::vector<std::uint64_t>& ranks) {
        // Walks the buckets in value order until the next one would pass the rank. With counts 3,
        // 0 and 5, rank 4 lies in the third bucket at inner rank 1. Ranks must be below the number
        // of values counted.
        for (std::uint64_t rank : ranks) {
            std::uint64_t below = 0;
            std::uint32_t bucket = 0;
            while (bucket + 1 < kBuckets && below + coarse_[bucket] <= rank) below += coarse_[bucket++];
            std::size_t slot = 0;
            while (slot < buckets_.size() && buckets_[slot] != bucket) ++slot;
            // Ranks that fall in the same bucket share one fine table, so the memory grows with
            // the distinct buckets and not with the frames.
            if (slot == buckets_.size()) {
                buckets_.push_back(bucket);
                fine_.emplace_back(kBuckets, 0);
            }
            // Kept in the order the ranks were given, which is the order value() is asked by.
            wanted_.push_back({slot, rank - below});
        }
        // The coarse counters are given back here, so countCoarse must not be called afterwards.
        coarse_ = {};
        coarse_.shrink_to_fit();
    }
    // Values outside the chosen buckets are passed over; their number is already accounted for in
    // each inner rank.
    void countFine(float value) {
        const std::uint32_t b = bits(value);
        for (std::size_t slot = 0; slot < buckets_.size(); ++slot)
            if (buckets_[slot] == b >> 16) ++fine_[slot][b & 0xffff];
    }
    // After the second pass: the value at the i-th wanted rank.
    float value(std::size_t i) const {
        // The same walk over the low halves. Joining the two halves restores the exact float, so
        // 0x4184 and 0x0000 give 16.5 again.
        const auto& [slot, rank] = wanted_[i];
        std::uint64_t below = 0;
        std::uint32_t low = 0;
        while (low + 1 < kBuckets && below + fine_[slot][low] <= rank) below += fine_[slot][low++];
        return std::bit_cast<float>((buckets_[slot] << 16) | low);
    }

private:
    // Both tables use this size, because each half of the 32 bits has 65,536 possible values.
    static constexpr std::uint32_t kBuckets = 1u << 16;
    std::vector<std::uint32_t> coarse_;
    std::vector<std::uint32_t> buckets_;
    std::vector<std::vector<std::uint32_t>> fine_;
    std::vector<std::pair<std::size_t, std::uint64_t>> wanted_;
};

// What is kept of a stored value: a frame time or gap that is not a finite non-negative number
// (a damaged store) counts as 0.
float kept(float value) { return std::isfinite(value) && value > 0 ? value : 0.0f; }

// Nearest rank, as summarise() takes it: the value at position ceil(p/100 * n), 0-based here.
std::uint64_t nearestRank(double percent, std::uint64_t n) {
    // The count n must be at least 1, or n - 1 would wrap. For p99 of 250 values, 247.5 rounds up
    // to 248, which is index 247.
    const auto index =
        static_cast<std::uint64_t>(std::max(1.0, std::ceil(percent / 100.0 * static_cast<double>(n)))) - 1;
    return std::min(index, n - 1);
}

// This order is relied on twice: by the targets in summariseCounts and by the finder indexes 0 to
// 4 in frameStats. Change them together.
constexpr double kSummaryPercents[] = {1, 5, 50, 95, 99};

// The per-second figures from how many seconds had how many frames.
Summary summariseCounts(const std::map<std::uint32_t, std::uint64_t>& secondsWith, std::uint64_t seconds,
                        std::uint64_t frames) {
    // The map must not be empty, and its values must add up to the number of seconds. It is sorted
    // by frame count, so its first and last keys are the extremes.
    Summary s;
    s.min = secondsWith.begin()->first;
    s.max = secondsWith.rbegin()->first;
    s.avg = static_cast<double>(frames) / static_cast<double>(seconds);
    double* targets[] = {&s.p1, &s.p5, &s.p50, &s.p95, &s.p99};
    for (std::size_t i = 0; i < std::size(kSummaryPercents); ++i) {
        const std::uint64_t rank = nearestRank(kSummaryPercents[i], seconds);
        std::uint64_t below = 0;
        // With 2 seconds of 0 frames, 3 of 58 and 5 of 60, p50 is rank 4. The first two groups
        // reach 5 seconds, so the answer is 58.
        for (const auto& [count, howMany] : secondsWith) {
            if (rank < below + howMany) {
                *targets[i] = count;
                break;
            }
            below += howMany;
        }
    }
    return s;
}

}  // namespace

// A scan that fails in any pass ends the work with its error. No frames at all gives an empty
// optional, not statistics full of zeros.
Result<std::optional<FrameStats>> frameStats(const FrameScan& scan) {
    FrameStats stats;
    // First pass: count, sum, extremes, the span and the frames of each second.
    double sumMs = 0;
    float minMs = 0, maxMs = 0;
    double endMs = 0;
    double firstStartMs = 0;
    std::uint64_t n = 0;
    FloatRanks finder;
    Status scanned = scan([&](std::span<const PackedFrame> chunk) {
        for (const auto& frame : chunk) {
            const float t = kept(frame.frameTimeMs);
            // Gaps add up to frame end times: 16 and 20 put the ends at 16 ms and 36 ms. Damaged
            // gaps count as 0, so the sum never falls.
            endMs += kept(frame.gapMs);
            if (n == 0) {
                minMs = maxMs = t;
                // The span starts where the first frame began and not at the log's start. A first
                // frame of 20 ms ending at 500 ms starts it at 480.
                firstStartMs = endMs - t;
            }
            minMs = std::min(minMs, t);
            maxMs = std::max(maxMs, t);
            sumMs += t;
            ++n;
            finder.countCoarse(t);
            // A frame belongs to the second it ends in: 1,999 ms is second 1 and 2,000 ms is
            // second 2.
            const double second = std::floor(endMs / 1000.0);
            // Frames past the limit still count in the totals and percentiles. Skipping them here
            // bounds busySeconds and keeps the cast below in range.
            if (second >= static_cast<double>(kMaxCoveredSeconds)) continue;
            const auto k = static_cast<std::uint32_t>(second);
            // End times never go back, so looking at the last entry is enough, and busySeconds
            // comes out ascending with no second twice. Later searches depend on that.
            if (stats.busySeconds.empty() || stats.busySeconds.back().second != k)
                stats.busySeconds.push_back({k, 1});
            else
                ++stats.busySeconds.back().frames;
        }
    });
    if (!scanned) return std::move(scanned).error();
    if (n == 0) return std::optional<FrameStats>();

    stats.frameCount = static_cast<std::size_t>(n);
    const double spanMs = endMs - firstStartMs;
    // 600 frames over 10,000 ms give 60 FPS. A span of zero gives 0 instead of a division by zero.
    stats.averageFps = spanMs > 0 ? static_cast<double>(n) * 1000.0 / spanMs : 0;

    // The slowest 1 %: at least one frame, the ones from rank n - slow up.
    const std::uint64_t slow = std::max<std::uint64_t>(1, (n + 99) / 100);
    std::vector<std::uint64_t> wanted;
    for (double p : kSummaryPercents) wanted.push_back(nearestRank(p, n));
    // The sixth rank is the fastest frame of the slowest group. For 250 frames the group has 3, so
    // it is rank 247.
    wanted.push_back(n - slow);
    finder.locate(wanted);
    scanned = scan([&](std::span<const PackedFrame> chunk) {
        // The values must go through kept() as in the first pass, or they would land in other
        // buckets than the ones counted.
        for (const auto& frame : chunk) finder.countFine(kept(frame.frameTimeMs));
    });
    if (!scanned) return std::move(scanned).error();
    Summary& times = stats.frameTimeMs;
    times.min = minMs;
    times.max = maxMs;
    times.avg = sumMs / static_cast<double>(n);
    times.p1 = finder.value(0);
    times.p5 = finder.value(1);
    times.p50 = finder.value(2);
    times.p95 = finder.value(3);
    times.p99 = finder.value(4);
    // Index 5 is the rank added after the five percentiles.
    const double slowFloor = finder.value(5);

    // Third pass: stutters (against the median, in order) and the slowest 1 %'s mean.
    const double median = times.p50;
    // Lives outside the lambda, so a run of slow frames that crosses from one chunk to the next
    // still counts as one stutter.
    bool inStutter = false;
    double slowSum = 0;
    std::uint64_t slower = 0;
    scanned = scan([&](std::span<const PackedFrame> chunk) {
        for (const auto& frame : chunk) {
            const double t = kept(frame.frameTimeMs);
            // Both tests must hold: with a very short median, the factor alone would count
            // differences of a fraction of a millisecond.
            const bool stutter = t >= kStutterFactor * median && t >= median + kStutterMinExtraMs;
            if (stutter && !inStutter) ++stats.stutterCount;
            inStutter = stutter;
            // Only frames strictly above the floor are added here. How many of those equal to it
            // belong to the group is worked out after the pass.
            if (t > slowFloor) {
                slowSum += t;
                ++slower;
            }
        }
    });
    if (!scanned) return std::move(scanned).error();
    // The places left are filled with the floor. For a group of 3 with 50 and 40 above a floor of
    // 30, the mean is (90 + 30) / 3 = 40 ms, so the 1 % low is 25 FPS.
    const double slowMean =
        (slowSum + static_cast<double>(slow - slower) * slowFloor) / static_cast<double>(slow);
    stats.onePercentLowFps = slowMean > 0 ? 1000.0 / slowMean : 0;

    const double wholeSeconds = std::floor(endMs / 1000.0);
    double covered = wholeSeconds;
    // A log that stops a moment before a second is over still covers that second.
    if (endMs - wholeSeconds * 1000.0 >= kCoveredSecondMs) covered += 1;
    stats.seconds = static_cast<std::uint64_t>(std::min(covered, static_cast<double>(kMaxCoveredSeconds)));
    // Drops what lies past the covered seconds. In the 59,400 ms log, the 400 ms of second 59
    // would otherwise pass for a second with few frames.
    while (!stats.busySeconds.empty() && stats.busySeconds.back().second >= stats.seconds)
        stats.busySeconds.pop_back();
    // A log too short to cover one second has no per-second figures, and perSecondFps stays empty.
    if (stats.seconds > 0) {
        std::map<std::uint32_t, std::uint64_t> secondsWith;
        std::uint64_t framesCovered = 0;
        for (const auto& busy : stats.busySeconds) {
            ++secondsWith[busy.frames];
            framesCovered += busy.frames;
        }
        // busySeconds has no entries for seconds without frames. The difference counts them, so
        // freezes weigh on the average and the percentiles.
        if (const std::uint64_t idle = stats.seconds - stats.busySeconds.size(); idle > 0)
            secondsWith[0] = idle;
        for (const auto& [count, howMany] : secondsWith)
            if (count < kLowFps) stats.secondsBelow30Fps += howMany;
        stats.perSecondFps = summariseCounts(secondsWith, stats.seconds, framesCovered);
    }
    return std::optional<FrameStats>(std::move(stats));
}

// Packs the frames and runs the same three passes. A scan error is reported as no statistics.
std::optional<FrameStats> frameStats(const std::vector<Frame>& frames) {
    const PackedFrames packed = packFrames(frames);
    auto stats = frameStats(scanOf(packed));
    return stats ? *stats : std::nullopt;
}

// Counts the frames in the seconds from <= k < to, cut at the last covered one, and returns how
// many seconds that was, idle ones included. With 60 frames in second 0 and 30 in second 2, the
// range 0 to 3 gives 90 frames over 3 seconds.
std::pair<std::uint64_t, std::uint64_t> FrameStats::framesIn(std::uint64_t from, std::uint64_t to) const {
    to = std::min(to, seconds);
    if (from >= to) return {0, 0};
    auto at = std::lower_bound(busySeconds.begin(), busySeconds.end(), from,
                               [](const SecondCount& c, std::uint64_t k) { return c.second < k; });
    std::uint64_t count = 0;
    for (; at != busySeconds.end() && at->second < to; ++at) count += at->frames;
    return {count, to - from};
}

// With 5 covered seconds, 60 frames in second 0 and 20 in second 3, asking for four gives 1, 2 and
// 4 (idle), then 3.
std::vector<SecondCount> FrameStats::slowestSeconds(std::size_t count) const {
    // Seconds without a frame come first, earliest first.
    std::vector<SecondCount> slowest;
    std::uint64_t next = 0;
    // Adds the idle seconds from next up to end. Moving next past each busy second afterwards
    // makes the gaps between entries the idle ones.
    auto idleUpTo = [&](std::uint64_t end) {
        for (; next < end && slowest.size() < count; ++next)
            slowest.push_back({static_cast<std::uint32_t>(next), 0});
    };
    for (const auto& busy : busySeconds) {
        if (slowest.size() == count) return slowest;
        idleUpTo(busy.second);
        next = static_cast<std::uint64_t>(busy.second) + 1;
    }
    idleUpTo(seconds);
    if (slowest.size() == count) return slowest;
    std::vector<SecondCount> fewest(std::min(count - slowest.size(), busySeconds.size()));
    // Sorts only as many entries as are still wanted and leaves busySeconds in time order. Equal
    // frame counts go to the earlier second, so the result is the same on every run.
    std::partial_sort_copy(busySeconds.begin(), busySeconds.end(), fewest.begin(), fewest.end(),
                           [](const SecondCount& a, const SecondCount& b) {
                               return std::tie(a.frames, a.second) < std::tie(b.frames, b.second);
                           });
    slowest.insert(slowest.end(), fewest.begin(), fewest.end());
    return slowest;
}

// The sample's own throttled mark settles it. Otherwise it takes heat together with a CPU clock
// well under the session's highest; heat alone is not enough, and a missing reading means no.
bool likelyThrottling(const SessionSample& sample, std::optional<double> highestClockMHz) {
    if (sample.throttled) return true;
    return sample.hottestTemperatureCelsius && *sample.hottestTemperatureCelsius >= kThrottleHotCelsius &&
           sample.cpuClockMHz && highestClockMHz &&
           *sample.cpuClockMHz < kThrottleClockShare * *highestClockMHz;
}

json sessionJSON(const SessionInfo& session, std::int64_t now) {
    // While recording, the duration runs to now but never to before the start, so it is not
    // negative when the clock went back.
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

// Needs no frame statistics: without them the FPS fields are left out and the worst moments are
// picked from the samples.
ToolAnswer analyseSession(const SessionInfo& session, const std::vector<SessionSample>& samples,
                          const std::optional<FrameStats>& stats, std::int64_t now) {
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
        // A metric with no reading in the whole session has no summary and is written as null.
        auto summary = summarise(std::move(values));
        metrics[field.name] = summary ? summaryJSON(*summary, false) : json(nullptr);
        if (field.member == &SessionSample::cpuClockMHz && summary) highestClock = summary->max;
        if (field.member == &SessionSample::cpuPercent) cpu = summary;
        if (field.member == &SessionSample::gpuPercent) gpu = summary;
        if (field.member == &SessionSample::hottestTemperatureCelsius) hottest = summary;
    }
    out["metrics"] = std::move(metrics);

    std::size_t throttlingSeconds = 0;
    // Each sample stands for one second, so the number of samples is a number of seconds. The
    // highest clock is known only after the loop above.
    for (const auto& sample : samples) throttlingSeconds += likelyThrottling(sample, highestClock) ? 1 : 0;
    out["throttlingSeconds"] = throttlingSeconds;

    if (stats) {
        json fps = stats->perSecondFps ? summaryJSON(*stats->perSecondFps, true) : json::object();
        // Replaces the mean over whole seconds with the average over the real span. For a log
        // under a second, this and the 1 % low are the only FPS figures.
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
    // Finds the nearest sample at most one second away, the earlier in the list on a tie, or null
    // where sampling left a gap.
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
        // Each second chosen can turn away at most its two neighbours, so the slowest three
        // per moment are enough, whatever the log's length.
        for (const auto& second : stats->slowestSeconds(3 * kWorstMoments))
            candidates.push_back({static_cast<std::int64_t>(second.second), nullptr, second.frames});
    } else {
        for (const auto& sample : samples)
            candidates.push_back({sample.t - session.start, &sample, std::nullopt});
        auto strain = [&](const Moment& m) {
            return std::tuple(likelyThrottling(*m.sample, highestClock) ? 1 : 0,
                              m.sample->hottestTemperatureCelsius.value_or(-1000),
                              m.sample->cpuPercent.value_or(-1));
        };
        // The stable sort keeps equally strained samples in the order they came.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [&](const Moment& a, const Moment& b) { return strain(a) > strain(b); });
    }
    std::vector<Moment> worst;
    // Goes from worst to mildest. With offsets 10, 11 and 12 in that order, 10 is taken, 11 is its
    // neighbour and is skipped, and 12 is taken.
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
        // Moments from the frames carry no sample; looking one up only for the chosen ones saves a
        // search through the samples for each candidate.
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
    // At least 1, so a session that has only just started still gives one span and nothing divides
    // by zero.
    const std::int64_t span = std::max<std::int64_t>(1, end - session.start);
    // No span is shorter than a second: a 45 s session gets 45 spans.
    const std::int64_t buckets = std::min<std::int64_t>(static_cast<std::int64_t>(kTimelinePoints), span);
    for (std::int64_t b = 0; b < buckets; ++b) {
        // Computed from b each time and not by adding a step, so rounding does not pile up and
        // each span starts exactly where the one before ended. 90 s in 60 spans makes the second
        // one 1.5 to 3.
        const double from = static_cast<double>(span) * static_cast<double>(b) / static_cast<double>(buckets);
        const double to =
            static_cast<double>(span) * static_cast<double>(b + 1) / static_cast<double>(buckets);
        std::vector<const SessionSample*> in;
        for (const auto& sample : samples) {
            const auto offset = static_cast<double>(sample.t - session.start);
            // A sample on a border belongs to the later span; the last span also takes its end, or
            // a sample at the very end would be lost.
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
            // Divides by the samples that had this reading, so missing ones don't pull the mean
            // down.
            point[field.name] = count > 0 ? json(rounded(sum / count)) : json(nullptr);
        }
        if (stats) {
            // The whole seconds k with from <= k < to.
            auto second = [](double at) {
                // The span 1.5 to 3 takes second 2, and 3 to 4.5 takes 3 and 4, so no second is
                // counted twice. The cap keeps the cast in range.
                return static_cast<std::uint64_t>(
                    std::min(std::ceil(at), static_cast<double>(kMaxCoveredSeconds)));
            };
            const auto [count, seconds] = stats->framesIn(second(from), second(to));
            // Null where the log covers no second of the span, so its end is not mistaken for 0
            // FPS.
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
    // Metrics without any reading are left out of the text, while the JSON shows them as null.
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
            // Built from the readings the sample has, with a comma only after an earlier part, so
            // a missing CPU figure leaves no stray separator.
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
