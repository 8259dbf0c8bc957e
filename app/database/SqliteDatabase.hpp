#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/database/SqliteStatement.hpp"
#include "platform/base/Result.hpp"

struct sqlite3;
struct sqlite3_blob;

namespace tessary::app {

class SqliteDatabase;

/// What a connection may do: write (creating the file when missing), or only read a file that
/// is there (PRAGMA query_only), as a second connection for long reads does.
enum class SqliteAccess { ReadWrite, QueryOnly };

/// Whether opening a store reads the whole file to check it. PRAGMA quick_check reads every
/// page (about 0.3 s for a month of history, seconds once frame logs fill the file), so a store
/// opened by every short command leaves it to the long-lived one and moves a file aside only
/// when SQLite itself reports damage.
enum class SqliteCheck { QuickCheckAtOpen, WhatSQLiteReports };

/// One step of a store's schema: SQL text run as it is, or a function for what SQL alone
/// cannot do. It runs inside the transaction that records the new version.
struct SqliteMigration {
    const char* sql = nullptr;
    Status (*apply)(SqliteDatabase& db) = nullptr;
};

/// A store's part of a database file that several stores share. Its version is the number of
/// its migrations applied, kept in a byte of its own of `PRAGMA user_version` (`slot` 0 is the
/// lowest byte), so every store keeps its own steps in order and none renumbers another's.
struct SqliteSchema {
    const char* name = "";  ///< for messages: "history", "sessions"
    int slot = 0;           ///< 0 to 3
    std::span<const SqliteMigration> migrations;
};

/// BEGIN ... COMMIT on one connection, rolled back when the object dies uncommitted (an early
/// return, an error), so no path leaves a transaction open.
class SqliteTransaction {
public:
    enum class Kind {
        Immediate,  ///< takes the write lock at once: for read-then-write
        Deferred,   ///< a read transaction until something writes: one view for several reads
    };
    SqliteTransaction(SqliteTransaction&& other) noexcept;
    SqliteTransaction& operator=(SqliteTransaction&&) = delete;
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;
    ~SqliteTransaction();

    /// On failure the transaction stays open, and is rolled back when the object dies.
    Status commit();

private:
    friend class SqliteDatabase;
    explicit SqliteTransaction(SqliteConnectionState* connection) : connection_(connection) {}
    SqliteConnectionState* connection_ = nullptr;  // null once committed
};

/// A blob opened for incremental reading, so a large value is read a piece at a time.
class SqliteBlob {
public:
    SqliteBlob(SqliteBlob&& other) noexcept;
    SqliteBlob& operator=(SqliteBlob&&) = delete;
    SqliteBlob(const SqliteBlob&) = delete;
    SqliteBlob& operator=(const SqliteBlob&) = delete;
    ~SqliteBlob();

    std::size_t size() const;
    /// Fills `into` from byte `offset`; the range must lie within the blob.
    Status read(std::span<std::uint8_t> into, std::size_t offset);

private:
    friend class SqliteDatabase;
    SqliteBlob(SqliteConnectionState* connection, sqlite3_blob* blob)
        : connection_(connection), blob_(blob) {}
    SqliteConnectionState* connection_ = nullptr;
    sqlite3_blob* blob_ = nullptr;
};

/// One open SQLite connection, closed when the object dies; the one way the application reaches
/// SQLite. Never opened through a symbolic link. Messages name the file, and `lastErrorCode`
/// keeps the SQLite code of the last failure this layer reported, even after a rollback.
class SqliteDatabase {
public:
    /// Opens the file as it is (creating it with ReadWrite when missing): no check, no schema.
    static Result<SqliteDatabase> open(const std::filesystem::path& file,
                                       SqliteAccess access = SqliteAccess::ReadWrite);

    /// Opens a store's file for writing: its folder made (0700) or checked to be a private one
    /// of ours, the file checked as `check` says, WAL mode, foreign keys on, and `schema`
    /// brought to its latest version. When SQLite finds the file damaged (SQLITE_CORRUPT,
    /// SQLITE_NOTADB) or the check fails, the file (with its -wal and -shm) is renamed
    /// "<name>.corrupt-<UTC YYYYMMDD-HHMMSS of nowUnixSeconds>", logged, and a fresh one made in
    /// its place. Any other failure (a link in its place, read-only, locked, a schema newer
    /// than this program knows) leaves the file alone and is returned, for the caller to report
    /// and try again.
    static Result<SqliteDatabase> openStore(const std::filesystem::path& file, const SqliteSchema& schema,
                                            std::int64_t nowUnixSeconds,
                                            SqliteCheck check = SqliteCheck::QuickCheckAtOpen);

    SqliteDatabase(SqliteDatabase&& other) noexcept;
    SqliteDatabase& operator=(SqliteDatabase&& other) noexcept;
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;
    ~SqliteDatabase();

    const std::filesystem::path& file() const;

    /// Runs fixed SQL text (schema, pragmas); never outside input.
    Status execute(const char* sql);
    /// A statement of the caller's own.
    Result<SqliteStatement> prepare(std::string_view sql);
    /// The statement for `sql`, prepared on first use and kept for the connection's life.
    Result<SqliteCachedStatement> cached(std::string_view sql);
    /// Statements in the cache.
    std::size_t cachedCount() const;

    Result<SqliteTransaction> begin(SqliteTransaction::Kind kind = SqliteTransaction::Kind::Immediate);
    Result<SqliteBlob> openBlob(const char* table, const char* column, std::int64_t rowid);

    /// Brings `schema` to its latest version, in one transaction. A file whose version of it is
    /// newer than `schema` knows is refused, untouched.
    Status migrate(const SqliteSchema& schema);
    /// The version of `schema` the file holds.
    Result<int> schemaVersion(const SqliteSchema& schema);

    /// The SQLite result code of the last failure (SQLITE_CORRUPT, SQLITE_NOTADB, ...).
    int lastErrorCode() const;
    /// Whether the last failure was the file's own damage: the one case moving it aside helps.
    bool lastFailureWasDamage() const;
    /// Rows changed by the last INSERT, UPDATE or DELETE.
    int changes() const;
    std::int64_t lastInsertRowid() const;

private:
    explicit SqliteDatabase(std::unique_ptr<SqliteConnectionState> connection);
    void close();

    std::unique_ptr<SqliteConnectionState> connection_;
    std::map<std::string, std::unique_ptr<SqliteCachedStatement::Entry>, std::less<>> cache_;
};

/// Whether an SQLite result code (extended or not) says the file is damaged.
bool sqliteCodeIsDamage(int code);

}  // namespace tessary::app
