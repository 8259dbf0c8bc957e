/*
 * Keeps performance sessions, their samples and their frame logs in SQLite through two
 * connections: db_ under mutex_ for everything about sessions and samples and for writing logs,
 * reader_ under readerMutex_ for going through a frame log. A session is opened by start, filled
 * by addSample while its end is NULL, and closed by stop or closeRecordingAtLastSample;
 * attachFrames then takes a finished session. Frames travel as PackedFrames, chunks of frame time
 * and gap to the frame before, which withFrames hands back through a FrameScan and unpackFrames
 * turns into absolute end times. Methods ending in Locked expect the caller to hold mutex_.
 */
#include "app/sessions/SessionStore.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "app/database/SqliteDatabase.hpp"

namespace tessary::app {

namespace {

// "end" is quoted throughout: it is an SQL keyword.
// Schema version 1, the tables as the first store made them. A frame log was one blob of
// frame_count pairs of little-endian doubles (end ms, frame time ms) in perf_frames.frames.
constexpr const char* kSessionFirstTables = R"sql(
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
CREATE TABLE IF NOT EXISTS perf_frames(
    session_id INTEGER PRIMARY KEY REFERENCES perf_sessions(id) ON DELETE CASCADE,
    frame_count INTEGER NOT NULL,
    frames BLOB NOT NULL);
)sql";

// Schema version 2, logs in chunks: perf_frames keeps a session's log size and, in `log`, which
// of its logs in perf_frame_chunks is the one (a new log is written beside the old one and takes
// its place in one small transaction); its `frames` is left an empty blob. Up to
// kFramesPerChunk frames a chunk, each two little-endian 32-bit floats (frame time ms, gap ms).
constexpr const char* kSessionChunkTable = R"sql(
CREATE TABLE IF NOT EXISTS perf_frame_chunks(
    session_id INTEGER NOT NULL REFERENCES perf_sessions(id) ON DELETE CASCADE,
    log INTEGER NOT NULL,
    chunk INTEGER NOT NULL,
    frames BLOB NOT NULL,
    PRIMARY KEY(session_id, log, chunk));
)sql";

// The column order is what sessionFrom reads by position, so the two change together. The text
// stops after the FROM clause with a trailing space, so that callers can append their own WHERE or
// ORDER BY. A session without a frame log has no perf_frames row, which COALESCE turns into a
// count of 0.
constexpr const char* kSelectSession = R"sql(
SELECT s.id, s.name, s.app, s.notes, s.start, s."end",
       (SELECT COUNT(*) FROM perf_samples p WHERE p.session_id = s.id),
       COALESCE((SELECT frame_count FROM perf_frames f WHERE f.session_id = s.id), 0)
FROM perf_sessions s )sql";

constexpr std::string_view kInsertChunk =
    "INSERT INTO perf_frame_chunks(session_id, log, chunk, frames) VALUES(?, ?, ?, ?)";

constexpr const char* kNoneRecording =
    "No performance session is recording. Start one with: tessary session start";
constexpr const char* kCannotStoreLog = "cannot store the frame log";
constexpr const char* kCannotReadLog = "cannot read the frame log";
constexpr const char* kCannotReadSessions = "cannot read the sessions";
constexpr const char* kCannotConvertLog = "cannot convert a frame log";

// Two 4-byte floats, the size encodeChunk writes and decodeChunk steps by. Stored chunks depend on
// it.
constexpr std::size_t kPackedFrameBytes = 8;
// Chunks written per transaction (4 MiB): the service's writes wait for each, never for a
// whole long log.
constexpr std::size_t kChunksPerTransaction = 8;
// Two 8-byte doubles, the end time first and the frame time after it.
constexpr std::size_t kLegacyFrameBytes = 16;

// What this store was doing, before what the database said.
Error within(const char* what, Error error) {
    // Just the message changes; the error keeps its kind, so callers can still tell the cases
    // apart.
    error.message = std::string(what) + ": " + error.message;
    return error;
}

// Reads the columns of kSelectSession by position. An empty `end` marks the session that is still
// recording.
SessionInfo sessionFrom(const SqliteStatement& row) {
    SessionInfo info;
    info.id = row.columnInt(0);
    info.name = row.columnText(1);
    info.app = row.columnOptionalText(2);
    info.notes = row.columnOptionalText(3);
    info.start = row.columnInt(4);
    info.end = row.columnOptionalInt(5);
    info.sampleCount = row.columnInt(6);
    info.frameCount = row.columnInt(7);
    return info;
}

