#include "app/sessions/SessionStore.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace tessary::app {

namespace {

// "end" is quoted throughout: it is an SQL keyword.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS perf_sessions(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    app TEXT,
    notes TEXT,
    start INTEGER NOT NULL,
    "end" INTEGER);
-- At most one session without an end: the one recording.
CREATE UNIQUE INDEX IF NOT EXISTS perf_one_recording ON perf_sessions(("end" IS NULL)) WHERE "end" IS NULL;
CREATE TABLE IF NOT EXISTS perf_samples(
    session_id INTEGER NOT NULL REFERENCES perf_sessions(id) ON DELETE CASCADE,
    t INTEGER NOT NULL,
    cpu REAL, gpu REAL, memory REAL, cpu_temp REAL, gpu_temp REAL, hottest REAL, cpu_mhz REAL, gpu_mhz REAL,
    throttled INTEGER NOT NULL,
    PRIMARY KEY(session_id, t)) WITHOUT ROWID;
-- A frame log: frame_count pairs of little-endian doubles (end ms, frame time ms).
CREATE TABLE IF NOT EXISTS perf_frames(
    session_id INTEGER PRIMARY KEY REFERENCES perf_sessions(id) ON DELETE CASCADE,
    frame_count INTEGER NOT NULL,
    frames BLOB NOT NULL);
)sql";

constexpr const char* kSelectSession = R"sql(
SELECT s.id, s.name, s.app, s.notes, s.start, s."end",
       (SELECT COUNT(*) FROM perf_samples p WHERE p.session_id = s.id),
       COALESCE((SELECT frame_count FROM perf_frames f WHERE f.session_id = s.id), 0)
FROM perf_sessions s )sql";

constexpr const char* kNoneRecording =
    "No performance session is recording. Start one with: tessary session start";

Error sqliteError(sqlite3* db, const char* what) {
    return Error{ErrorKind::Failure, std::string(what) + ": " + sqlite3_errmsg(db), 0};
}

// One prepared statement, finalised on every path.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    Statement& bind(int i, std::int64_t v) {
        sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    Statement& bind(int i, const std::optional<double>& v) {
        if (v)
            sqlite3_bind_double(stmt_, i, *v);
        else
            sqlite3_bind_null(stmt_, i);
        return *this;
    }
    Statement& bind(int i, const std::optional<std::string>& v) {
        if (v)
            sqlite3_bind_text(stmt_, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(stmt_, i);
        return *this;
    }
    Statement& bindBlob(int i, const std::vector<std::uint8_t>& bytes) {
        sqlite3_bind_blob64(stmt_, i, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
        return *this;
    }
    /// SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return sqlite3_step(stmt_); }

    std::int64_t integer(int c) const { return sqlite3_column_int64(stmt_, c); }
    std::optional<std::int64_t> optionalInteger(int c) const {
        if (sqlite3_column_type(stmt_, c) == SQLITE_NULL) return std::nullopt;
        return integer(c);
    }
    std::optional<double> real(int c) const {
        if (sqlite3_column_type(stmt_, c) == SQLITE_NULL) return std::nullopt;
        return sqlite3_column_double(stmt_, c);
    }
    std::optional<std::string> text(int c) const {
        if (sqlite3_column_type(stmt_, c) == SQLITE_NULL) return std::nullopt;
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
        return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, c)));
    }
    std::vector<std::uint8_t> blob(int c) const {
        const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, c));
        return {bytes, bytes + sqlite3_column_bytes(stmt_, c)};
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

SessionInfo sessionFrom(const Statement& row) {
    SessionInfo info;
    info.id = row.integer(0);
    info.name = row.text(1).value_or("");
    info.app = row.text(2);
    info.notes = row.text(3);
    info.start = row.integer(4);
    info.end = row.optionalInteger(5);
    info.sampleCount = row.integer(6);
    info.frameCount = row.integer(7);
    return info;
}

