#include "app/history/HistoryStore.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <system_error>

#include "app/history/SqliteDatabase.hpp"
#include "platform/foundation/AtomicFile.hpp"
#include "platform/log/Logger.hpp"

namespace tessary::app {

namespace {

const log::Logger& historyLog() {
    static const log::Logger logger("com.orvane.Tessary", "History");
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

bool isCorruption(int code) {
    int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

std::string utcStamp(std::int64_t unixSeconds) {
    std::time_t seconds = static_cast<std::time_t>(unixSeconds);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
    return text;
}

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

struct HistoryStore::Connection {
    SqliteDatabase db;
    SqliteStatement insertSample, upsertMinute, pruneSamples, pruneMinutes;
};

HistoryStore::HistoryStore(std::filesystem::path file) : file_(std::move(file)) {}
HistoryStore::~HistoryStore() = default;

namespace {
// Opens the file, checks it and makes sure the schema and statements are there. `corrupt` says
// whether a failure was the file's own damage (SQLite found it corrupt or not a database, or
// the check failed), the one case where moving it aside helps.
Result<std::unique_ptr<HistoryStore::Connection>> connect(const std::filesystem::path& file, bool& corrupt) {
    corrupt = false;
    auto db = SqliteDatabase::open(file);
    if (!db) return std::move(db).error();
    auto failed = [&](Error error) {
        corrupt = isCorruption(db->lastErrorCode());
        return error;
    };
    {
        auto check = db->prepare("PRAGMA quick_check");
        if (!check) return failed(std::move(check).error());
        auto row = check->step();
        if (!row) return failed(std::move(row).error());
        if (!*row || check->columnText(0) != "ok") {
            corrupt = true;
            return Error{ErrorKind::Failure, "the history database is damaged: " + check->columnText(0), 0};
        }
    }
    for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", kSchema})
        if (auto done = db->execute(sql); !done) return failed(std::move(done).error());
    auto insertSample = db->prepare(kInsertSample);
    auto upsertMinute = db->prepare(kUpsertMinute);
    auto pruneSamples = db->prepare(kPruneSamples);
    auto pruneMinutes = db->prepare(kPruneMinutes);
    for (auto* prepared : {&insertSample, &upsertMinute, &pruneSamples, &pruneMinutes})
        if (!*prepared) return failed(prepared->error());
    return std::make_unique<HistoryStore::Connection>(
        HistoryStore::Connection{std::move(*db), std::move(*insertSample), std::move(*upsertMinute),
                                 std::move(*pruneSamples), std::move(*pruneMinutes)});
}
}  // namespace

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
    return connection_ != nullptr;
}

Status HistoryStore::openOrReplace(std::int64_t nowUnixSeconds) {
    connection_.reset();
    lastOpenAttemptAt_ = nowUnixSeconds;
    // The folder must be a private one of ours, never a link: what lies in it becomes our file.
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path().parent_path(), ec);
    if (auto folder = foundation::ensurePrivateFolder(file_.parent_path()); !folder) return folder;
    bool corrupt = false;
    auto opened = connect(file_, corrupt);
    if (opened) {
        connection_ = std::move(*opened);
        return {};
    }
    // Anything but damage (a read-only file, another program holding it, a link in its place)
    // leaves the file alone: it is reported, and opening is tried again later.
    if (!corrupt || !std::filesystem::exists(file_, ec)) return std::move(opened).error();
    // Keep the damaged file for whoever wants to look at it, and start afresh beside it.
    std::filesystem::path aside = file_;
    aside += ".corrupt-" + utcStamp(nowUnixSeconds);
    historyLog().error("History database %s cannot be used (%s); moved aside to %s", file_.c_str(),
                       opened.error().message.c_str(), aside.c_str());
    std::filesystem::rename(file_, aside, ec);
    if (ec)
        return Error{ErrorKind::Failure, "cannot move the damaged history database aside: " + ec.message(),
                     0};
    for (const char* suffix : {"-wal", "-shm"}) {
        std::filesystem::path side = file_;
        side += suffix;
        std::filesystem::path sideAside = aside;
        sideAside += suffix;
        std::filesystem::rename(side, sideAside, ec);
    }
    auto fresh = connect(file_, corrupt);
    if (!fresh) return std::move(fresh).error();
    connection_ = std::move(*fresh);
    return {};
}

Status HistoryStore::record(std::int64_t t, const HistoryValues& values) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!connection_) {
        // Not open for a passing reason (read-only, locked): try again now and then.
        if (t >= lastOpenAttemptAt_ && t - lastOpenAttemptAt_ < kReopenEverySeconds)
            return Error{ErrorKind::Unavailable, "history is not available", 0};
        if (auto reopened = openOrReplace(t); !reopened) return reopened;  // the sampler logs it
        historyLog().info("History database %s opened", file_.c_str());
    }
    auto recorded = recordLocked(t, values);
    if (!recorded && isCorruption(connection_->db.lastErrorCode())) {
        // The file went bad under us: a fresh one keeps the series going from here.
        if (auto reopened = openOrReplace(t); !reopened) return reopened;
        recorded = recordLocked(t, values);
    }
    return recorded;
}