// Shifting the bits out lowest byte first gives the same stored bytes on any host: 1.0f has the
// bits 0x3F800000 and is written as 00 00 80 3F.
void putFloat(std::vector<std::uint8_t>& out, float value) {
    auto bits = std::bit_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

float takeFloat(const std::uint8_t* in) {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(in[i]) << (8 * i);
    return std::bit_cast<float>(bits);
}

// Each byte is widened to 64 bits before its shift. Left as an int it could not be moved by the 32
// to 56 places that the upper four bytes need.
double takeDouble(const std::uint8_t* in) {
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return std::bit_cast<double>(bits);
}

// Clearing keeps the vector's capacity, so one buffer serves a whole run of chunks. Frame time
// goes before gap, and decodeChunk relies on that order.
void encodeChunk(std::span<const PackedFrame> frames, std::vector<std::uint8_t>& out) {
    out.clear();
    out.reserve(frames.size() * kPackedFrameBytes);
    for (const auto& frame : frames) {
        putFloat(out, frame.frameTimeMs);
        putFloat(out, frame.gapMs);
    }
}

// Replaces what `out` held. Bytes at the end that do not make a whole frame are ignored: a blob of
// 20 bytes gives two frames, since a third would need 24.
void decodeChunk(std::span<const std::uint8_t> bytes, std::vector<PackedFrame>& out) {
    out.clear();
    out.reserve(bytes.size() / kPackedFrameBytes);
    for (std::size_t at = 0; at + kPackedFrameBytes <= bytes.size(); at += kPackedFrameBytes)
        out.push_back({takeFloat(bytes.data() + at), takeFloat(bytes.data() + at + 4)});
}

// Inserts the chunks of one log; the caller holds the transaction.
Status insertChunks(SqliteDatabase& db, std::int64_t id, std::int64_t log,
                    std::span<const std::vector<PackedFrame>> chunks, std::int64_t firstChunk,
                    std::vector<std::uint8_t>& buffer) {
    auto insert = db.cached(kInsertChunk);
    if (!insert) return std::move(insert).error();
    // Chunk numbers run on from firstChunk, so a log written in several calls is numbered without
    // gaps as long as each call starts where the last one ended. Readers put the log together by
    // this number.
    std::int64_t number = firstChunk;
    for (const auto& chunk : chunks) {
        // The one prepared statement and the one buffer are used again for each chunk; the row is
        // run before the next turn overwrites the bytes bound to it.
        encodeChunk(chunk, buffer);
        (*insert)->reset();
        (*insert)->bind(1, id).bind(2, log).bind(3, number++).bind(4, std::span<const std::uint8_t>(buffer));
        if (auto done = (*insert)->run(); !done) return done;
    }
    return {};
}

// A log of the first form becomes chunks, a chunk at a time (read through SQLite's incremental
// blob reader), so even a large one never sits in memory whole.
Status convertOlderLog(SqliteDatabase& db, std::int64_t id, std::vector<std::uint8_t>& raw,
                       std::vector<std::uint8_t>& encoded) {
    // Any fixed number above 0 would do, because the chunks this session may already have are
    // deleted first and cannot collide with the primary key.
    constexpr std::int64_t kConvertedLog = 1;
    {
        auto clear = db.cached("DELETE FROM perf_frame_chunks WHERE session_id = ?");
        if (!clear) return std::move(clear).error();
        if (auto done = (*clear)->bind(1, id).run(); !done) return done;
    }
    std::size_t frames = 0;
    {
        // The inner block ends the blob reader before the UPDATE below rewrites the same column of
        // the same row.
        auto blob = db.openBlob("perf_frames", "frames", id);
        if (!blob) return std::move(blob).error();
        // Whole pairs count and a remainder is dropped: 40 bytes hold two frames. The stored
        // frame_count is replaced by this number, so that it agrees with the chunks.
        frames = blob->size() / kLegacyFrameBytes;
        // One packer serves the whole log, since each gap is measured from the end time it reached
        // with the frame before. A new packer per chunk would restart that time.
        PackedFrames packed;
        std::int64_t nextChunk = 0;
        for (std::size_t done = 0; done < frames;) {
            // At most one chunk's worth per read, which is exactly what `raw` has room for.
            const std::size_t count = std::min(kFramesPerChunk, frames - done);
            if (auto read =
                    blob->read(std::span(raw).first(count * kLegacyFrameBytes), done * kLegacyFrameBytes);
                !read)
                return read;
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint8_t* at = raw.data() + i * kLegacyFrameBytes;
                packed.push(takeDouble(at), takeDouble(at + 8));
            }
            done += count;
            // Whole chunks go out as they fill; what stays is the part-filled last one.
            if (packed.chunks().size() > 1 || done == frames) {
                // A chunk that has just filled still waits as the last one until more frames
                // arrive or the log ends. For a log of two and a half chunks, the first pass
                // writes nothing, the second writes chunk 0 and keeps one, and the third writes
                // chunks 1 and 2.
                const auto& chunks = packed.chunks();
                const std::size_t full = done == frames ? chunks.size() : chunks.size() - 1;
                if (auto stored = insertChunks(db, id, kConvertedLog, std::span(chunks).first(full),
                                               nextChunk, encoded);
                    !stored)
                    return stored;
                // Moves on by what was written, before those chunks are dropped, so the next
                // insertChunks carries on the numbering.
                nextChunk += static_cast<std::int64_t>(full);
                packed.dropChunks(full);
            }
        }
    }
    // Emptying `frames` takes the row out of the length(frames) > 0 query that picks the logs to
    // convert, and setting `log` is what lets withFrames find the new chunks.
    auto update =
        db.cached("UPDATE perf_frames SET frame_count = ?, frames = x'', log = ? WHERE session_id = ?");
    if (!update) return std::move(update).error();
    return (*update)->bind(1, static_cast<std::int64_t>(frames)).bind(2, kConvertedLog).bind(3, id).run();
}

