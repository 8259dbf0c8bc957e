#include "app/sessions/SessionStore.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/foundation/AtomicFile.hpp"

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
-- A session's frame log: its size, and which of the logs in perf_frame_chunks is the one (a
-- new log is written beside the old one and takes its place in one small transaction). An
-- older store kept the frames here instead, as frame_count pairs of little-endian doubles
-- (end ms, frame time ms), without the log column; open() moves such logs into chunks and
-- leaves an empty blob.
CREATE TABLE IF NOT EXISTS perf_frames(
    session_id INTEGER PRIMARY KEY REFERENCES perf_sessions(id) ON DELETE CASCADE,
    frame_count INTEGER NOT NULL,
    frames BLOB NOT NULL,
    log INTEGER NOT NULL DEFAULT 0);
-- Up to kFramesPerChunk frames a row, each two little-endian 32-bit floats (frame time ms, gap ms).
CREATE TABLE IF NOT EXISTS perf_frame_chunks(
    session_id INTEGER NOT NULL REFERENCES perf_sessions(id) ON DELETE CASCADE,
    log INTEGER NOT NULL,
    chunk INTEGER NOT NULL,
    frames BLOB NOT NULL,
    PRIMARY KEY(session_id, log, chunk));
)sql";

constexpr const char* kSelectSession = R"sql(
SELECT s.id, s.name, s.app, s.notes, s.start, s."end",
       (SELECT COUNT(*) FROM perf_samples p WHERE p.session_id = s.id),
       COALESCE((SELECT frame_count FROM perf_frames f WHERE f.session_id = s.id), 0)
FROM perf_sessions s )sql";

constexpr const char* kNoneRecording =
    "No performance session is recording. Start one with: tessary session start";

constexpr std::size_t kPackedFrameBytes = 8;
// Chunks written per transaction (4 MiB): the service's writes wait for each, never for a
// whole long log.
constexpr std::size_t kChunksPerTransaction = 8;
constexpr std::size_t kLegacyFrameBytes = 16;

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
    /// The bytes must outlive the statement's next step.
    Statement& bindBlob(int i, const std::vector<std::uint8_t>& bytes) {
        sqlite3_bind_blob64(stmt_, i, bytes.data(), bytes.size(), SQLITE_STATIC);
        return *this;
    }
    void reset() { sqlite3_reset(stmt_); }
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
    std::span<const std::uint8_t> blob(int c) const {
        const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, c));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, c));
        if (bytes == nullptr) return {};
        return {bytes, size};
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