void putDouble(std::vector<std::uint8_t>& out, double value) {
    auto bits = std::bit_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

double takeDouble(const std::uint8_t* in) {
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return std::bit_cast<double>(bits);
}

// BEGIN IMMEDIATE ... COMMIT, rolled back unless committed.
class Transaction {
public:
    explicit Transaction(sqlite3* db) : db_(db) {
        began_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~Transaction() {
        if (began_ && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    bool began() const { return began_; }
    bool commit() {
        done_ = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        return done_;
    }

private:
    sqlite3* db_;
    bool began_ = false;
    bool done_ = false;
};

}  // namespace

Result<std::unique_ptr<SessionStore>> SessionStore::open(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        Error error = sqliteError(db, "cannot open the sessions database");
        sqlite3_close(db);
        return error;
    }
    std::unique_ptr<SessionStore> store(new SessionStore(db));
    // The history writer may hold the database for a moment.
    sqlite3_busy_timeout(db, 2000);
    if (sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;",
                     nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK)
        return sqliteError(db, "cannot prepare the sessions tables");
    return store;
}

SessionStore::~SessionStore() { sqlite3_close(db_); }

Status SessionStore::closeDanglingLocked() {
    Statement close(db_,
                    "UPDATE perf_sessions SET \"end\" = COALESCE((SELECT MAX(t) FROM perf_samples p WHERE "
                    "p.session_id = perf_sessions.id), start) WHERE \"end\" IS NULL");
    if (!close.ok() || close.step() != SQLITE_DONE)
        return sqliteError(db_, "cannot close the recording session");
    return {};
}

Status SessionStore::closeRecordingAtLastSample() {
    std::lock_guard<std::mutex> guard(mutex_);
    return closeDanglingLocked();
}

Result<std::optional<SessionInfo>> SessionStore::recordingLocked() {
    Statement query(db_, std::string(kSelectSession) + "WHERE s.\"end\" IS NULL");
    if (!query.ok()) return sqliteError(db_, "cannot read the sessions");
    int rc = query.step();
    if (rc == SQLITE_ROW) return std::optional<SessionInfo>(sessionFrom(query));
    if (rc == SQLITE_DONE) return std::optional<SessionInfo>();
    return sqliteError(db_, "cannot read the sessions");
}

Result<std::optional<SessionInfo>> SessionStore::recording() {
    std::lock_guard<std::mutex> guard(mutex_);
    return recordingLocked();
}

Result<SessionInfo> SessionStore::start(const std::string& name, const std::optional<std::string>& app,
                                        const std::optional<std::string>& notes, std::int64_t now) {
    std::lock_guard<std::mutex> guard(mutex_);
    Transaction transaction(db_);
    if (!transaction.began()) return sqliteError(db_, "cannot start a session");
    auto current = recordingLocked();
    if (!current) return std::move(current).error();
    if (*current)
        return Error{ErrorKind::InvalidArgument,
                     "Session " + std::to_string((*current)->id) + " (\"" + (*current)->name +
                         "\") is already recording; stop it first with: tessary session stop",
                     0};
    Statement insert(db_, "INSERT INTO perf_sessions(name, app, notes, start) VALUES(?, ?, ?, ?)");
    if (!insert.ok()) return sqliteError(db_, "cannot start a session");
    insert.bind(1, std::optional<std::string>(name)).bind(2, app).bind(3, notes).bind(4, now);
    if (insert.step() != SQLITE_DONE) return sqliteError(db_, "cannot start a session");
    const std::int64_t id = sqlite3_last_insert_rowid(db_);
    if (!transaction.commit()) return sqliteError(db_, "cannot start a session");
    auto started = findLocked(id);
    if (!started) return std::move(started).error();
    return **started;
}

Result<SessionInfo> SessionStore::stop(std::int64_t now) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto current = recordingLocked();
    if (!current) return std::move(current).error();
    if (!*current) return Error{ErrorKind::InvalidArgument, kNoneRecording, 0};
    // A clock stepped back must not give a session that ends before it began.
    Statement update(db_, "UPDATE perf_sessions SET \"end\" = MAX(?, start) WHERE id = ?");
    if (!update.ok()) return sqliteError(db_, "cannot stop the session");
    update.bind(1, now).bind(2, (*current)->id);
    if (update.step() != SQLITE_DONE) return sqliteError(db_, "cannot stop the session");
    auto stopped = findLocked((*current)->id);
    if (!stopped) return std::move(stopped).error();
    return **stopped;
}

Result<bool> SessionStore::addSample(const SessionSample& s) {
    std::lock_guard<std::mutex> guard(mutex_);
    Statement insert(
        db_,
        "INSERT OR IGNORE INTO perf_samples(session_id, t, cpu, gpu, memory, cpu_temp, gpu_temp, hottest, "
        "cpu_mhz, gpu_mhz, throttled) SELECT id, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? FROM perf_sessions "
        "WHERE \"end\" IS NULL");
    if (!insert.ok()) return sqliteError(db_, "cannot record a session sample");
    insert.bind(1, s.t)
        .bind(2, s.cpuPercent)
        .bind(3, s.gpuPercent)
        .bind(4, s.memoryPercent)
        .bind(5, s.cpuTemperatureCelsius)
        .bind(6, s.gpuTemperatureCelsius)
        .bind(7, s.hottestTemperatureCelsius)
        .bind(8, s.cpuClockMHz)
        .bind(9, s.gpuClockMHz)
        .bind(10, std::int64_t{s.throttled ? 1 : 0});
    if (insert.step() != SQLITE_DONE) return sqliteError(db_, "cannot record a session sample");
    return sqlite3_changes(db_) > 0;
}

Result<std::vector<SessionInfo>> SessionStore::list(int limit) {
    std::lock_guard<std::mutex> guard(mutex_);
    Statement query(db_, std::string(kSelectSession) + "ORDER BY s.start DESC, s.id DESC LIMIT ?");
    if (!query.ok()) return sqliteError(db_, "cannot read the sessions");
    query.bind(1, std::int64_t{std::max(limit, 0)});
    std::vector<SessionInfo> sessions;
    int rc;
    while ((rc = query.step()) == SQLITE_ROW) sessions.push_back(sessionFrom(query));
    if (rc != SQLITE_DONE) return sqliteError(db_, "cannot read the sessions");
    return sessions;
}

Result<std::optional<SessionInfo>> SessionStore::findLocked(std::int64_t id) {
    Statement query(db_, std::string(kSelectSession) + "WHERE s.id = ?");
    if (!query.ok()) return sqliteError(db_, "cannot read the sessions");
    query.bind(1, id);
    int rc = query.step();
    if (rc == SQLITE_ROW) return std::optional<SessionInfo>(sessionFrom(query));
    if (rc == SQLITE_DONE) return std::optional<SessionInfo>();
    return sqliteError(db_, "cannot read the sessions");
}

Result<std::optional<SessionInfo>> SessionStore::find(std::int64_t id) {
    std::lock_guard<std::mutex> guard(mutex_);
    return findLocked(id);
}

Result<std::optional<std::pair<std::int64_t, std::int64_t>>> SessionStore::idRange() {
    std::lock_guard<std::mutex> guard(mutex_);
    Statement query(db_, "SELECT MIN(id), MAX(id) FROM perf_sessions");
    if (!query.ok() || query.step() != SQLITE_ROW) return sqliteError(db_, "cannot read the sessions");
    auto low = query.optionalInteger(0);
    auto high = query.optionalInteger(1);
    if (!low || !high) return std::optional<std::pair<std::int64_t, std::int64_t>>();
    return std::optional<std::pair<std::int64_t, std::int64_t>>(std::pair{*low, *high});
}

Result<std::vector<SessionSample>> SessionStore::samples(std::int64_t id) {
    std::lock_guard<std::mutex> guard(mutex_);
    Statement query(db_,
                    "SELECT t, cpu, gpu, memory, cpu_temp, gpu_temp, hottest, cpu_mhz, gpu_mhz, throttled "
                    "FROM perf_samples WHERE session_id = ? ORDER BY t");
    if (!query.ok()) return sqliteError(db_, "cannot read the session's samples");
    query.bind(1, id);
    std::vector<SessionSample> samples;
    int rc;
    while ((rc = query.step()) == SQLITE_ROW) {
        samples.push_back({query.integer(0), query.real(1), query.real(2), query.real(3), query.real(4),
                           query.real(5), query.real(6), query.real(7), query.real(8),
                           query.integer(9) != 0});
    }
    if (rc != SQLITE_DONE) return sqliteError(db_, "cannot read the session's samples");
    return samples;
}

Status SessionStore::attachFrames(std::int64_t id, const std::vector<Frame>& frames) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto session = findLocked(id);
    if (!session) return std::move(session).error();
    if (!*session) return Error{ErrorKind::NotFound, "There is no session " + std::to_string(id) + ".", 0};
    if (!(*session)->end)
        return Error{
            ErrorKind::InvalidArgument,
            "Session " + std::to_string(id) + " is still recording; stop it before attaching frames.", 0};
    std::vector<std::uint8_t> blob;
    blob.reserve(frames.size() * 16);
    for (const auto& frame : frames) {
        putDouble(blob, frame.endMs);
        putDouble(blob, frame.frameTimeMs);
    }
    Statement upsert(db_,
                     "INSERT OR REPLACE INTO perf_frames(session_id, frame_count, frames) VALUES(?, ?, ?)");
    if (!upsert.ok()) return sqliteError(db_, "cannot store the frame log");
    upsert.bind(1, id).bind(2, static_cast<std::int64_t>(frames.size())).bindBlob(3, blob);
    if (upsert.step() != SQLITE_DONE) return sqliteError(db_, "cannot store the frame log");
    return {};
}

Result<std::vector<Frame>> SessionStore::frames(std::int64_t id) {
    std::lock_guard<std::mutex> guard(mutex_);
    Statement query(db_, "SELECT frames FROM perf_frames WHERE session_id = ?");
    if (!query.ok()) return sqliteError(db_, "cannot read the frame log");
    query.bind(1, id);
    std::vector<Frame> frames;
    int rc = query.step();
    if (rc == SQLITE_DONE) return frames;
    if (rc != SQLITE_ROW) return sqliteError(db_, "cannot read the frame log");
    auto blob = query.blob(0);
    frames.reserve(blob.size() / 16);
    for (std::size_t at = 0; at + 16 <= blob.size(); at += 16)
        frames.push_back({takeDouble(blob.data() + at), takeDouble(blob.data() + at + 8)});
    return frames;
}

}  // namespace tessary::app