// Version 2: the log column and the chunks table (a store of the layout from before schema
// versions were kept may have them already), and every log of the first form converted.
Status sessionLogsInChunks(SqliteDatabase& db) {
    // SQLite refuses to add a column that exists already, so the table is asked first.
    bool hasLogColumn = false;
    {
        auto column = db.prepare("SELECT COUNT(*) FROM pragma_table_info('perf_frames') WHERE name = 'log'");
        if (!column) return std::move(column).error();
        auto row = column->step();
        if (!row) return std::move(row).error();
        hasLogColumn = *row && column->columnInt(0) > 0;
    }
    // Rows present at this point get log 0. Conversion gives them 1, and attachFrames picks
    // numbers from 1 up, so 0 stands for a row without chunks of its own.
    if (!hasLogColumn)
        if (auto added = db.execute("ALTER TABLE perf_frames ADD COLUMN log INTEGER NOT NULL DEFAULT 0");
            !added)
            return added;
    if (auto made = db.execute(kSessionChunkTable); !made) return made;
    // The ids are collected before anything is converted, because conversion updates perf_frames,
    // and SQLite leaves it open whether a running query sees rows changed under it.
    std::vector<std::int64_t> ids;
    {
        auto query = db.prepare("SELECT session_id FROM perf_frames WHERE length(frames) > 0");
        if (!query) return std::move(query).error();
        for (;;) {
            auto row = query->step();
            if (!row) return std::move(row).error();
            if (!*row) break;
            ids.push_back(query->columnInt(0));
        }
    }
    // Sized for the largest read convertOlderLog makes, and shared with `encoded` across all logs
    // so that each one does not allocate anew.
    std::vector<std::uint8_t> raw(kFramesPerChunk * kLegacyFrameBytes);
    std::vector<std::uint8_t> encoded;
    for (std::int64_t id : ids)
        if (auto converted = convertOlderLog(db, id, raw, encoded); !converted)
            return within(kCannotConvertLog, std::move(converted).error());
    return {};
}

// In order of schema version: the first step is plain SQL, the second has no SQL and runs a
// function, since it has to look at the data.
constexpr SqliteMigration kSessionMigrations[] = {
    {kSessionFirstTables},
    {nullptr, sessionLogsInChunks},
};
constexpr SqliteSchema kSessionSchema{"sessions", kSessionsSchemaSlot, kSessionMigrations};

// Cuts off the fraction of a second, so 12.9 s becomes 12.
std::int64_t unixSecondsOf(foundation::Date date) {
    return std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
}

