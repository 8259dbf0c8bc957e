#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "app/model/HistoryMetric.hpp"
#include "platform/base/Result.hpp"

namespace tessary::app {

class SqliteDatabase;

/// The byte of the database file's schema version that is the history's (the file is shared).
inline constexpr int kHistorySchemaSlot = 0;
/// The history's latest schema version: 1 samples and minute rollups, 2 hour rollups.
inline constexpr int kHistorySchemaVersion = 2;

enum class HistoryRange { Hour, Day, Week, Month };

/// "1h" | "24h" | "7d" | "30d".
std::string_view historyRangeName(HistoryRange range);
std::optional<HistoryRange> historyRangeNamed(std::string_view name);
std::int64_t historyRangeSeconds(HistoryRange range);

struct HistoryPoint {
    std::int64_t t = 0;  ///< unix seconds, the middle of the bucket
    double v = 0;
};

/// One metric over one range, as get_history reports it. Empty optionals when there is no data.
struct HistorySeries {
    HistoryMetric metric = HistoryMetric::Cpu;
    HistoryRange range = HistoryRange::Day;
    std::int64_t sampleCount = 0;         ///< 5-second samples behind the figures
    std::optional<std::int64_t> firstAt;  ///< oldest data in the range, unix seconds
    std::optional<double> min, avg, max, latest;
    std::optional<std::int64_t> maxAt, latestAt;
    std::vector<HistoryPoint> points;  ///< at most kMaxPoints bucket averages, oldest first
};

/// The history database: every 5-second sample kept for a day, per-minute and per-hour
/// min/avg/max kept for 30 days, in SQLite (WAL, one connection, guarded by a mutex). Opened through
/// `SqliteDatabase::openStore`: a damaged file is moved aside and replaced by a fresh one; any
/// other failure to open (read-only, locked, a symbolic link in its place, a folder that is not
/// ours) leaves the file alone, and `record` tries again every kReopenEverySeconds. Damage met
/// while writing reopens the file the same way.
class HistoryStore {
public:
    static constexpr std::int64_t kSampleRetentionSeconds = 24 * 3600;
    static constexpr std::int64_t kRollupRetentionSeconds = 30 * 24 * 3600;
    static constexpr std::int64_t kPruneEverySeconds = 60;
    static constexpr int kMaxPoints = 60;
    static constexpr std::int64_t kReopenEverySeconds = 60;

    /// Opens or creates the store at `file` (its folder is created with mode 0700, or must be a
    /// private folder of ours; the file is never opened through a symbolic link). Never fails:
    /// when not even a fresh file can be made, the store stays closed and says so through
    /// `isOpen`, and `record`/`query` return errors. `nowUnixSeconds` dates a moved-aside file.
    static std::unique_ptr<HistoryStore> open(const std::filesystem::path& file, std::int64_t nowUnixSeconds);
    ~HistoryStore();

    bool isOpen() const;
    const std::filesystem::path& file() const { return file_; }

    /// Records one sample of every metric taken at `t` (unix seconds) and folds it into the
    /// minute's rollup; every kPruneEverySeconds drops rows past their retention. A second
    /// sample with the same `t` is ignored. Non-finite values are left out.
    Status record(std::int64_t t, const HistoryValues& values);

    /// The series of `metric` over the `range` that ends at `nowUnixSeconds`. The day and the
    /// hour come from the 5-second samples, the week and the month from the minute rollups,
    /// read through the hour rollups: an hour that lies whole in the range and in one of its
    /// buckets is one row, the hours at the range's ends and at the buckets' edges are read
    /// minute by minute (about 720 hour and 3,700 minute rows for a month instead of 43,200).
    Result<HistorySeries> query(HistoryMetric metric, HistoryRange range, std::int64_t nowUnixSeconds) const;

    /// The same series read from every minute rollup, without the hour rollups: the reference
    /// the hour rollups are checked and measured against. Equal to `query` but for the last
    /// bits of sums that are added in another grouping.
    Result<HistorySeries> queryEveryMinute(HistoryMetric metric, HistoryRange range,
                                           std::int64_t nowUnixSeconds) const;

private:
    explicit HistoryStore(std::filesystem::path file);
    Status openOrReplace(std::int64_t nowUnixSeconds);
    Status recordLocked(std::int64_t t, const HistoryValues& values);
    enum class RollupRead { Hours, Minutes };
    Result<HistorySeries> queryLocked(HistoryMetric metric, HistoryRange range, std::int64_t nowUnixSeconds,
                                      RollupRead read) const;

    std::filesystem::path file_;
    mutable std::mutex mutex_;  // guards db_, lastPruneAt_ and lastOpenAttemptAt_
    std::unique_ptr<SqliteDatabase> db_;
    std::int64_t lastPruneAt_ = 0;
    std::int64_t lastOpenAttemptAt_ = 0;
};

}  // namespace tessary::app
