#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/base/Result.hpp"

struct sqlite3_stmt;

namespace tessary::app {

struct SqliteConnectionState;

/// A prepared statement, finalised when the object dies. Outside values only ever reach SQL as
/// bound parameters, counted from 1 as in SQLite. A binding SQLite refuses (an index the
/// statement does not have, a value too large) makes the next `step` fail rather than run the
/// statement with the parameter left out.
class SqliteStatement {
public:
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement& operator=(SqliteStatement&& other) noexcept;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    ~SqliteStatement();

    SqliteStatement& bind(int index, std::int64_t value);
    /// Any other integer that fits 64 signed bits (an unsigned 64-bit one must be converted by
    /// the caller, who knows whether it can be larger).
    template <std::integral T>
    requires(!std::same_as<T, std::int64_t> &&
             (sizeof(T) < sizeof(std::int64_t) || std::is_signed_v<T>)) SqliteStatement& bind(int index,
                                                                                              T value) {
        return bind(index, static_cast<std::int64_t>(value));
    }
    SqliteStatement& bind(int index, double value);
    /// The text is copied; an empty one is stored as empty text, not as null.
    SqliteStatement& bind(int index, std::string_view text);
    /// The bytes are copied; an empty blob is stored as an empty blob, not as null.
    SqliteStatement& bind(int index, std::span<const std::uint8_t> blob);
    SqliteStatement& bindNull(int index);
    /// Null when empty.
    template <class T>
    SqliteStatement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bindNull(index);
    }

    /// Rewinds the statement for another run and clears its bindings.
    void reset();

    /// Advances to the next row: true with a row, false when done, an error otherwise.
    Result<bool> step();
    /// Steps once, for a statement run for its effect.
    Status run();

    std::int64_t columnInt(int column) const;
    double columnDouble(int column) const;
    bool columnIsNull(int column) const;
    /// The whole text, NUL bytes included; empty for null.
    std::string columnText(int column) const;
    /// The bytes, valid until the next step or reset; empty for null.
    std::span<const std::uint8_t> columnBlob(int column) const;
    std::optional<std::int64_t> columnOptionalInt(int column) const;
    std::optional<double> columnOptionalDouble(int column) const;
    std::optional<std::string> columnOptionalText(int column) const;

private:
    friend class SqliteDatabase;
    SqliteStatement(SqliteConnectionState* connection, sqlite3_stmt* statement)
        : connection_(connection), statement_(statement) {}
    SqliteStatement& noteBinding(int code);

    SqliteConnectionState* connection_ = nullptr;
    sqlite3_stmt* statement_ = nullptr;
    int bindFailure_ = 0;  // the first binding SQLite refused since the last reset
};

/// A statement of a database's cache, lent out for one use: rewound with its bindings cleared
/// when lent and again when given back, so it never keeps a read open past its use. When the
/// cached one is already lent (the same SQL used inside its own loop), a statement of its own is
/// prepared for this use.
class SqliteCachedStatement {
public:
    SqliteCachedStatement(SqliteCachedStatement&& other) noexcept;
    SqliteCachedStatement& operator=(SqliteCachedStatement&&) = delete;
    SqliteCachedStatement(const SqliteCachedStatement&) = delete;
    SqliteCachedStatement& operator=(const SqliteCachedStatement&) = delete;
    ~SqliteCachedStatement();

    SqliteStatement& operator*() { return *statement_; }
    SqliteStatement* operator->() { return statement_; }
    const SqliteStatement* operator->() const { return statement_; }

private:
    friend class SqliteDatabase;
    struct Entry {
        SqliteStatement statement;
        bool lent = false;
    };
    explicit SqliteCachedStatement(Entry& entry);
    explicit SqliteCachedStatement(SqliteStatement own);

    Entry* entry_ = nullptr;
    std::optional<SqliteStatement> own_;
    SqliteStatement* statement_ = nullptr;
};

}  // namespace tessary::app