// Steps a query that gives at most one session.
Result<std::optional<SessionInfo>> oneSession(SqliteStatement& query) {
    // Keeps three outcomes apart: an error when the step fails, an empty optional when there is no
    // such session, and the session itself.
    auto row = query.step();
    if (!row) return within(kCannotReadSessions, std::move(row).error());
    if (!*row) return std::optional<SessionInfo>();
    return std::optional<SessionInfo>(sessionFrom(query));
}

}  // namespace

SessionStore::SessionStore(std::unique_ptr<SqliteDatabase> db, std::unique_ptr<SqliteDatabase> reader)
    : db_(std::move(db)), reader_(std::move(reader)) {}

// Defined here, where SqliteDatabase is a complete type, as deleting it through a unique_ptr
// requires.
SessionStore::~SessionStore() = default;

Result<std::unique_ptr<SessionStore>> SessionStore::open(const std::filesystem::path& file,
                                                         const foundation::WallClock& clock) {
    // Every `tessary session` command opens the store: the whole-file check is left to the
    // service's history, which opens the same file first.
    auto db = SqliteDatabase::openStore(file, kSessionSchema, unixSecondsOf(clock.now()),
                                        SqliteCheck::WhatSQLiteReports);
    if (!db) return std::move(db).error();
    // Opened second on purpose: the connection above is the one given the schema, and a query-only
    // connection could not create or convert the tables it reads.
    auto reader = SqliteDatabase::open(file, SqliteAccess::QueryOnly);
    if (!reader) return std::move(reader).error();
    return std::unique_ptr<SessionStore>(
        new SessionStore(std::make_unique<SqliteDatabase>(std::move(*db)),
                         std::make_unique<SqliteDatabase>(std::move(*reader))));
}

// Ends an open session at its last sample, or at its own start when it has none: started at 100
// with samples up to 130 it ends at 130, without samples at 100. When nothing is recording no row
// matches, and that is a success too.
Status SessionStore::closeDanglingLocked() {
    auto close = db_->cached(
        "UPDATE perf_sessions SET \"end\" = COALESCE((SELECT MAX(t) FROM perf_samples p WHERE "
        "p.session_id = perf_sessions.id), start) WHERE \"end\" IS NULL");
    if (!close) return within("cannot close the recording session", std::move(close).error());
    if (auto done = (*close)->run(); !done)
        return within("cannot close the recording session", std::move(done).error());
    return {};
}

Status SessionStore::closeRecordingAtLastSample() {
    std::lock_guard<std::mutex> guard(mutex_);
    return closeDanglingLocked();
}

// The unique index perf_one_recording allows one row without an end, so oneSession cannot miss a
// second.
Result<std::optional<SessionInfo>> SessionStore::recordingLocked() {
    auto query = db_->cached(std::string(kSelectSession) + "WHERE s.\"end\" IS NULL");
    if (!query) return within(kCannotReadSessions, std::move(query).error());
    return oneSession(**query);
}

Result<std::optional<SessionInfo>> SessionStore::recording() {
    std::lock_guard<std::mutex> guard(mutex_);
    return recordingLocked();
}

Result<SessionInfo> SessionStore::start(const std::string& name, const std::optional<std::string>& app,
                                        const std::optional<std::string>& notes, std::int64_t now) {
    constexpr const char* kCannotStart = "cannot start a session";
    std::lock_guard<std::mutex> guard(mutex_);
    // The check for a recording session and the insert share one transaction. The unique index
    // would refuse a second open session in any case, but the check gives the user the id and name
    // of the one to stop.
    auto transaction = db_->begin();
    if (!transaction) return within(kCannotStart, std::move(transaction).error());
    auto current = recordingLocked();
    if (!current) return std::move(current).error();
    if (*current)
        return Error{ErrorKind::InvalidArgument,
                     "Session " + std::to_string((*current)->id) + " (\"" + (*current)->name +
                         "\") is already recording; stop it first with: tessary session stop",
                     0};
    auto insert = db_->cached("INSERT INTO perf_sessions(name, app, notes, start) VALUES(?, ?, ?, ?)");
    if (!insert) return within(kCannotStart, std::move(insert).error());
    (*insert)->bind(1, std::string_view(name)).bind(2, app).bind(3, notes).bind(4, now);
    if (auto done = (*insert)->run(); !done) return within(kCannotStart, std::move(done).error());
    // Read straight after the insert, with mutex_ still held, since another insert on this
    // connection would change it. It equals the session's id because that column is the table's
    // integer primary key.
    const std::int64_t id = db_->lastInsertRowid();
    if (auto committed = transaction->commit(); !committed)
        return within(kCannotStart, std::move(committed).error());
    // Reads the row back so that the caller gets the session as stored. It has to be findLocked:
    // find would lock mutex_ a second time and hang.
    auto started = findLocked(id);
    if (!started) return std::move(started).error();
    return **started;
}

