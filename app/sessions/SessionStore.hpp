#pragma once

// Performance sessions: a named recording of 1-second samples, and optionally the frame times
// of a game or render the user attached, kept in the application's SQLite database beside
// the history. The database itself keeps the rule that at most one session records at a time,
// so the service and the `tessary session` commands can share it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Result.hpp"

struct sqlite3;

namespace tessary::app {

struct SessionInfo {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> app;  ///< the application measured: a name or a pid
    std::optional<std::string> notes;
    std::int64_t start = 0;           ///< unix seconds
    std::optional<std::int64_t> end;  ///< unix seconds; empty while recording
    std::int64_t sampleCount = 0;
    std::int64_t frameCount = 0;  ///< frames of the attached log, 0 without one
    bool operator==(const SessionInfo&) const = default;
};

/// One second of a session. A reading the machine lacks is empty.
struct SessionSample {
    std::int64_t t = 0;  ///< unix seconds
    std::optional<double> cpuPercent;
    std::optional<double> gpuPercent;
    std::optional<double> memoryPercent;
    std::optional<double> cpuTemperatureCelsius;
    std::optional<double> gpuTemperatureCelsius;
    std::optional<double> hottestTemperatureCelsius;
    std::optional<double> cpuClockMHz;
    std::optional<double> gpuClockMHz;
    bool throttled = false;
    bool operator==(const SessionSample&) const = default;
};

/// One frame of an attached frame log.
struct Frame {
    double endMs = 0;        ///< when the frame ended, from the session's start
    double frameTimeMs = 0;  ///< how long it took
    bool operator==(const Frame&) const = default;
};

class SessionStore {
public:
    /// Opens (creating its tables when missing) the sessions in the database `file`. Several
    /// stores may share one file (the service and a `tessary session` command).
    static Result<std::unique_ptr<SessionStore>> open(const std::filesystem::path& file);
    ~SessionStore();
    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;

    /// Starts recording. An error (InvalidArgument) names the session already recording.
    Result<SessionInfo> start(const std::string& name, const std::optional<std::string>& app,
                              const std::optional<std::string>& notes, std::int64_t now);
    /// Ends the recording session at `now`. An error (InvalidArgument) when none records.
    Result<SessionInfo> stop(std::int64_t now);
    /// Ends the recording session at its last sample (at its start without samples): what the
    /// service does when it stops, and when it starts, for a session a killed service left open.
    Status closeRecordingAtLastSample();
    Result<std::optional<SessionInfo>> recording();

    /// Adds a sample to the recording session; a no-op when none records (false then).
    Result<bool> addSample(const SessionSample& sample);

    /// Newest first.
    Result<std::vector<SessionInfo>> list(int limit);
    Result<std::optional<SessionInfo>> find(std::int64_t id);
    /// The lowest and highest session ids, nothing without sessions.
    Result<std::optional<std::pair<std::int64_t, std::int64_t>>> idRange();
    Result<std::vector<SessionSample>> samples(std::int64_t id);

    /// Replaces the frame log of a finished session. NotFound for an unknown id,
    /// InvalidArgument while the session still records.
    Status attachFrames(std::int64_t id, const std::vector<Frame>& frames);
    Result<std::vector<Frame>> frames(std::int64_t id);

private:
    explicit SessionStore(sqlite3* db) : db_(db) {}
    Status closeDanglingLocked();
    Result<std::optional<SessionInfo>> findLocked(std::int64_t id);
    Result<std::optional<SessionInfo>> recordingLocked();

    mutable std::mutex mutex_;  // guards db_ (one connection, used by one thread at a time)
    sqlite3* db_ = nullptr;
};

}  // namespace tessary::app
