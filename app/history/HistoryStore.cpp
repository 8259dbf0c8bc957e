/*
 * Stores timed metric values in SQLite at three grains (raw samples, minutes, hours) and turns
 * them back into a series of averaged points with minimum, maximum, average and latest. A write
 * goes into the raw table first, and only a row that was really added is folded into its minute
 * and hour, all in one transaction that now and then also deletes old rows. A read runs over its
 * window in time order and folds each row into running totals and the current bucket. Public calls
 * take the mutex and then use helpers that expect it to be held, since writes, reads and reopening
 * share one connection.
 */
#include "app/history/HistoryStore.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "app/database/SqliteDatabase.hpp"
#include "platform/base/Version.hpp"
#include "platform/log/Logger.hpp"

namespace tessary::app {

namespace {

const log::Logger& historyLog() {
    static const log::Logger logger(kAppBundleIdentifier, "History");
    return logger;
}

// The key (metric, t) without a rowid keeps one metric's rows together in time order, which suits
// the window reads below. A rollup keeps vsum and n instead of an average so that rows can be
// combined with the right weight: sums 120 (n 12) and 50 (n 1) give 170 / 13, about 13.1, while
// averaging the two averages would give 30.
constexpr const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS samples("
    " metric INTEGER NOT NULL, t INTEGER NOT NULL, v REAL NOT NULL,"
    " PRIMARY KEY(metric, t)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS minutes("
    " metric INTEGER NOT NULL, t INTEGER NOT NULL, vmin REAL NOT NULL, vmax REAL NOT NULL,"
    " vsum REAL NOT NULL, n INTEGER NOT NULL, PRIMARY KEY(metric, t)) WITHOUT ROWID;";

// 2: hour rollups beside the minutes, so a week or a month reads hundreds of rows, not tens of
// thousands. An hour keeps the minute of its first maximum and its first minute, for maxAt and
// firstAt; it is filled from the minutes already kept.
constexpr const char kHourSchema[] =
    "CREATE TABLE hours("
    " metric INTEGER NOT NULL, t INTEGER NOT NULL, vmin REAL NOT NULL, vmax REAL NOT NULL,"
    " vsum REAL NOT NULL, n INTEGER NOT NULL, tmax INTEGER NOT NULL, tfirst INTEGER NOT NULL,"
    " PRIMARY KEY(metric, t)) WITHOUT ROWID;"
    "INSERT INTO hours(metric, t, vmin, vmax, vsum, n, tmax, tfirst)"
    " SELECT g.metric, g.h, g.vmin, g.vmax, g.vsum, g.n,"
    "  (SELECT m.t FROM minutes m WHERE m.metric = g.metric AND m.t >= g.h AND m.t < g.h + 3600"
    "   ORDER BY m.vmax DESC, m.t LIMIT 1), g.tfirst"
    " FROM (SELECT metric, t - t % 3600 AS h, min(vmin) AS vmin, max(vmax) AS vmax,"
    "  sum(vsum) AS vsum, sum(n) AS n, min(t) AS tfirst FROM minutes GROUP BY metric, h) g;";

// A row with the same metric and t is skipped without an error; recordLocked sees this from the
// change count.
constexpr std::string_view kInsertSample = "INSERT OR IGNORE INTO samples(metric, t, v) VALUES(?1, ?2, ?3)";
// The first value of a minute becomes its minimum, maximum and sum at once. Values 2 and then 5
// leave vmin 2, vmax 5, vsum 7 and n 2.
constexpr std::string_view kUpsertMinute =
    "INSERT INTO minutes(metric, t, vmin, vmax, vsum, n) VALUES(?1, ?2, ?3, ?3, ?3, 1) "
    "ON CONFLICT(metric, t) DO UPDATE SET vmin = min(vmin, excluded.vmin), "
    "vmax = max(vmax, excluded.vmax), vsum = vsum + excluded.vsum, n = n + 1";
// The expressions after SET all see the row as it was before the update, so the CASE compares with
// the old vmax although vmax is assigned earlier in the list. On equal maxima the earlier minute
// wins, whichever was written first, so tmax stays the first maximum even when samples arrive out
// of order.
constexpr std::string_view kUpsertHour =
    "INSERT INTO hours(metric, t, vmin, vmax, vsum, n, tmax, tfirst) VALUES(?1, ?2, ?3, ?3, ?3, 1, ?4, ?4) "
    "ON CONFLICT(metric, t) DO UPDATE SET vmin = min(vmin, excluded.vmin), "
    "vmax = max(vmax, excluded.vmax), vsum = vsum + excluded.vsum, n = n + 1, "
    "tmax = CASE WHEN excluded.vmax > vmax OR (excluded.vmax = vmax AND excluded.tmax < tmax) "
    "THEN excluded.tmax ELSE tmax END, tfirst = min(tfirst, excluded.tfirst)";
// The comparison is strict: a row exactly at the cutoff stays.
constexpr std::string_view kPruneSamples = "DELETE FROM samples WHERE t < ?1";
constexpr std::string_view kPruneMinutes = "DELETE FROM minutes WHERE t < ?1";
// An hour goes once all of its minutes have gone; one cut by the minutes' cutoff is never read
// whole (it starts before any range that can still be asked for).
constexpr std::string_view kPruneHours = "DELETE FROM hours WHERE t < ?1 - 3600";

// One pass over the window [?2, ?3) of metric ?1, in time order along the primary key.
constexpr std::string_view kSampleRows =
    "SELECT t, v, v, v, 1 FROM samples WHERE metric = ?1 AND t >= ?2 AND t < ?3 ORDER BY t";
// Has the same five columns as kSampleRows, where a sample counts as its own minimum, maximum and
// sum with n 1, so foldRows can read either by position.
constexpr std::string_view kMinuteRows =
    "SELECT t, vmin, vmax, vsum, n FROM minutes WHERE metric = ?1 AND t >= ?2 AND t < ?3 ORDER BY t";
// The columns are read by position: tmax is column 5 and tfirst column 6, the reverse of the order
// in which fold takes them.
constexpr std::string_view kHourRows =
    "SELECT t, vmin, vmax, vsum, n, tmax, tfirst FROM hours WHERE metric = ?1 AND t >= ?2 AND t < ?3 ORDER "
    "BY t";
constexpr std::string_view kMinuteLatest =
    "SELECT t, vmin, vsum, n FROM minutes WHERE metric = ?1 AND t >= ?2 AND t < ?3 ORDER BY t DESC LIMIT 1";
constexpr std::string_view kSampleLatest =
    "SELECT t, v FROM samples WHERE metric = ?1 AND t >= ?2 AND t < ?3 ORDER BY t DESC LIMIT 1";

// The order matters: the hour step fills its table from minutes, which the first step creates. It
// has no IF NOT EXISTS, so running it on a file that already has hours would fail.
constexpr SqliteMigration kHistoryMigrations[] = {
    // 1: samples and minute rollups (a file from before versions were kept has them already).
    {kSchema},
    {kHourSchema},
};

constexpr std::int64_t kHour = 3600;

// Rounds down for times before 1970 too, where a plain remainder would be negative: floorTo(-1,
// 60) is -60, and floorTo(7325, 60) is 7320.
std::int64_t floorTo(std::int64_t t, std::int64_t step) { return t - ((t % step) + step) % step; }
// Ties the list to the version number, so adding a step without raising the version does not
// compile.
static_assert(std::size(kHistoryMigrations) == kHistorySchemaVersion);
constexpr SqliteSchema kHistorySchema{"history", kHistorySchemaSlot, kHistoryMigrations};

}  // namespace

std::string_view historyRangeName(HistoryRange range) {
    // Day leaves the switch for the shared return, so a value outside the enum also reads as the
    // day. historyRangeSeconds follows the same pattern, which keeps name and length in step.
    switch (range) {
        case HistoryRange::Hour:
            return "1h";
        case HistoryRange::Week:
            return "7d";
        case HistoryRange::Month:
            return "30d";
        case HistoryRange::Day:
            break;
    }
    return "24h";
}

// Searches through historyRangeName, so the two directions cannot disagree. The match is exact:
// "7D" or an empty name gives nothing.
std::optional<HistoryRange> historyRangeNamed(std::string_view name) {
    for (HistoryRange range :
         {HistoryRange::Hour, HistoryRange::Day, HistoryRange::Week, HistoryRange::Month})
        if (historyRangeName(range) == name) return range;
    return std::nullopt;
}

std::int64_t historyRangeSeconds(HistoryRange range) {
    switch (range) {
        case HistoryRange::Hour:
            return 3600;
        case HistoryRange::Week:
            return 7 * 86400;
        case HistoryRange::Month:
            return 30 * 86400;
        case HistoryRange::Day:
            break;
    }
    return 86400;
}

HistoryStore::HistoryStore(std::filesystem::path file) : file_(std::move(file)) {}
// Defined here because SqliteDatabase is only declared in the header, and unique_ptr needs the
// full type to destroy it.
HistoryStore::~HistoryStore() = default;

std::unique_ptr<HistoryStore> HistoryStore::open(const std::filesystem::path& file,
                                                 std::int64_t nowUnixSeconds) {
    std::unique_ptr<HistoryStore> store(new HistoryStore(file));
    // openOrReplace writes members that the mutex guards, so the lock is taken even though nobody
    // else has the store yet. A failure is logged and the closed store is still returned; callers
    // get an object either way.
    std::lock_guard<std::mutex> guard(store->mutex_);
    if (auto opened = store->openOrReplace(nowUnixSeconds); !opened)
        historyLog().error("History unavailable: %s", opened.error().message.c_str());
    return store;
}

bool HistoryStore::isOpen() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return db_ != nullptr;
}

// Expects mutex_ to be held. The old connection is dropped before the file is opened again, and
// the attempt time is noted before the outcome is known, so failures count towards the waiting
// time in record. After a failure db_ is null.
Status HistoryStore::openOrReplace(std::int64_t nowUnixSeconds) {
    db_.reset();
    lastOpenAttemptAt_ = nowUnixSeconds;
    auto opened = SqliteDatabase::openStore(file_, kHistorySchema, nowUnixSeconds);
    if (!opened) return std::move(opened).error();
    db_ = std::make_unique<SqliteDatabase>(std::move(*opened));
    return {};
}

Status HistoryStore::record(std::int64_t t, const HistoryValues& values) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!db_) {
        // Not open for a passing reason (read-only, locked): try again now and then.
        if (t >= lastOpenAttemptAt_ && t - lastOpenAttemptAt_ < kReopenEverySeconds)
            return Error{ErrorKind::Unavailable, "history is not available", 0};
        if (auto reopened = openOrReplace(t); !reopened) return reopened;  // the sampler logs it
        historyLog().info("History database %s opened", file_.c_str());
    }
    auto recorded = recordLocked(t, values);
    // The same sample is retried once, on the new connection. The transaction and statements of
    // the failed attempt were locals of recordLocked, so they are gone before openOrReplace drops
    // the database under them.
    if (!recorded && db_->lastFailureWasDamage()) {
        // The file went bad under us: a fresh one keeps the series going from here.
        if (auto reopened = openOrReplace(t); !reopened) return reopened;
        recorded = recordLocked(t, values);
    }
    return recorded;
}