void putFloat(std::vector<std::uint8_t>& out, float value) {
    auto bits = std::bit_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

float takeFloat(const std::uint8_t* in) {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(in[i]) << (8 * i);
    return std::bit_cast<float>(bits);
}

double takeDouble(const std::uint8_t* in) {
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return std::bit_cast<double>(bits);
}

void encodeChunk(std::span<const PackedFrame> frames, std::vector<std::uint8_t>& out) {
    out.clear();
    out.reserve(frames.size() * kPackedFrameBytes);
    for (const auto& frame : frames) {
        putFloat(out, frame.frameTimeMs);
        putFloat(out, frame.gapMs);
    }
}

void decodeChunk(std::span<const std::uint8_t> bytes, std::vector<PackedFrame>& out) {
    out.clear();
    out.reserve(bytes.size() / kPackedFrameBytes);
    for (std::size_t at = 0; at + kPackedFrameBytes <= bytes.size(); at += kPackedFrameBytes)
        out.push_back({takeFloat(bytes.data() + at), takeFloat(bytes.data() + at + 4)});
}

// Inserts the chunks of one log; the caller holds the transaction.
Status insertChunks(sqlite3* db, std::int64_t id, std::int64_t log,
                    std::span<const std::vector<PackedFrame>> chunks, std::int64_t firstChunk,
                    std::vector<std::uint8_t>& buffer) {
    Statement insert(db, "INSERT INTO perf_frame_chunks(session_id, log, chunk, frames) VALUES(?, ?, ?, ?)");
    if (!insert.ok()) return sqliteError(db, "cannot store the frame log");
    std::int64_t number = firstChunk;
    for (const auto& chunk : chunks) {
        encodeChunk(chunk, buffer);
        insert.reset();
        insert.bind(1, id).bind(2, log).bind(3, number++).bindBlob(4, buffer);
        if (insert.step() != SQLITE_DONE) return sqliteError(db, "cannot store the frame log");
    }
    return {};
}

sqlite3* openConnection(const std::filesystem::path& file, int flags, Error& error) {
    sqlite3* db = nullptr;
    // Never through a symbolic link: a link planted in our folder must not make another
    // program's database (or an empty file) ours.
    flags |= SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    if (int code = sqlite3_open_v2(file.c_str(), &db, flags, nullptr); code != SQLITE_OK) {
        error = sqlite3_extended_errcode(db) == SQLITE_CANTOPEN_SYMLINK
                    ? Error{ErrorKind::PermissionDenied,
                            "cannot open the sessions database: " + file.string() +
                                " is a symbolic link; refusing it",
                            0}
                    : sqliteError(db, "cannot open the sessions database");
        sqlite3_close(db);
        return nullptr;
    }
    // The history writer may hold the database for a moment.
    sqlite3_busy_timeout(db, 2000);
    return db;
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
    if (auto folder = foundation::ensurePrivateFolder(file.parent_path()); !folder)
        return Error{folder.error().kind, "cannot open the sessions database: " + folder.error().message,
                     folder.error().sysErrno};
    Error error;
    sqlite3* db = openConnection(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error);
    if (!db) return error;
    std::unique_ptr<SessionStore> store(new SessionStore(db, nullptr));
    if (sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;",
                     nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK)
        return sqliteError(db, "cannot prepare the sessions tables");
    // A store from before logs were kept in chunks lacks perf_frames.log.
    if (!Statement(db, "SELECT log FROM perf_frames LIMIT 0").ok() &&
        sqlite3_exec(db, "ALTER TABLE perf_frames ADD COLUMN log INTEGER NOT NULL DEFAULT 0", nullptr,
                     nullptr, nullptr) != SQLITE_OK)
        return sqliteError(db, "cannot prepare the sessions tables");
    if (auto migrated = store->migrateFrameLogs(); !migrated) return std::move(migrated).error();
    store->reader_ = openConnection(file, SQLITE_OPEN_READWRITE, error);
    if (!store->reader_) return error;
    (void)sqlite3_exec(store->reader_, "PRAGMA query_only=ON", nullptr, nullptr, nullptr);
    return store;
}

// A log of the older form becomes chunks, a chunk at a time (read through SQLite's incremental
// blob reader), so even a large one never sits in memory whole.
Status SessionStore::migrateFrameLogs() {
    std::vector<std::int64_t> ids;
    {
        Statement query(db_, "SELECT session_id FROM perf_frames WHERE length(frames) > 0");
        if (!query.ok()) return sqliteError(db_, "cannot read the frame logs");
        int rc;
        while ((rc = query.step()) == SQLITE_ROW) ids.push_back(query.integer(0));
        if (rc != SQLITE_DONE) return sqliteError(db_, "cannot read the frame logs");
    }
    std::vector<std::uint8_t> raw(kFramesPerChunk * kLegacyFrameBytes);
    std::vector<std::uint8_t> encoded;
    for (std::int64_t id : ids) {
        Transaction transaction(db_);
        if (!transaction.began()) return sqliteError(db_, "cannot convert a frame log");
        Statement clear(db_, "DELETE FROM perf_frame_chunks WHERE session_id = ?");
        if (!clear.ok() || clear.bind(1, id).step() != SQLITE_DONE)
            return sqliteError(db_, "cannot convert a frame log");
        constexpr std::int64_t kConvertedLog = 1;
        sqlite3_blob* blob = nullptr;
        if (sqlite3_blob_open(db_, "main", "perf_frames", "frames", id, 0, &blob) != SQLITE_OK) {
            sqlite3_blob_close(blob);
            return sqliteError(db_, "cannot convert a frame log");
        }
        const auto total = static_cast<std::size_t>(sqlite3_blob_bytes(blob));
        const std::size_t frames = total / kLegacyFrameBytes;
        PackedFrames packed;
        std::int64_t nextChunk = 0;
        bool readFailed = false;
        for (std::size_t done = 0; done < frames && !readFailed;) {
            const std::size_t count = std::min(kFramesPerChunk, frames - done);
            if (sqlite3_blob_read(blob, raw.data(), static_cast<int>(count * kLegacyFrameBytes),
                                  static_cast<int>(done * kLegacyFrameBytes)) != SQLITE_OK) {
                readFailed = true;
                break;
            }
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint8_t* at = raw.data() + i * kLegacyFrameBytes;
                packed.push(takeDouble(at), takeDouble(at + 8));
            }
            done += count;
            // Whole chunks go out as they fill; what stays is the part-filled last one.
            if (packed.chunks().size() > 1 || done == frames) {
                const auto& chunks = packed.chunks();
                const std::size_t full = done == frames ? chunks.size() : chunks.size() - 1;
                if (auto stored = insertChunks(db_, id, kConvertedLog, std::span(chunks).first(full),
                                               nextChunk, encoded);
                    !stored) {
                    sqlite3_blob_close(blob);
                    return stored;
                }
                nextChunk += static_cast<std::int64_t>(full);
                packed.dropChunks(full);
            }
        }
        sqlite3_blob_close(blob);
        if (readFailed) return sqliteError(db_, "cannot convert a frame log");
        Statement update(
            db_, "UPDATE perf_frames SET frame_count = ?, frames = x'', log = ? WHERE session_id = ?");
        if (!update.ok() ||
            update.bind(1, static_cast<std::int64_t>(frames)).bind(2, kConvertedLog).bind(3, id).step() !=
                SQLITE_DONE)
            return sqliteError(db_, "cannot convert a frame log");
        if (!transaction.commit()) return sqliteError(db_, "cannot convert a frame log");
    }
    return {};
}