// Ends the one recording session and returns it as stored; with none recording the caller gets an
// InvalidArgument error. With a start of 1000 and a `now` of 990 the session ends at 1000.
Result<SessionInfo> SessionStore::stop(std::int64_t now) {
    constexpr const char* kCannotStop = "cannot stop the session";
    std::lock_guard<std::mutex> guard(mutex_);
    auto current = recordingLocked();
    if (!current) return std::move(current).error();
    if (!*current) return Error{ErrorKind::InvalidArgument, kNoneRecording, 0};
    // A clock stepped back must not give a session that ends before it began.
    auto update = db_->cached("UPDATE perf_sessions SET \"end\" = MAX(?, start) WHERE id = ?");
    if (!update) return within(kCannotStop, std::move(update).error());
    if (auto done = (*update)->bind(1, now).bind(2, (*current)->id).run(); !done)
        return within(kCannotStop, std::move(done).error());
    auto stopped = findLocked((*current)->id);
    if (!stopped) return std::move(stopped).error();
    return **stopped;
}

Result<bool> SessionStore::addSample(const SessionSample& s) {
    constexpr const char* kCannotRecord = "cannot record a session sample";
    std::lock_guard<std::mutex> guard(mutex_);
    // The SELECT supplies the id of the session without an end, so finding the session and writing
    // the sample are one statement. With nothing recording it yields no row to insert. A second
    // sample for the same `t` meets the primary key and is ignored, so the first one stays.
    auto insert = db_->cached(
        "INSERT OR IGNORE INTO perf_samples(session_id, t, cpu, gpu, memory, cpu_temp, gpu_temp, hottest, "
        "cpu_mhz, gpu_mhz, throttled) SELECT id, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? FROM perf_sessions "
        "WHERE \"end\" IS NULL");
    if (!insert) return within(kCannotRecord, std::move(insert).error());
    (*insert)
        ->bind(1, s.t)
        .bind(2, s.cpuPercent)
        .bind(3, s.gpuPercent)
        .bind(4, s.memoryPercent)
        .bind(5, s.cpuTemperatureCelsius)
        .bind(6, s.gpuTemperatureCelsius)
        .bind(7, s.hottestTemperatureCelsius)
        .bind(8, s.cpuClockMHz)
        .bind(9, s.gpuClockMHz)
        .bind(10, std::int64_t{s.throttled ? 1 : 0});
    if (auto done = (*insert)->run(); !done) return within(kCannotRecord, std::move(done).error());
    // False means that nothing was stored, either because no session is recording or because this
    // second already has a sample. Neither counts as an error.
    return db_->changes() > 0;
}

Result<std::vector<SessionInfo>> SessionStore::list(int limit) {
    std::lock_guard<std::mutex> guard(mutex_);
    // SQLite takes a negative LIMIT as no limit at all, so the bound value is raised to 0, which
    // gives an empty list. The id decides between sessions that started in the same second.
    auto query = db_->cached(std::string(kSelectSession) + "ORDER BY s.start DESC, s.id DESC LIMIT ?");
    if (!query) return within(kCannotReadSessions, std::move(query).error());
    (*query)->bind(1, std::max(limit, 0));
    std::vector<SessionInfo> sessions;
    for (;;) {
        auto row = (*query)->step();
        if (!row) return within(kCannotReadSessions, std::move(row).error());
        if (!*row) break;
        sessions.push_back(sessionFrom(**query));
    }
    return sessions;
}

Result<std::optional<SessionInfo>> SessionStore::findLocked(std::int64_t id) {
    auto query = db_->cached(std::string(kSelectSession) + "WHERE s.id = ?");
    if (!query) return within(kCannotReadSessions, std::move(query).error());
    (*query)->bind(1, id);
    return oneSession(**query);
}