// Expects mutex_ to be held and db_ to be set. Raw rows and both rollups share one transaction, so
// they cannot drift apart; an error returns before the commit at the end.
Status HistoryStore::recordLocked(std::int64_t t, const HistoryValues& values) {
    SqliteDatabase& db = *db_;
    auto transaction = db.begin();
    if (!transaction) return std::move(transaction).error();
    auto insertSample = db.cached(kInsertSample);
    auto upsertMinute = db.cached(kUpsertMinute);
    auto upsertHour = db.cached(kUpsertHour);
    if (!insertSample) return std::move(insertSample).error();
    if (!upsertMinute) return std::move(upsertMinute).error();
    if (!upsertHour) return std::move(upsertHour).error();
    // A sample at t = 7325 goes to minute 7320 and hour 7200.
    const std::int64_t minute = floorTo(t, 60);
    const std::int64_t hour = floorTo(t, kHour);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A single infinity added to vsum would spoil the average of its whole minute and hour.
        if (!values[i] || !std::isfinite(*values[i])) continue;
        // The position in values picks the metric from kAllHistoryMetrics, so both must keep the
        // same order. The enum's number is what the file stores; renumbering it would attach old
        // rows to other metrics.
        const auto metric = static_cast<std::int64_t>(kAllHistoryMetrics[i]);
        (*insertSample)->reset();
        (*insertSample)->bind(1, metric).bind(2, t).bind(3, *values[i]);
        if (auto done = (*insertSample)->run(); !done) return done;
        // Must come before the upserts, which would otherwise count the value twice: a second
        // sample at t = 125 leaves minute 120 at n 1.
        if (db.changes() == 0) continue;  // this second is already recorded
        (*upsertMinute)->reset();
        (*upsertMinute)->bind(1, metric).bind(2, minute).bind(3, *values[i]);
        if (auto done = (*upsertMinute)->run(); !done) return done;
        (*upsertHour)->reset();
        (*upsertHour)->bind(1, metric).bind(2, hour).bind(3, *values[i]).bind(4, minute);
        if (auto done = (*upsertHour)->run(); !done) return done;
    }
    // lastPruneAt_ starts at 0, so the first record after a start normally prunes at once.
    if (t - lastPruneAt_ >= kPruneEverySeconds) {
        // Hours get the same cutoff as minutes; their statement subtracts the extra hour itself.
        for (auto [sql, retention] : {std::pair{kPruneSamples, kSampleRetentionSeconds},
                                      std::pair{kPruneMinutes, kRollupRetentionSeconds},
                                      std::pair{kPruneHours, kRollupRetentionSeconds}}) {
            auto prune = db.cached(sql);
            if (!prune) return std::move(prune).error();
            (*prune)->bind(1, t - retention);
            if (auto done = (*prune)->run(); !done) return done;
        }
        lastPruneAt_ = t;
    }
    return transaction->commit();
}