SessionStore::~SessionStore() {
    sqlite3_close(reader_);
    sqlite3_close(db_);
}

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

Status SessionStore::attachFrames(std::int64_t id, const PackedFrames& frames) {
    // The new log is written beside the current one, a few chunks per transaction, and takes
    // its place in one small transaction at the end: readers see the old log or the new one
    // whole, and SQLite's write lock is never held for the whole of a long log.
    std::int64_t log = 0;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        Transaction transaction(db_);
        if (!transaction.began()) return sqliteError(db_, "cannot store the frame log");
        auto session = findLocked(id);
        if (!session) return std::move(session).error();
        if (!*session)
            return Error{ErrorKind::NotFound, "There is no session " + std::to_string(id) + ".", 0};
        if (!(*session)->end)
            return Error{
                ErrorKind::InvalidArgument,
                "Session " + std::to_string(id) + " is still recording; stop it before attaching frames.", 0};
        Statement newest(
            db_,
            "SELECT MAX(m) FROM (SELECT MAX(log) AS m FROM perf_frame_chunks WHERE session_id = ?1 "
            "UNION ALL SELECT log FROM perf_frames WHERE session_id = ?1)");
        if (!newest.ok() || newest.bind(1, id).step() != SQLITE_ROW)
            return sqliteError(db_, "cannot store the frame log");
        log = newest.optionalInteger(0).value_or(0) + 1;
        if (!transaction.commit()) return sqliteError(db_, "cannot store the frame log");
    }
    std::span<const std::vector<PackedFrame>> chunks = frames.chunks();
    std::vector<std::uint8_t> buffer;
    for (std::size_t first = 0; first < chunks.size(); first += kChunksPerTransaction) {
        std::lock_guard<std::mutex> guard(mutex_);
        Transaction transaction(db_);
        if (!transaction.began()) return sqliteError(db_, "cannot store the frame log");
        const std::size_t count = std::min(kChunksPerTransaction, chunks.size() - first);
        if (auto stored = insertChunks(db_, id, log, chunks.subspan(first, count),
                                       static_cast<std::int64_t>(first), buffer);
            !stored)
            return stored;
        if (!transaction.commit()) return sqliteError(db_, "cannot store the frame log");
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        Transaction transaction(db_);
        if (!transaction.began()) return sqliteError(db_, "cannot store the frame log");
        Statement written(db_, "SELECT COUNT(*) FROM perf_frame_chunks WHERE session_id = ? AND log = ?");
        if (!written.ok() || written.bind(1, id).bind(2, log).step() != SQLITE_ROW)
            return sqliteError(db_, "cannot store the frame log");
        // Another attach-frames of the same session, at the same time, cleared this one away.
        if (written.integer(0) != static_cast<std::int64_t>(chunks.size()))
            return Error{ErrorKind::Failure,
                         "the frame log of session " + std::to_string(id) +
                             " was replaced while this one was stored; attach it again",
                         0};
        Statement upsert(db_,
                         "INSERT OR REPLACE INTO perf_frames(session_id, frame_count, frames, log) "
                         "VALUES(?, ?, x'', ?)");
        if (!upsert.ok()) return sqliteError(db_, "cannot store the frame log");
        upsert.bind(1, id).bind(2, static_cast<std::int64_t>(frames.size())).bind(3, log);
        if (upsert.step() != SQLITE_DONE || !transaction.commit())
            return sqliteError(db_, "cannot store the frame log");
    }
    // The old log (and what an interrupted attach left) is read no more; it goes a few chunks
    // at a time. Whatever stays is cleared by the next attach of this session.
    for (;;) {
        std::lock_guard<std::mutex> guard(mutex_);
        Statement clear(db_,
                        "DELETE FROM perf_frame_chunks WHERE rowid IN (SELECT rowid FROM perf_frame_chunks "
                        "WHERE session_id = ? AND log <> ? LIMIT ?)");
        if (!clear.ok()) break;
        clear.bind(1, id).bind(2, log).bind(3, static_cast<std::int64_t>(kChunksPerTransaction));
        if (clear.step() != SQLITE_DONE || sqlite3_changes(db_) == 0) break;
    }
    return {};
}

