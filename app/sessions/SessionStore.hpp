#pragma once

// Performance sessions: a named recording of 1-second samples, and optionally the frame times
// of a game or render the user attached, kept in the application's SQLite database beside
// the history. The database itself keeps the rule that at most one session records at a time,
// so the service and the `tessary session` commands can share it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/Result.hpp"
#include "platform/foundation/Date.hpp"

namespace tessary::app {

class SqliteDatabase;

/// The byte of the database file's schema version that is the sessions' (the history shares
/// the file).
inline constexpr int kSessionsSchemaSlot = 1;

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

/// A frame as a log is kept, in memory and on disk: 8 bytes. The end times are the running sum
/// of the gaps (in double), each gap taken from the sum so far, so rounding never accumulates.
struct PackedFrame {
    float frameTimeMs = 0;
    float gapMs = 0;  ///< from the previous frame's end (from the log's start for the first)
    bool operator==(const PackedFrame&) const = default;
};

/// Frames are kept and stored in chunks of this many (512 KiB), so a long log is never one
/// allocation, never one SQLite value, and can be read back a chunk at a time.
inline constexpr std::size_t kFramesPerChunk = 65536;

/// A frame log in chunks of kFramesPerChunk packed frames.
class PackedFrames {
public:
    void push(double endMs, double frameTimeMs);
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    /// The last frame's end as stored (0 without frames).
    double endMs() const { return endMs_; }
    const std::vector<std::vector<PackedFrame>>& chunks() const { return chunks_; }
    /// Lets go of the first `count` chunks (once they are stored); endMs stays.
    void dropChunks(std::size_t count);

private:
    std::vector<std::vector<PackedFrame>> chunks_;
    std::size_t size_ = 0;
    double endMs_ = 0;
};

PackedFrames packFrames(const std::vector<Frame>& frames);

/// Goes over a frame log once, in order, handing it over a chunk at a time.
using FrameChunkVisitor = std::function<void(std::span<const PackedFrame>)>;
/// A frame log that can be gone over any number of times (each call is one pass).
using FrameScan = std::function<Status(const FrameChunkVisitor&)>;
FrameScan scanOf(const PackedFrames& frames);
/// The frames of a scan as end and frame times, for small logs and tests.
Result<std::vector<Frame>> unpackFrames(const FrameScan& scan);

class SessionStore {
public:
    /// Opens (creating or migrating its tables) the sessions in the database `file`, through
    /// `SqliteDatabase::openStore`: never through a symbolic link, its folder a private folder of
    /// ours, a file SQLite reports damaged moved aside (dated by `clock`; no whole-file check,
    /// which would cost every command seconds on a file with long frame logs). Several stores may share one
    /// file (the service and a `tessary session` command). Frame logs kept in the older form (one blob of
    /// double pairs) are converted here.
    static Result<std::unique_ptr<SessionStore>> open(
        const std::filesystem::path& file,
        const foundation::WallClock& clock = foundation::SystemWallClock::instance());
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

    /// Replaces the frame log of a finished session, in one transaction. NotFound for an
    /// unknown id, InvalidArgument while the session still records.
    Status attachFrames(std::int64_t id, const PackedFrames& frames);

    /// Runs `use` with a scan of the session's frame log (empty without one). The scan reads
    /// through a connection of its own, a chunk at a time, inside one read transaction, so the
    /// passes see one version of the log and never hold up `addSample`. One scan at a time.
    Status withFrames(std::int64_t id, const std::function<void(const FrameScan&)>& use);

private:
    SessionStore(std::unique_ptr<SqliteDatabase> db, std::unique_ptr<SqliteDatabase> reader);
    Status closeDanglingLocked();
    Result<std::optional<SessionInfo>> findLocked(std::int64_t id);
    Result<std::optional<SessionInfo>> recordingLocked();

    mutable std::mutex mutex_;  // guards db_ (one connection, used by one thread at a time)
    std::unique_ptr<SqliteDatabase> db_;
    std::mutex readerMutex_;  // guards reader_, the frame logs' own query-only connection
    std::unique_ptr<SqliteDatabase> reader_;
};

}  // namespace tessary::app