Result<std::optional<SessionInfo>> SessionStore::find(std::int64_t id) {
    std::lock_guard<std::mutex> guard(mutex_);
    return findLocked(id);
}

Result<std::optional<std::pair<std::int64_t, std::int64_t>>> SessionStore::idRange() {
    std::lock_guard<std::mutex> guard(mutex_);
    auto query = db_->cached("SELECT MIN(id), MAX(id) FROM perf_sessions");
    if (!query) return within(kCannotReadSessions, std::move(query).error());
    auto row = (*query)->step();
    if (!row) return within(kCannotReadSessions, std::move(row).error());
    // MIN and MAX over an empty table still give one row, with NULL in both columns, so an empty
    // store shows in the columns and not in the step.
    auto low = (*query)->columnOptionalInt(0);
    auto high = (*query)->columnOptionalInt(1);
    if (!*row || !low || !high) return std::optional<std::pair<std::int64_t, std::int64_t>>();
    return std::optional<std::pair<std::int64_t, std::int64_t>>(std::pair{*low, *high});
}

Result<std::vector<SessionSample>> SessionStore::samples(std::int64_t id) {
    constexpr const char* kCannotReadSamples = "cannot read the session's samples";
    std::lock_guard<std::mutex> guard(mutex_);
    auto query = db_->cached(
        "SELECT t, cpu, gpu, memory, cpu_temp, gpu_temp, hottest, cpu_mhz, gpu_mhz, throttled "
        "FROM perf_samples WHERE session_id = ? ORDER BY t");
    if (!query) return within(kCannotReadSamples, std::move(query).error());
    SqliteStatement& rows = **query;
    rows.bind(1, id);
    std::vector<SessionSample> samples;
    for (;;) {
        auto row = rows.step();
        if (!row) return within(kCannotReadSamples, std::move(row).error());
        if (!*row) break;
        // Filled by position: the SELECT list and the fields of SessionSample have to stay in the
        // same order. A figure stored as NULL comes back as an empty optional, not as 0.
        samples.push_back({rows.columnInt(0), rows.columnOptionalDouble(1), rows.columnOptionalDouble(2),
                           rows.columnOptionalDouble(3), rows.columnOptionalDouble(4),
                           rows.columnOptionalDouble(5), rows.columnOptionalDouble(6),
                           rows.columnOptionalDouble(7), rows.columnOptionalDouble(8),
                           rows.columnInt(9) != 0});
    }
    return samples;
}