Status SessionStore::withFrames(std::int64_t id, const std::function<void(const FrameScan&)>& use) {
    std::lock_guard<std::mutex> guard(readerMutex_);
    if (sqlite3_exec(reader_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
        return sqliteError(reader_, "cannot read the frame log");
    sqlite3* reader = reader_;
    FrameScan scan = [reader, id](const FrameChunkVisitor& visit) -> Status {
        Statement query(
            reader,
            "SELECT c.frames FROM perf_frame_chunks c JOIN perf_frames f ON f.session_id = c.session_id "
            "AND f.log = c.log WHERE c.session_id = ? ORDER BY c.chunk");
        if (!query.ok()) return sqliteError(reader, "cannot read the frame log");
        query.bind(1, id);
        std::vector<PackedFrame> chunk;
        int rc;
        while ((rc = query.step()) == SQLITE_ROW) {
            decodeChunk(query.blob(0), chunk);
            visit(chunk);
        }
        if (rc != SQLITE_DONE) return sqliteError(reader, "cannot read the frame log");
        return {};
    };
    use(scan);
    if (sqlite3_exec(reader_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        Error error = sqliteError(reader_, "cannot read the frame log");
        (void)sqlite3_exec(reader_, "ROLLBACK", nullptr, nullptr, nullptr);
        return error;
    }
    return {};
}

void PackedFrames::push(double endMs, double frameTimeMs) {
    if (chunks_.empty() || chunks_.back().size() == kFramesPerChunk) {
        chunks_.emplace_back();
        chunks_.back().reserve(kFramesPerChunk);
    }
    constexpr double kLargest = std::numeric_limits<float>::max();
    const double gap = endMs - endMs_;
    const auto keptGap = static_cast<float>(std::isfinite(gap) ? std::clamp(gap, 0.0, kLargest) : kLargest);
    const auto keptTime =
        static_cast<float>(std::isfinite(frameTimeMs) ? std::clamp(frameTimeMs, 0.0, kLargest) : 0.0);
    chunks_.back().push_back({keptTime, keptGap});
    endMs_ += keptGap;
    ++size_;
}

void PackedFrames::dropChunks(std::size_t count) {
    count = std::min(count, chunks_.size());
    for (std::size_t i = 0; i < count; ++i) size_ -= chunks_[i].size();
    chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(count));
}

PackedFrames packFrames(const std::vector<Frame>& frames) {
    PackedFrames packed;
    for (const auto& frame : frames) packed.push(frame.endMs, frame.frameTimeMs);
    return packed;
}

FrameScan scanOf(const PackedFrames& frames) {
    return [&frames](const FrameChunkVisitor& visit) -> Status {
        for (const auto& chunk : frames.chunks()) visit(chunk);
        return {};
    };
}

Result<std::vector<Frame>> unpackFrames(const FrameScan& scan) {
    std::vector<Frame> frames;
    double endMs = 0;
    Status scanned = scan([&](std::span<const PackedFrame> chunk) {
        for (const auto& frame : chunk) {
            endMs += frame.gapMs;
            frames.push_back({endMs, frame.frameTimeMs});
        }
    });
    if (!scanned) return std::move(scanned).error();
    return frames;
}

}  // namespace tessary::app
