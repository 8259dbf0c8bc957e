/*
 * Wraps an SQLite connection and its prepared statements in two move-only owners and turns SQLite
 * result codes into Error values. A statement comes from `prepare`, is bound, stepped, read by
 * column, and reset before another round. It only borrows the connection pointer, and
 * sqlite3_close refuses to close while statements are unfinalised, so each statement must be
 * destroyed before its database.
 */
#include "app/history/SqliteDatabase.hpp"

#include <sqlite3.h>

#include <utility>

namespace tessary::app {

namespace {
// The connection's own message wins; `code` counts only when there is no handle, as when
// sqlite3_open_v2 cannot allocate one.
Error sqliteError(sqlite3* db, const char* what, int code) {
    std::string message = what;
    message += ": ";
    message += db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return Error{ErrorKind::Failure, std::move(message), 0};
}
}  // namespace

Result<SqliteDatabase> SqliteDatabase::open(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    // Never through a symbolic link: a link in our folder must not turn another program's
    // database, or any file, into ours (nor create the file it points at).
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                      SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOFOLLOW;
    // The extended result codes asked for in the flags let the check below tell a symbolic link
    // from other SQLITE_CANTOPEN failures. NOMUTEX turns off SQLite's locking of the connection,
    // so two threads must not use it at once.
    int code = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
    if (code != SQLITE_OK) {
        Error error = code == SQLITE_CANTOPEN_SYMLINK
                          ? Error{ErrorKind::PermissionDenied,
                                  "cannot open the history database: " + file.string() +
                                      " is a symbolic link; refusing it",
                                  0}
                          : sqliteError(db, "cannot open the history database", code);
        // A failed open can still leave a handle to close, but only after the error is built: its
        // message belongs to the connection.
        sqlite3_close(db);
        return error;
    }
    sqlite3_busy_timeout(db, 2000);
    return SqliteDatabase(db);
}

SqliteDatabase::SqliteDatabase(SqliteDatabase&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

SqliteDatabase& SqliteDatabase::operator=(SqliteDatabase&& other) noexcept {
    if (this != &other) {
        sqlite3_close(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

SqliteDatabase::~SqliteDatabase() { sqlite3_close(db_); }

Error SqliteDatabase::errorFor(const char* what) const {
    return sqliteError(db_, what, sqlite3_errcode(db_));
}

Status SqliteDatabase::execute(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return errorFor("history database");
    return {};
}

Result<SqliteStatement> SqliteDatabase::prepare(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    // The length is passed because a string_view need not end in a NUL. Only the first statement
    // of the text is compiled.
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK)
        return errorFor("history query");
    return SqliteStatement(db_, statement);
}

// Codes are extended ones: SQLITE_IOERR_READ is 266, and 266 & 0xff gives the primary code 10,
// SQLITE_IOERR.
int SqliteDatabase::lastErrorCode() const { return db_ != nullptr ? sqlite3_errcode(db_) : SQLITE_MISUSE; }
int SqliteDatabase::changes() const { return sqlite3_changes(db_); }

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(other.db_), statement_(std::exchange(other.statement_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(statement_);
        db_ = other.db_;
        statement_ = std::exchange(other.statement_, nullptr);
    }
    return *this;
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(statement_); }

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
    sqlite3_bind_int64(statement_, index, value);
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, double value) {
    sqlite3_bind_double(statement_, index, value);
    return *this;
}

// A rewind alone would keep the old parameter values; clearing them makes every parameter NULL
// until it is bound again.
void SqliteStatement::reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

Result<bool> SqliteStatement::step() {
    int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    return sqliteError(db_, "history database", code);
}

Status SqliteStatement::run() {
    auto stepped = step();
    if (!stepped) return std::move(stepped).error();
    return {};
}

// Columns count from 0, unlike parameters, and are readable only after `step` returned true. An
// SQL NULL reads as 0 here.
std::int64_t SqliteStatement::columnInt(int column) const { return sqlite3_column_int64(statement_, column); }
double SqliteStatement::columnDouble(int column) const { return sqlite3_column_double(statement_, column); }
// Ask this before reading the column as another type, since a conversion leaves the reported type
// undefined.
bool SqliteStatement::columnIsNull(int column) const {
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

}  // namespace tessary::app

namespace tessary::app {
std::string SqliteStatement::columnText(int column) const {
    // The text belongs to SQLite and lasts only until the next step, reset or conversion, hence
    // the copy. NULL and empty text both come back empty; `columnIsNull` tells them apart.
    const unsigned char* text = sqlite3_column_text(statement_, column);
    return text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}
}  // namespace tessary::app