Result<HistorySeries> HistoryStore::query(HistoryMetric metric, HistoryRange range,
                                          std::int64_t nowUnixSeconds) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return queryLocked(metric, range, nowUnixSeconds, RollupRead::Hours);
}

Result<HistorySeries> HistoryStore::queryEveryMinute(HistoryMetric metric, HistoryRange range,
                                                     std::int64_t nowUnixSeconds) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return queryLocked(metric, range, nowUnixSeconds, RollupRead::Minutes);
}

// Expects mutex_ to be held. `read` matters for the week and the month only, as the shorter ranges
// come from samples.
Result<HistorySeries> HistoryStore::queryLocked(HistoryMetric metric, HistoryRange range,
                                                std::int64_t nowUnixSeconds, RollupRead read) const {
    if (!db_) return Error{ErrorKind::Unavailable, "history is not available", 0};
    const bool fromSamples = range == HistoryRange::Hour || range == HistoryRange::Day;
    const std::int64_t span = historyRangeSeconds(range);
    // Windows are half open, so the extra second lets a sample taken right now count. For an hour
    // ending at 7200 the window is [3601, 7201), exactly 3600 seconds.
    const std::int64_t end = nowUnixSeconds + 1;
    const std::int64_t start = end - span;
    // A bucket is 60 seconds for the hour, 1440 for the day, 10080 for the week and 43200 for the
    // month.
    const std::int64_t bucketSeconds = span / kMaxPoints;
    auto bucketOf = [&](std::int64_t t) {
        return std::min<std::int64_t>((t - start) / bucketSeconds, kMaxPoints - 1);
    };

    auto prepare = [&](std::string_view sql, std::int64_t from,
                       std::int64_t to) -> Result<SqliteCachedStatement> {
        auto statement = db_->cached(sql);
        if (statement) (*statement)->bind(1, static_cast<std::int64_t>(metric)).bind(2, from).bind(3, to);
        return statement;
    };

    HistorySeries series;
    series.metric = metric;
    series.range = range;
    double sum = 0;
    // No real bucket is -1, so the first row always opens one; closeBucket then adds nothing
    // because the count is still 0.
    std::int64_t bucket = -1;
    double bucketSum = 0;
    std::int64_t bucketCount = 0;
    // Empty buckets give no point, so gaps in the data are gaps in the series and not zeros. It
    // runs whenever the bucket changes and once more after the last row.
    auto closeBucket = [&] {
        if (bucketCount > 0)
            series.points.push_back(
                {start + bucket * bucketSeconds + bucketSeconds / 2, bucketSum / bucketCount});
    };
    // Folds one row, in time order: a sample, a minute, or an hour that lies in one bucket
    // (`firstT` its first minute, `maxT` the minute of its first maximum).
    auto fold = [&](std::int64_t firstT, std::int64_t maxT, std::int64_t lastT, double low, double high,
                    double total, std::int64_t n, std::int64_t b) {
        // Relies on rows arriving oldest first: the first sets firstAt, and each later one
        // overwrites latest. A row out of order could also split one bucket into two points.
        if (series.sampleCount == 0) series.firstAt = firstT;
        if (!series.min || low < *series.min) series.min = low;
        // Strictly greater, so maxAt stays at the first of several equal maxima.
        if (!series.max || high > *series.max) {
            series.max = high;
            series.maxAt = maxT;
        }
        sum += total;
        series.sampleCount += n;
        series.latestAt = lastT;
        series.latest = n > 0 ? total / static_cast<double>(n) : low;
        if (b != bucket) {
            closeBucket();
            bucket = b;
            bucketSum = 0;
            bucketCount = 0;
        }
        bucketSum += total;
        bucketCount += n;
    };
    auto foldRows = [&](std::string_view sql, std::int64_t from, std::int64_t to) -> Status {
        auto rows = prepare(sql, from, to);
        if (!rows) return std::move(rows).error();
        for (;;) {
            auto row = (*rows)->step();
            if (!row) return std::move(row).error();
            if (!*row) return {};
            const std::int64_t t = (*rows)->columnInt(0);
            // A sample or minute has a single time, which serves as first, maximum and last.
            fold(t, t, t, (*rows)->columnDouble(1), (*rows)->columnDouble(2), (*rows)->columnDouble(3),
                 (*rows)->columnInt(4), bucketOf(t));
        }
    };

    if (fromSamples || read == RollupRead::Minutes) {
        if (auto folded = foldRows(fromSamples ? kSampleRows : kMinuteRows, start, end); !folded)
            return std::move(folded).error();
    } else {
        // An hour that lies whole in the range and in one bucket is read as its rollup; an hour
        // cut by the range's ends or by a bucket's edge is read minute by minute. The answer is
        // the minutes' own (sums of the same values, added in another grouping).
        auto hours = prepare(kHourRows, floorTo(start, kHour), end);
        if (!hours) return std::move(hours).error();
        for (;;) {
            auto row = (*hours)->step();
            if (!row) return std::move(row).error();
            if (!*row) break;
            const std::int64_t h = (*hours)->columnInt(0);
            const std::int64_t lastMinute = h + kHour - 60;
            // With start 1000 and 10080-second buckets, the first edge is 11080. Hour 10800 begins
            // in bucket 0 but its last minute, 14340, falls in bucket 1, so it is read by minutes;
            // hour 7200 lies whole in bucket 0 and is one row.
            if (h >= start && lastMinute < end && bucketOf(h) == bucketOf(lastMinute)) {
                fold((*hours)->columnInt(6), (*hours)->columnInt(5), h, (*hours)->columnDouble(1),
                     (*hours)->columnDouble(2), (*hours)->columnDouble(3), (*hours)->columnInt(4),
                     bucketOf(h));
            } else if (auto folded = foldRows(kMinuteRows, std::max(h, start), std::min(h + kHour, end));
                       !folded) {
                return std::move(folded).error();
            }
        }
        // A whole hour left latestAt at the hour's start and latest at its average, so both are
        // replaced here.
        if (series.sampleCount > 0) {
            // The newest figure is the newest minute's average (an hour's is not).
            auto latest = prepare(kMinuteLatest, start, end);
            if (!latest) return std::move(latest).error();
            auto found = (*latest)->step();
            if (!found) return std::move(found).error();
            if (*found) {
                const std::int64_t n = (*latest)->columnInt(3);
                series.latestAt = (*latest)->columnInt(0);
                series.latest =
                    n > 0 ? (*latest)->columnDouble(2) / static_cast<double>(n) : (*latest)->columnDouble(1);
            }
        }
    }
    closeBucket();
    // Leaves before the division below, with the figures unset and no points.
    if (series.sampleCount == 0) return series;
    series.avg = sum / static_cast<double>(series.sampleCount);
    // Samples are kept for a shorter time than minutes; when none is left in the range, the newest
    // minute's average stands.
    if (!fromSamples) {
        // The newest reading is the last 5-second sample, when one lies inside the range.
        auto latest = prepare(kSampleLatest, start, end);
        if (!latest) return std::move(latest).error();
        auto row = (*latest)->step();
        if (!row) return std::move(row).error();
        if (*row) {
            series.latestAt = (*latest)->columnInt(0);
            series.latest = (*latest)->columnDouble(1);
        }
    }
    return series;
}

}  // namespace tessary::app