Status HistoryStore::recordLocked(std::int64_t t, const HistoryValues& values) {
    Connection& c = *connection_;
    if (auto begun = c.db.execute("BEGIN IMMEDIATE"); !begun) return begun;
    auto fail = [&](Status status) {
        (void)c.db.execute("ROLLBACK");
        return status;
    };
    const std::int64_t minute = t - ((t % 60) + 60) % 60;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!values[i] || !std::isfinite(*values[i])) continue;
        const auto metric = static_cast<std::int64_t>(kAllHistoryMetrics[i]);
        c.insertSample.reset();
        c.insertSample.bind(1, metric).bind(2, t).bind(3, *values[i]);
        if (auto done = c.insertSample.run(); !done) return fail(std::move(done));
        if (c.db.changes() == 0) continue;  // this second is already recorded
        c.upsertMinute.reset();
        c.upsertMinute.bind(1, metric).bind(2, minute).bind(3, *values[i]);
        if (auto done = c.upsertMinute.run(); !done) return fail(std::move(done));
    }
    if (t - lastPruneAt_ >= kPruneEverySeconds) {
        c.pruneSamples.reset();
        c.pruneSamples.bind(1, t - kSampleRetentionSeconds);
        if (auto done = c.pruneSamples.run(); !done) return fail(std::move(done));
        c.pruneMinutes.reset();
        c.pruneMinutes.bind(1, t - kRollupRetentionSeconds);
        if (auto done = c.pruneMinutes.run(); !done) return fail(std::move(done));
        lastPruneAt_ = t;
    }
    if (auto committed = c.db.execute("COMMIT"); !committed) return fail(std::move(committed));
    return {};
}

Result<HistorySeries> HistoryStore::query(HistoryMetric metric, HistoryRange range,
                                          std::int64_t nowUnixSeconds) const {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!connection_) return Error{ErrorKind::Unavailable, "history is not available", 0};
    const bool fromSamples = range == HistoryRange::Hour || range == HistoryRange::Day;
    const std::int64_t span = historyRangeSeconds(range);
    const std::int64_t end = nowUnixSeconds + 1;
    const std::int64_t start = end - span;
    const std::int64_t bucketSeconds = span / kMaxPoints;

    auto prepare = [&](std::string_view sql) -> Result<SqliteStatement> {
        auto statement = connection_->db.prepare(sql);
        if (statement) statement->bind(1, static_cast<std::int64_t>(metric)).bind(2, start).bind(3, end);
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
            auto row = rows->step();
            if (!row) return std::move(row).error();
            if (!*row) break;
            const std::int64_t t = rows->columnInt(0);
            const double low = rows->columnDouble(1), high = rows->columnDouble(2),
                         total = rows->columnDouble(3);
            const std::int64_t n = rows->columnInt(4);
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
        auto row = latest->step();
        if (!row) return std::move(row).error();
        if (*row) {
            series.latestAt = latest->columnInt(0);
            series.latest = latest->columnDouble(1);
        }
    }
    return series;
}

}  // namespace tessary::app
