#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/Result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tessary::app {

class SqliteStatement;

/// One open SQLite database, closed when the object dies. Every statement with outside values
/// goes through `prepare` and `bind`; `execute` is for fixed texts only.
class SqliteDatabase {
public:
    /// Opens (creating when missing) the database file.
    static Result<SqliteDatabase> open(const std::filesystem::path& file);

    SqliteDatabase(SqliteDatabase&& other) noexcept;
    SqliteDatabase& operator=(SqliteDatabase&& other) noexcept;
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;
    ~SqliteDatabase();

    /// Runs fixed SQL text (schema, pragmas, transactions); never outside input.
    Status execute(const char* sql);
    Result<SqliteStatement> prepare(std::string_view sql);

    /// The SQLite result code of the last failure (SQLITE_CORRUPT, SQLITE_NOTADB, ...).
    int lastErrorCode() const;
    /// Rows changed by the last INSERT, UPDATE or DELETE.
    int changes() const;
    sqlite3* handle() const { return db_; }

private:
    explicit SqliteDatabase(sqlite3* db) : db_(db) {}
    Error errorFor(const char* what) const;
    sqlite3* db_ = nullptr;
};

/// A prepared statement, finalised when the object dies.
class SqliteStatement {
public:
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement& operator=(SqliteStatement&& other) noexcept;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    ~SqliteStatement();

    /// Parameters count from 1, as in SQLite.
    SqliteStatement& bind(int index, std::int64_t value);
    SqliteStatement& bind(int index, double value);
    /// Clears the bindings and rewinds the statement for another run.
    void reset();

    /// Advances to the next row: true with a row, false when done, an error otherwise.
    Result<bool> step();
    /// Steps once, expecting no row back.
    Status run();

    std::int64_t columnInt(int column) const;
    double columnDouble(int column) const;
    bool columnIsNull(int column) const;
    std::string columnText(int column) const;

private:
    friend class SqliteDatabase;
    SqliteStatement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
    sqlite3* db_ = nullptr;
    sqlite3_stmt* statement_ = nullptr;
};

}  // namespace tessary::app