Status SessionStore::attachFrames(std::int64_t id, const PackedFrames& frames) {
    // The new log is written beside the current one, a few chunks per transaction, and takes
    // its place in one small transaction at the end: readers see the old log or the new one
    // whole, and SQLite's write lock is never held for the whole of a long log.
    std::int64_t log = 0;
    {
        // The first step checks the session and picks the new log's number; no frames are written
        // yet.
        std::lock_guard<std::mutex> guard(mutex_);
        auto transaction = db_->begin();
        if (!transaction) return within(kCannotStoreLog, std::move(transaction).error());
        auto session = findLocked(id);
        if (!session) return std::move(session).error();
        if (!*session)
            return Error{ErrorKind::NotFound, "There is no session " + std::to_string(id) + ".", 0};
        if (!(*session)->end)
            return Error{
                ErrorKind::InvalidArgument,
                "Session " + std::to_string(id) + " is still recording; stop it before attaching frames.", 0};
        // Both tables are asked. The chunks may include those of an interrupted attach, numbered
        // above the current log, and a current log without frames has no chunks, so its number
        // stands in perf_frames alone. ?1 appears twice but is bound once.
        auto newest = db_->cached(
            "SELECT MAX(m) FROM (SELECT MAX(log) AS m FROM perf_frame_chunks WHERE session_id = ?1 "
            "UNION ALL SELECT log FROM perf_frames WHERE session_id = ?1)");
        if (!newest) return within(kCannotStoreLog, std::move(newest).error());
        auto row = (*newest)->bind(1, id).step();
        if (!row) return within(kCannotStoreLog, std::move(row).error());
        // With a current log 3 and leftover chunks of log 4 the new log is 5. A session that had
        // no log gets NULL, taken as 0, and so starts at 1.
        log = (*newest)->columnOptionalInt(0).value_or(0) + 1;
        if (auto committed = transaction->commit(); !committed)
            return within(kCannotStoreLog, std::move(committed).error());
    }
    std::span<const std::vector<PackedFrame>> chunks = frames.chunks();
    std::vector<std::uint8_t> buffer;
    // The mutex is taken anew for each batch, so that addSample and the other methods get their
    // turn in between. If a later batch fails, those already committed stay in the table, but
    // perf_frames does not point to them and no scan reads them.
    for (std::size_t first = 0; first < chunks.size(); first += kChunksPerTransaction) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto transaction = db_->begin();
        if (!transaction) return within(kCannotStoreLog, std::move(transaction).error());
        // For 20 chunks the batches hold 8, 8 and 4. `first` is then 0, 8 and 16, and serves as
        // the number of each batch's first chunk.
        const std::size_t count = std::min(kChunksPerTransaction, chunks.size() - first);
        if (auto stored = insertChunks(*db_, id, log, chunks.subspan(first, count),
                                       static_cast<std::int64_t>(first), buffer);
            !stored)
            return within(kCannotStoreLog, std::move(stored).error());
        if (auto committed = transaction->commit(); !committed)
            return within(kCannotStoreLog, std::move(committed).error());
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto transaction = db_->begin();
        if (!transaction) return within(kCannotStoreLog, std::move(transaction).error());
        // Counted in the same transaction that switches the log, so the chunks cannot go missing
        // between the check and the switch.
        auto written = db_->cached("SELECT COUNT(*) FROM perf_frame_chunks WHERE session_id = ? AND log = ?");
        if (!written) return within(kCannotStoreLog, std::move(written).error());
        auto row = (*written)->bind(1, id).bind(2, log).step();
        if (!row) return within(kCannotStoreLog, std::move(row).error());
        // Another attach-frames of the same session, at the same time, cleared this one away.
        if ((*written)->columnInt(0) != static_cast<std::int64_t>(chunks.size()))
            return Error{ErrorKind::Failure,
                         "the frame log of session " + std::to_string(id) +
                             " was replaced while this one was stored; attach it again",
                         0};
        // session_id is the primary key, so REPLACE swaps the session's single row and with it the
        // log number and the frame count together.
        auto upsert = db_->cached(
            "INSERT OR REPLACE INTO perf_frames(session_id, frame_count, frames, log) VALUES(?, ?, x'', ?)");
        if (!upsert) return within(kCannotStoreLog, std::move(upsert).error());
        if (auto done =
                (*upsert)->bind(1, id).bind(2, static_cast<std::int64_t>(frames.size())).bind(3, log).run();
            !done)
            return within(kCannotStoreLog, std::move(done).error());
        // From this commit on, new scans read the new log. A scan already under way keeps the old
        // one.
        if (auto committed = transaction->commit(); !committed)
            return within(kCannotStoreLog, std::move(committed).error());
    }
    // The old log (and what an interrupted attach left) is read no more; it goes a few chunks
    // at a time. Whatever stays is cleared by the next attach of this session.
    for (;;) {
        std::lock_guard<std::mutex> guard(mutex_);
        // The rows are picked by a subquery because SQLite accepts a LIMIT directly on DELETE just
        // when built with that option. The table keeps its rowid, which this needs.
        auto clear = db_->cached(
            "DELETE FROM perf_frame_chunks WHERE rowid IN (SELECT rowid FROM perf_frame_chunks "
            "WHERE session_id = ? AND log <> ? LIMIT ?)");
        if (!clear) break;
        (*clear)->bind(1, id).bind(2, log).bind(3, static_cast<std::int64_t>(kChunksPerTransaction));
        // A failure ends the clearing but not the call: the new log is in place by now, so
        // attachFrames still reports success.
        if (!(*clear)->run() || db_->changes() == 0) break;
    }
    return {};
}

