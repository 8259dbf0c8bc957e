#include "app/history/HistoryStore.hpp"

#include <algorithm>
#include <cmath>

#include "app/database/SqliteDatabase.hpp"
#include "platform/base/Version.hpp"
#include "platform/log/Logger.hpp"

namespace tessary::app {

namespace {

const log::Logger& historyLog() {
    static const log::Logger logger(kAppBundleIdentifier, "History");
    return logger;
}

constexpr const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS samples("
    " metric INTEGER NOT NULL, t INTEGER NOT NULL, v REAL NOT NULL,"
    " PRIMARY KEY(metric, t)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS minutes("
    " metric INTEGER NOT NULL, t INTEGER NOT NULL, vmin REAL NOT NULL, vmax REAL NOT NULL,"
    " vsum REAL NOT NULL, n INTEGER NOT NULL, PRIMARY KEY(metric, t)) WITHOUT ROWID;";

constexpr std::string_view kInsertSample = "INSERT OR IGNORE INTO samples(metric, t, v) VALUES(?1, ?2, ?3)";
constexpr std::string_view kUpsertMinute =
    "INSERT INTO minutes(metric, t, vmin, vmax, vsum, n) VALUES(?1, ?2, ?3, ?3, ?3, 1) "
    "ON CONFLICT(metric, t) DO UPDATE SET vmin = min(vmin, excluded.vmin), "
    "vmax = max(vmax, excluded.vmax), vsum = vsum + excluded.vsum, n = n + 1";
constexpr std::string_view kPruneSamples = "DELETE FROM samples WHERE t < ?1";
constexpr std::string_view kPruneMinutes = "DELETE FROM minutes WHERE t < ?1";

// One pass over the window [?2, ?3) of metric ?1, in time order along the primary key.
constexpr std::string_view kSampleRows =
    "SELECT t, v, v, v, 1 FROM samples WHERE metric = ?1 AND t >= ?2 AND t < ?3 ORDER BY t";
constexpr std::string_view kMinuteRows =
    "SELECT t, vmin, vmax, vsum, n FROM minutes WHERE metric = ?1 AND t >= ?2 AND t < ?3 ORDER BY t";
constexpr std::string_view kSampleLatest =
    "SELECT t, v FROM samples WHERE metric = ?1 AND t >= ?2 AND t < ?3 ORDER BY t DESC LIMIT 1";

constexpr SqliteMigration kHistoryMigrations[] = {
    // 1: samples and minute rollups (a file from before versions were kept has them already).
    {kSchema},
};
constexpr SqliteSchema kHistorySchema{"history", kHistorySchemaSlot, kHistoryMigrations};

}  // namespace

std::string_view historyRangeName(HistoryRange range) {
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
HistoryStore::~HistoryStore() = default;

std::unique_ptr<HistoryStore> HistoryStore::open(const std::filesystem::path& file,
                                                 std::int64_t nowUnixSeconds) {
    std::unique_ptr<HistoryStore> store(new HistoryStore(file));
    std::lock_guard<std::mutex> guard(store->mutex_);
    if (auto opened = store->openOrReplace(nowUnixSeconds); !opened)
        historyLog().error("History unavailable: %s", opened.error().message.c_str());
    return store;
}

bool HistoryStore::isOpen() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return db_ != nullptr;
}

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
    if (!recorded && db_->lastFailureWasDamage()) {
        // The file went bad under us: a fresh one keeps the series going from here.
        if (auto reopened = openOrReplace(t); !reopened) return reopened;
        recorded = recordLocked(t, values);
    }
    return recorded;
}

Status HistoryStore::recordLocked(std::int64_t t, const HistoryValues& values) {
    SqliteDatabase& db = *db_;
    auto transaction = db.begin();
    if (!transaction) return std::move(transaction).error();
    auto insertSample = db.cached(kInsertSample);
    auto upsertMinute = db.cached(kUpsertMinute);
    if (!insertSample) return std::move(insertSample).error();
    if (!upsertMinute) return std::move(upsertMinute).error();
    const std::int64_t minute = t - ((t % 60) + 60) % 60;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!values[i] || !std::isfinite(*values[i])) continue;
        const auto metric = static_cast<std::int64_t>(kAllHistoryMetrics[i]);
        (*insertSample)->reset();
        (*insertSample)->bind(1, metric).bind(2, t).bind(3, *values[i]);
        if (auto done = (*insertSample)->run(); !done) return done;
        if (db.changes() == 0) continue;  // this second is already recorded
        (*upsertMinute)->reset();
        (*upsertMinute)->bind(1, metric).bind(2, minute).bind(3, *values[i]);
        if (auto done = (*upsertMinute)->run(); !done) return done;
    }
    if (t - lastPruneAt_ >= kPruneEverySeconds) {
        for (auto [sql, retention] : {std::pair{kPruneSamples, kSampleRetentionSeconds},
                                      std::pair{kPruneMinutes, kRollupRetentionSeconds}}) {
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
    if (!db_) return Error{ErrorKind::Unavailable, "history is not available", 0};
    const bool fromSamples = range == HistoryRange::Hour || range == HistoryRange::Day;
    const std::int64_t span = historyRangeSeconds(range);
    const std::int64_t end = nowUnixSeconds + 1;
    const std::int64_t start = end - span;
    const std::int64_t bucketSeconds = span / kMaxPoints;

    auto prepare = [&](std::string_view sql) -> Result<SqliteCachedStatement> {
        auto statement = db_->cached(sql);
        if (statement) (*statement)->bind(1, static_cast<std::int64_t>(metric)).bind(2, start).bind(3, end);
        return statement;
    };

    HistorySeries series;
    series.metric = metric;
    series.range = range;
    double sum = 0;
    std::int64_t bucket = -1;
    double bucketSum = 0;
    std::int64_t bucketCount = 0;
    auto closeBucket = [&] {
        if (bucketCount > 0)
            series.points.push_back(
                {start + bucket * bucketSeconds + bucketSeconds / 2, bucketSum / bucketCount});
    };
    {
        auto rows = prepare(fromSamples ? kSampleRows : kMinuteRows);
        if (!rows) return std::move(rows).error();
        for (;;) {
            auto row = (*rows)->step();
            if (!row) return std::move(row).error();
            if (!*row) break;
            const std::int64_t t = (*rows)->columnInt(0);
            const double low = (*rows)->columnDouble(1), high = (*rows)->columnDouble(2),
                         total = (*rows)->columnDouble(3);
            const std::int64_t n = (*rows)->columnInt(4);
            if (series.sampleCount == 0) series.firstAt = t;
            if (!series.min || low < *series.min) series.min = low;
            if (!series.max || high > *series.max) {
                series.max = high;
                series.maxAt = t;
            }
            sum += total;
            series.sampleCount += n;
            series.latestAt = t;
            series.latest = n > 0 ? total / static_cast<double>(n) : low;
            const std::int64_t b = std::min<std::int64_t>((t - start) / bucketSeconds, kMaxPoints - 1);
            if (b != bucket) {
                closeBucket();
                bucket = b;
                bucketSum = 0;
                bucketCount = 0;
            }
            bucketSum += total;
            bucketCount += n;
        }
        closeBucket();
    }
    if (series.sampleCount == 0) return series;
    series.avg = sum / static_cast<double>(series.sampleCount);
    if (!fromSamples) {
        // The newest reading is the last 5-second sample, when one lies inside the range.
        auto latest = prepare(kSampleLatest);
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
