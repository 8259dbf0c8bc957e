/*
 * Wraps a prepared SQLite statement and the handle that lends one out from a database's cache.
 * Values are bound first, then step or run executes; a refused binding is remembered and surfaces
 * at that point, which lets bind calls be chained without checks. Column reads apply to the row
 * the last step reached. A lent handle resets the statement when taken and when returned, and
 * marks its entry as lent in between.
 */
#include "app/database/SqliteStatement.hpp"

#include <sqlite3.h>

#include <utility>

#include "app/database/SqliteConnectionState.hpp"

namespace tessary::app {

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : connection_(other.connection_),
      statement_(std::exchange(other.statement_, nullptr)),
      bindFailure_(other.bindFailure_) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
    if (this != &other) {
        // Releases the statement held so far, which would otherwise leak when the pointer is
        // overwritten.
        sqlite3_finalize(statement_);
        connection_ = other.connection_;
        statement_ = std::exchange(other.statement_, nullptr);
        bindFailure_ = other.bindFailure_;
    }
    return *this;
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(statement_); }

// Keeps the first refusal, since later ones may merely follow from it.
SqliteStatement& SqliteStatement::noteBinding(int code) {
    if (code != SQLITE_OK && bindFailure_ == 0) bindFailure_ = code;
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
    return noteBinding(sqlite3_bind_int64(statement_, index, value));
}

SqliteStatement& SqliteStatement::bind(int index, double value) {
    return noteBinding(sqlite3_bind_double(statement_, index, value));
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
    // SQLite takes a null pointer for null, which an empty view may carry.
    const char* bytes = text.data() != nullptr ? text.data() : "";
    return noteBinding(
        sqlite3_bind_text64(statement_, index, bytes, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

SqliteStatement& SqliteStatement::bind(int index, std::span<const std::uint8_t> blob) {
    // An empty span may carry a null pointer, which sqlite3_bind_blob64 would store as null; a
    // zero-length zeroblob stays a blob.
    if (blob.empty()) return noteBinding(sqlite3_bind_zeroblob(statement_, index, 0));
    return noteBinding(sqlite3_bind_blob64(statement_, index, blob.data(), blob.size(), SQLITE_TRANSIENT));
}

SqliteStatement& SqliteStatement::bindNull(int index) {
    return noteBinding(sqlite3_bind_null(statement_, index));
}

// sqlite3_reset repeats the error of the last step, which step has already reported, so its result
// is dropped. Bindings need the separate call because a reset alone keeps them.
void SqliteStatement::reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    bindFailure_ = 0;
}

Result<bool> SqliteStatement::step() {
    // The failure stays until reset, so calling step again does not run the statement either.
    if (bindFailure_ != 0) return connection_->failure(bindFailure_, "cannot bind a value");
    const int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    return connection_->failure(code);
}

Status SqliteStatement::run() {
    auto stepped = step();
    if (!stepped) return std::move(stepped).error();
    return {};
}

std::int64_t SqliteStatement::columnInt(int column) const { return sqlite3_column_int64(statement_, column); }
double SqliteStatement::columnDouble(int column) const { return sqlite3_column_double(statement_, column); }
bool SqliteStatement::columnIsNull(int column) const {
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

std::string SqliteStatement::columnText(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    if (text == nullptr) return {};
    // The length is asked for after the text: fetching the text may convert the value, and the
    // byte count must be that of the converted form.
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::span<const std::uint8_t> SqliteStatement::columnBlob(int column) const {
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
    if (bytes == nullptr) return {};
    return {bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
}

std::optional<std::int64_t> SqliteStatement::columnOptionalInt(int column) const {
    // Tells null from a stored 0, which columnInt alone would return for both.
    if (columnIsNull(column)) return std::nullopt;
    return columnInt(column);
}

std::optional<double> SqliteStatement::columnOptionalDouble(int column) const {
    if (columnIsNull(column)) return std::nullopt;
    return columnDouble(column);
}

std::optional<std::string> SqliteStatement::columnOptionalText(int column) const {
    if (columnIsNull(column)) return std::nullopt;
    return columnText(column);
}

// The entry must outlive this handle, so the handle has to go before the database closes.
SqliteCachedStatement::SqliteCachedStatement(Entry& entry) : entry_(&entry), statement_(&entry.statement) {
    entry.lent = true;
    statement_->reset();
}

SqliteCachedStatement::SqliteCachedStatement(SqliteStatement own)
    : own_(std::move(own)), statement_(&*own_) {}

SqliteCachedStatement::SqliteCachedStatement(SqliteCachedStatement&& other) noexcept
    : entry_(std::exchange(other.entry_, nullptr)), own_(std::move(other.own_)) {
    // own_ lives inside the handle, so the pointer must be aimed at this object's copy; the old
    // address belongs to `other`. A cached entry stays where it is.
    statement_ = own_ ? &*own_ : (entry_ != nullptr ? &entry_->statement : nullptr);
    // Moving from an optional leaves it engaged, so it is emptied explicitly.
    other.own_.reset();
    other.statement_ = nullptr;
}

SqliteCachedStatement::~SqliteCachedStatement() {
    // A private or moved-from handle has no entry to give back; own_ finalises its statement
    // itself.
    if (entry_ == nullptr) return;
    // Reset before the entry is marked free, which also ends any read the statement still held
    // open.
    entry_->statement.reset();
    entry_->lent = false;
}

}  // namespace tessary::app