Status SessionStore::withFrames(std::int64_t id, const std::function<void(const FrameScan&)>& use) {
    // Held until `use` returns, so `use` must not call withFrames on the same store again. The
    // methods under mutex_ are not held up by it.
    std::lock_guard<std::mutex> guard(readerMutex_);
    // One read transaction: every pass sees the same log, whatever is attached meanwhile.
    auto transaction = reader_->begin(SqliteTransaction::Kind::Deferred);
    if (!transaction) return within(kCannotReadLog, std::move(transaction).error());
    SqliteDatabase* reader = reader_.get();
    // The scan borrows the reader connection and depends on the open transaction, so it is for use
    // inside `use` and must not be kept. It can be run several times there, each run starting at
    // the first chunk.
    FrameScan scan = [reader, id](const FrameChunkVisitor& visit) -> Status {
        // The join on `log` leaves out chunks of a log that is still being written or waits to be
        // cleared. A session without a log, or an id that does not exist, gives no chunks and a
        // success.
        auto query = reader->cached(
            "SELECT c.frames FROM perf_frame_chunks c JOIN perf_frames f ON f.session_id = c.session_id "
            "AND f.log = c.log WHERE c.session_id = ? ORDER BY c.chunk");
        if (!query) return within(kCannotReadLog, std::move(query).error());
        (*query)->bind(1, id);
        // One vector is refilled for every chunk, so the frames a visitor is given last just for
        // that call; it has to copy what it wants to keep.
        std::vector<PackedFrame> chunk;
        for (;;) {
            auto row = (*query)->step();
            if (!row) return within(kCannotReadLog, std::move(row).error());
            if (!*row) break;
            decodeChunk((*query)->columnBlob(0), chunk);
            visit(chunk);
        }
        return {};
    };
    // `use` returns nothing, so a scan that fails inside it is reported to `use` alone. The Status
    // of withFrames covers beginning and ending the transaction.
    use(scan);
    if (auto committed = transaction->commit(); !committed)
        return within(kCannotReadLog, std::move(committed).error());
    return {};
}

void PackedFrames::push(double endMs, double frameTimeMs) {
    // A new chunk is begun when the last is full, so each chunk but the last holds exactly
    // kFramesPerChunk frames. Reserving the whole size up front avoids regrowing it frame by
    // frame.
    if (chunks_.empty() || chunks_.back().size() == kFramesPerChunk) {
        chunks_.emplace_back();
        chunks_.back().reserve(kFramesPerChunk);
    }
    constexpr double kLargest = std::numeric_limits<float>::max();
    // Measured from the end time that readers will work out, not from the one passed in last, so
    // that rounding to float does not add up over a long log.
    const double gap = endMs - endMs_;
    // Frames that end before the last one get a gap of 0: after an end of 20, ends of 15 and 30
    // give gaps of 0 and 10. The clamp comes before the cast because a double outside float's
    // range has no defined conversion. A gap that is not finite becomes the largest float, a frame
    // time that is not finite becomes 0.
    const auto keptGap = static_cast<float>(std::isfinite(gap) ? std::clamp(gap, 0.0, kLargest) : kLargest);
    const auto keptTime =
        static_cast<float>(std::isfinite(frameTimeMs) ? std::clamp(frameTimeMs, 0.0, kLargest) : 0.0);
    chunks_.back().push_back({keptTime, keptGap});
    // Adds the rounded gap, the very value stored, which keeps endMs_ equal to the sum
    // unpackFrames makes.
    endMs_ += keptGap;
    ++size_;
}

// Drops chunks from the front, at most as many as there are. endMs_ stays as it is, so frames
// pushed later still get the right gap, while size() afterwards counts just the frames that
// remain.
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
    // Holds a reference, not a copy: the PackedFrames must outlive the scan and stay unchanged
    // while it runs.
    return [&frames](const FrameChunkVisitor& visit) -> Status {
        for (const auto& chunk : frames.chunks()) visit(chunk);
        return {};
    };
}

Result<std::vector<Frame>> unpackFrames(const FrameScan& scan) {
    std::vector<Frame> frames;
    // Undoes push by adding the gaps up from 0, in double as push does: gaps of 20, 0 and 10 give
    // ends of 20, 20 and 30. The sum lives outside the visitor because it carries on from chunk to
    // chunk.
    double endMs = 0;
    Status scanned = scan([&](std::span<const PackedFrame> chunk) {
        for (const auto& frame : chunk) {
            endMs += frame.gapMs;
            frames.push_back({endMs, frame.frameTimeMs});
        }
    });
    // A scan can fail after some chunks were visited; the frames gathered until then are dropped,
    // so the caller gets the whole log or an error.
    if (!scanned) return std::move(scanned).error();
    return frames;
}

}  // namespace tessary::app
