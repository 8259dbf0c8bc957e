#pragma once

// What get_performance_session says about one session: figures for every recorded metric, the
// frame rate when a frame log is attached, likely throttling, the worst moments and a short
// timeline. docs/fan-tools.md gives every rule used here.

#include <cstdint>
#include <optional>
#include <vector>

#include "app/model/ToolAnswer.hpp"
#include "app/sessions/SessionStore.hpp"

namespace tessary::app {

/// Nearest-rank percentiles and the plain min, mean and max of a set of values.
struct Summary {
    double min = 0, avg = 0, max = 0, p1 = 0, p5 = 0, p50 = 0, p95 = 0, p99 = 0;
};
std::optional<Summary> summarise(std::vector<double> values);

/// The frames that ended in one second of a log.
struct SecondCount {
    std::uint32_t second = 0;  ///< second k: [k, k+1) s after the log's start
    std::uint32_t frames = 0;
    bool operator==(const SecondCount&) const = default;
};

/// Frame-rate figures of a frame log. Working them out takes memory in proportion to the
/// seconds that saw a frame (at most one entry per frame), never to the log's time span.
struct FrameStats {
    std::size_t frameCount = 0;
    double averageFps = 0;                ///< frames over the log's span
    double onePercentLowFps = 0;          ///< 1000 / mean of the slowest 1 % of frame times
    std::optional<Summary> perSecondFps;  ///< over the log's whole seconds
    Summary frameTimeMs;
    std::size_t stutterCount = 0;
    std::uint64_t secondsBelow30Fps = 0;
    /// The whole seconds the log covers; a last second counts when the log covers at least
    /// 900 ms of it. Seconds past kMaxCoveredSeconds are left out.
    std::uint64_t seconds = 0;
    /// The covered seconds that saw a frame, in order; every other covered second saw none.
    std::vector<SecondCount> busySeconds;

    /// Frames that ended in the covered seconds [from, to), and how many covered seconds that is.
    std::pair<std::uint64_t, std::uint64_t> framesIn(std::uint64_t from, std::uint64_t to) const;
    /// The `count` seconds of fewest frames, fewest first and earlier first among equals.
    std::vector<SecondCount> slowestSeconds(std::size_t count) const;
};
inline constexpr std::uint64_t kMaxCoveredSeconds = 0xffffffffu;

/// Nothing for an empty log; an error when the scan fails. The scan is gone over three times.
Result<std::optional<FrameStats>> frameStats(const FrameScan& scan);
/// The same over frames in memory.
std::optional<FrameStats> frameStats(const std::vector<Frame>& frames);

/// A frame is a stutter when it took at least twice the log's median frame time and at least
/// 8 ms more than it; a run of such frames counts once.
inline constexpr double kStutterFactor = 2.0;
inline constexpr double kStutterMinExtraMs = 8.0;
/// A sample counts as a second of likely thermal throttling when the collector saw throttling,
/// or when the hottest sensor was at least 90 °C while the CPU clock was below 80 % of the
/// session's highest.
inline constexpr double kThrottleHotCelsius = 90.0;
inline constexpr double kThrottleClockShare = 0.8;
inline constexpr std::size_t kWorstMoments = 5;
inline constexpr std::size_t kTimelinePoints = 60;

bool likelyThrottling(const SessionSample& sample, std::optional<double> highestClockMHz);

/// `stats`: the session's frame figures, nothing without a frame log.
ToolAnswer analyseSession(const SessionInfo& session, const std::vector<SessionSample>& samples,
                          const std::optional<FrameStats>& stats, std::int64_t now);

/// {"id", "name", "app", "start", "end", "durationSeconds", "notes", "recording"} with ISO 8601
/// times; a recording session's duration runs to `now`.
nlohmann::json sessionJSON(const SessionInfo& session, std::int64_t now);

}  // namespace tessary::app
