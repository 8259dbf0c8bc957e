#include "app/database/SqliteDatabase.hpp"

#include <sqlite3.h>

#include <ctime>
#include <system_error>
#include <utility>

#include "app/database/SqliteConnectionState.hpp"
#include "platform/base/Version.hpp"
#include "platform/foundation/AtomicFile.hpp"
#include "platform/log/Logger.hpp"

namespace tessary::app {

namespace {

// Built on the first call rather than at program start, so it does not depend on the order in
// which other static objects are set up.
const log::Logger& databaseLog() {
    static const log::Logger logger(kAppBundleIdentifier, "Database");
    return logger;
}

// The arguments are the file, the reason and the new path, in that order.
constexpr char kLogMovedAside[] = "Database %s cannot be used (%s); moved aside to %s";
constexpr char kCorruptSuffix[] = ".corrupt-";
// The history writer and the sessions share the file; either may hold it for a moment.
constexpr int kBusyTimeoutMs = 2000;
// One byte for each slot of the 32-bit user_version.
constexpr int kSlotCount = 4;
// Serves both as the highest version a slot can hold and as the mask for one slot's byte.
constexpr int kMaxSchemaVersion = 0xff;

// Second 86400 gives "19700102-000000": UTC, with no character that is awkward in a file name. The
// 15 characters and the NUL fit in the buffer.
std::string utcStamp(std::int64_t unixSeconds) {
    std::time_t seconds = static_cast<std::time_t>(unixSeconds);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
    return text;
}

}  // namespace

// Extended codes keep the primary code in their low byte: SQLITE_CORRUPT_VTAB is 267, and 267 &
// 0xff is 11, SQLITE_CORRUPT.
bool sqliteCodeIsDamage(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Must run before another call on the same connection, since sqlite3_errmsg describes the most
// recent one. When the connection's current code differs from `code`, as with a binding failure
// reported later, the generic text for `code` is used instead.
Error SqliteConnectionState::failure(int code, std::string_view what) {
    lastFailure = code;
    std::string message(what);
    if (!message.empty()) message += ": ";
    message += file.string();
    message += ": ";
    // SQLite's own message is the more telling one when it is about this failure.
    message +=
        db != nullptr && sqlite3_extended_errcode(db) == code ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return Error{ErrorKind::Failure, std::move(message), 0};
}

// --- SqliteTransaction ---

SqliteTransaction::SqliteTransaction(SqliteTransaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

// Calls sqlite3_exec directly rather than through execute, so a failing ROLLBACK cannot replace
// the code in lastFailure that explains why the transaction was given up.
SqliteTransaction::~SqliteTransaction() {
    if (connection_ != nullptr) sqlite3_exec(connection_->db, "ROLLBACK", nullptr, nullptr, nullptr);
}

Status SqliteTransaction::commit() {
    if (connection_ == nullptr) return Error{ErrorKind::Failure, "the transaction is already over", 0};
    if (int code = sqlite3_exec(connection_->db, "COMMIT", nullptr, nullptr, nullptr); code != SQLITE_OK)
        return connection_->failure(code, "cannot commit");
    // Cleared only after COMMIT succeeds: until then the destructor still has a transaction to
    // roll back.
    connection_ = nullptr;
    return {};
}

// --- SqliteBlob ---

SqliteBlob::SqliteBlob(SqliteBlob&& other) noexcept
    : connection_(other.connection_), blob_(std::exchange(other.blob_, nullptr)) {}

// A moved-from blob holds null here, which SQLite accepts as nothing to close.
SqliteBlob::~SqliteBlob() { sqlite3_blob_close(blob_); }

std::size_t SqliteBlob::size() const { return static_cast<std::size_t>(sqlite3_blob_bytes(blob_)); }

Status SqliteBlob::read(std::span<std::uint8_t> into, std::size_t offset) {
    // The offset is tested first so that the unsigned subtraction cannot wrap. With 10 bytes,
    // offset 8 and a 4-byte target, 4 > 2 is refused; an empty read at offset 10 passes. SQLite
    // sizes a blob with an int, so whatever passes also fits the casts below.
    if (offset > size() || into.size() > size() - offset)
        return Error{ErrorKind::InvalidArgument, "a read past the end of a blob", 0};
    if (int code =
            sqlite3_blob_read(blob_, into.data(), static_cast<int>(into.size()), static_cast<int>(offset));
        code != SQLITE_OK)
        return connection_->failure(code, "cannot read a blob");
    return {};
}

// --- SqliteDatabase ---

SqliteDatabase::SqliteDatabase(std::unique_ptr<SqliteConnectionState> connection)
    : connection_(std::move(connection)) {}

// Cached statements point at the connection state and lent ones at their cache entries. Both live
// on the heap, so moving the owners leaves those pointers valid.
SqliteDatabase::SqliteDatabase(SqliteDatabase&& other) noexcept
    : connection_(std::move(other.connection_)), cache_(std::move(other.cache_)) {}

SqliteDatabase& SqliteDatabase::operator=(SqliteDatabase&& other) noexcept {
    if (this != &other) {
        // The old connection is closed first, while its own cache is still here to be finalised.
        close();
        connection_ = std::move(other.connection_);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

SqliteDatabase::~SqliteDatabase() { close(); }

// Does nothing on a moved-from object, whose connection is null, so the destructor can call it in
// any state.
void SqliteDatabase::close() {
    cache_.clear();  // every statement finalised before the connection goes
    if (connection_) sqlite3_close(connection_->db);
    connection_.reset();
}

Result<SqliteDatabase> SqliteDatabase::open(const std::filesystem::path& file, SqliteAccess access) {
    auto connection = std::make_unique<SqliteConnectionState>();
    connection->file = file;
    // Never through a symbolic link: a link in our folder must not turn another program's
    // database, or any file, into ours (nor create the file it points at).
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOFOLLOW;
    // Without the create flag, a query-only open of a missing file fails instead of leaving an
    // empty database behind.
    if (access == SqliteAccess::ReadWrite) flags |= SQLITE_OPEN_CREATE;
    // SQLITE_OPEN_EXRESCODE makes this return extended codes already, which the comparison with
    // SQLITE_CANTOPEN_SYMLINK below relies on.
    const int code = sqlite3_open_v2(file.c_str(), &connection->db, flags, nullptr);
    if (code != SQLITE_OK) {
        Error error =
            code == SQLITE_CANTOPEN_SYMLINK
                ? Error{ErrorKind::PermissionDenied,
                        "cannot open the database " + file.string() + ": it is a symbolic link; refusing it",
                        0}
                : connection->failure(code, "cannot open the database");
        // SQLite usually hands out a handle even when opening fails, and the connection state does
        // not close it by itself. The error is built first because its message may be read from
        // that handle.
        sqlite3_close(connection->db);
        return error;
    }
    sqlite3_busy_timeout(connection->db, kBusyTimeoutMs);
    // From here the database object owns the handle, so the early return below closes it too.
    SqliteDatabase db(std::move(connection));
    if (access == SqliteAccess::QueryOnly)
        if (auto queryOnly = db.execute("PRAGMA query_only=ON"); !queryOnly)
            return std::move(queryOnly).error();
    return db;
}

const std::filesystem::path& SqliteDatabase::file() const { return connection_->file; }

// The text may hold several statements separated by semicolons. SQLite stops at the first that
// fails and keeps what earlier ones did, unless a surrounding transaction is rolled back. Result
// rows are dropped.
Status SqliteDatabase::execute(const char* sql) {
    if (int code = sqlite3_exec(connection_->db, sql, nullptr, nullptr, nullptr); code != SQLITE_OK)
        return connection_->failure(code);
    return {};
}

// Compiles just the first statement in `sql`; text after it is ignored. The length is passed
// along, so the view need not end in NUL.
Result<SqliteStatement> SqliteDatabase::prepare(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    if (int code = sqlite3_prepare_v2(connection_->db, sql.data(), static_cast<int>(sql.size()), &statement,
                                      nullptr);
        code != SQLITE_OK) {
        sqlite3_finalize(statement);
        return connection_->failure(code);
    }
    return SqliteStatement(connection_.get(), statement);
}

// Hands out the cached statement if it is free, otherwise a private one. An outer loop over some
// SQL borrows the entry; the same SQL inside that loop finds it lent and gets its own, so the
// outer row position is not disturbed.
Result<SqliteCachedStatement> SqliteDatabase::cached(std::string_view sql) {
    auto found = cache_.find(sql);
    if (found == cache_.end()) {
        auto prepared = prepare(sql);
        if (!prepared) return std::move(prepared).error();
        // Each entry has its own allocation because a lent handle keeps a pointer to it while the
        // map may be moved.
        auto entry = std::make_unique<SqliteCachedStatement::Entry>(
            SqliteCachedStatement::Entry{std::move(*prepared), false});
        found = cache_.emplace(std::string(sql), std::move(entry)).first;
    }
    if (!found->second->lent) return SqliteCachedStatement(*found->second);
    // Not added to the cache: it belongs to the returned handle and is finalised with it.
    auto own = prepare(sql);
    if (!own) return std::move(own).error();
    return SqliteCachedStatement(std::move(*own));
}

std::size_t SqliteDatabase::cachedCount() const { return cache_.size(); }

// An immediate begin may wait up to the busy timeout for the write lock before it fails. SQLite
// does not nest BEGIN, so a second one on this connection fails while the first is open.
Result<SqliteTransaction> SqliteDatabase::begin(SqliteTransaction::Kind kind) {
    const char* sql = kind == SqliteTransaction::Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN";
    if (int code = sqlite3_exec(connection_->db, sql, nullptr, nullptr, nullptr); code != SQLITE_OK)
        return connection_->failure(code, "cannot begin a transaction");
    return SqliteTransaction(connection_.get());
}

Result<SqliteBlob> SqliteDatabase::openBlob(const char* table, const char* column, std::int64_t rowid) {
    sqlite3_blob* blob = nullptr;
    // The 0 asks for read-only access, and "main" is the file this connection was opened on.
    if (int code = sqlite3_blob_open(connection_->db, "main", table, column, rowid, 0, &blob);
        code != SQLITE_OK) {
        sqlite3_blob_close(blob);
        return connection_->failure(code, "cannot open a blob");
    }
    return SqliteBlob(connection_.get(), blob);
}

// A success does not clear the code, so it is meaningful just after a failure. A moved-from object
// answers SQLITE_MISUSE, which does not count as damage.
int SqliteDatabase::lastErrorCode() const { return connection_ ? connection_->lastFailure : SQLITE_MISUSE; }
bool SqliteDatabase::lastFailureWasDamage() const { return sqliteCodeIsDamage(lastErrorCode()); }
int SqliteDatabase::changes() const { return sqlite3_changes(connection_->db); }
std::int64_t SqliteDatabase::lastInsertRowid() const { return sqlite3_last_insert_rowid(connection_->db); }

namespace {
// SQLite hands user_version back as a signed 32-bit number. Version 200 in slot 3 reads as
// -939524096, and the cast restores its bits, 0xC8000000. The statement is finalised on return, so
// it is not still reading when the caller writes or commits.
Result<std::uint32_t> readUserVersion(SqliteDatabase& db) {
    auto query = db.prepare("PRAGMA user_version");
    if (!query) return std::move(query).error();
    auto row = query->step();
    if (!row) return std::move(row).error();
    return static_cast<std::uint32_t>(query->columnInt(0));
}

// With 0x0302, slot 0 gives 2 and slot 1 gives 3.
int versionIn(std::uint32_t userVersion, int slot) {
    return static_cast<int>((userVersion >> (8 * slot)) & kMaxSchemaVersion);
}
}  // namespace

Result<int> SqliteDatabase::schemaVersion(const SqliteSchema& schema) {
    auto userVersion = readUserVersion(*this);
    if (!userVersion) return std::move(userVersion).error();
    return versionIn(*userVersion, schema.slot);
}

Status SqliteDatabase::migrate(const SqliteSchema& schema) {
    const int latest = static_cast<int>(schema.migrations.size());
    if (schema.slot < 0 || schema.slot >= kSlotCount || latest > kMaxSchemaVersion)
        return Error{ErrorKind::InvalidArgument, std::string("the ") + schema.name + " schema does not fit",
                     0};
    // The version is read inside the write transaction: two programs opening the file at once
    // run each step once.
    auto transaction = begin();
    if (!transaction) return std::move(transaction).error();
    auto userVersion = readUserVersion(*this);
    if (!userVersion) return std::move(userVersion).error();
    const int version = versionIn(*userVersion, schema.slot);
    if (version > latest)
        return Error{ErrorKind::Failure,
                     file().string() + " holds " + schema.name + " of schema version " +
                         std::to_string(version) + ", newer than this program's " + std::to_string(latest) +
                         "; it was written by a newer Tessary and is left as it is",
                     0};
    // Nothing was written, so letting the transaction roll back costs nothing.
    if (version == latest) return {};
    // A version counts the steps applied, so it is also the index of the next one: at version 2 of
    // 5, steps 2, 3 and 4 run. An error at any of them returns early and rolls back the earlier
    // ones as well.
    for (int step = version; step < latest; ++step) {
        const SqliteMigration& migration = schema.migrations[static_cast<std::size_t>(step)];
        // A function takes precedence over SQL text. Neither may begin or commit a transaction, as
        // one is already open here.
        Status done = migration.apply != nullptr ? migration.apply(*this) : execute(migration.sql);
        if (!done)
            return Error{done.error().kind,
                         std::string("cannot bring ") + schema.name + " to schema version " +
                             std::to_string(step + 1) + ": " + done.error().message,
                         0};
    }
    // Replaces this store's byte and keeps the others: for slot 1 at 0x0302 going to version 5,
    // the mask is 0xff00 and the result 0x0502.
    const std::uint32_t mask = static_cast<std::uint32_t>(kMaxSchemaVersion) << (8 * schema.slot);
    const std::uint32_t updated =
        (*userVersion & ~mask) | (static_cast<std::uint32_t>(latest) << (8 * schema.slot));
    // A number of our own making, not outside input: PRAGMA takes no parameters.
    const std::string setVersion =
        "PRAGMA user_version = " + std::to_string(static_cast<std::int32_t>(updated));
    // user_version is part of the transaction, so the new number and the schema changes reach the
    // file together or not at all.
    if (auto set = execute(setVersion.c_str()); !set) return set;
    return transaction->commit();
}

namespace {

// Opens and checks the file and brings the schema up to date; on failure `damaged` says whether
// the file itself is damaged.
Result<SqliteDatabase> connectStore(const std::filesystem::path& file, const SqliteSchema& schema,
                                    SqliteCheck check, bool& damaged) {
    damaged = false;
    auto db = SqliteDatabase::open(file);
    if (!db) return std::move(db).error();
    // Judges by the code kept in the connection, not by the error passed in, whose text may have
    // been rewrapped by migrate. A schema that is too new records no SQLite code, so it does not
    // count as damage.
    auto failed = [&](Error error) {
        damaged = db->lastFailureWasDamage();
        return error;
    };
    if (check == SqliteCheck::QuickCheckAtOpen) {
        // The statement ends with this block. Still active after its "ok" row, it would keep
        // SQLite from switching to WAL below.
        auto quickCheck = db->prepare("PRAGMA quick_check");
        if (!quickCheck) return failed(std::move(quickCheck).error());
        auto row = quickCheck->step();
        if (!row) return failed(std::move(row).error());
        // A sound file yields the single row "ok"; otherwise the first row describes a problem.
        // SQLite returns no error code for that, so `damaged` is set by hand.
        if (!*row || quickCheck->columnText(0) != "ok") {
            damaged = true;
            return Error{ErrorKind::Failure,
                         "the database " + file.string() + " is damaged: " + quickCheck->columnText(0), 0};
        }
    }
    // The page cache is held to 256 KiB (SQLite's default, 2 MiB, fills over the first half day
    // of history and stays): a store's writes touch a few dozen pages, and a page past the cache
    // is read again from the system's file cache.
    for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON",
                            "PRAGMA cache_size=-256"})
        if (auto done = db->execute(sql); !done) return failed(std::move(done).error());
    if (auto migrated = db->migrate(schema); !migrated) return failed(std::move(migrated).error());
    return std::move(*db);
}

}  // namespace

Result<SqliteDatabase> SqliteDatabase::openStore(const std::filesystem::path& file,
                                                 const SqliteSchema& schema, std::int64_t nowUnixSeconds,
                                                 SqliteCheck check) {
    // The folder must be a private one of ours, never a link: what lies in it becomes our file.
    std::error_code ec;
    // Makes just the levels above the store's folder. The folder itself is left to
    // ensurePrivateFolder, whose result decides whether opening goes on.
    std::filesystem::create_directories(file.parent_path().parent_path(), ec);
    if (auto folder = foundation::ensurePrivateFolder(file.parent_path()); !folder)
        return Error{folder.error().kind,
                     "cannot open the database " + file.string() + ": " + folder.error().message,
                     folder.error().sysErrno};
    bool damaged = false;
    auto opened = connectStore(file, schema, check, damaged);
    if (opened) return opened;
    // Anything but damage (a read-only file, another program holding it, a link in its place)
    // leaves the file alone.
    if (!damaged || !std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return opened;
    // Keep the damaged file for whoever wants to look at it, and start afresh beside it. A
    // second damaged file within the same second does not replace the first.
    std::filesystem::path aside = file;
    aside += kCorruptSuffix + utcStamp(nowUnixSeconds);
    // symlink_status looks at the name itself, so even a dangling link counts as taken. The first
    // clash adds "-2", the next "-3".
    for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(aside, ec)); ++n) {
        aside = file;
        aside += kCorruptSuffix + utcStamp(nowUnixSeconds) + "-" + std::to_string(n);
    }
    databaseLog().error(kLogMovedAside, file.c_str(), opened.error().message.c_str(), aside.c_str());
    // The failed attempt's connection was closed when connectStore returned, so this process no
    // longer has the database open through it.
    std::filesystem::rename(file, aside, ec);
    if (ec)
        return Error{ErrorKind::Failure,
                     "cannot move the damaged database " + file.string() + " aside: " + ec.message(), 0};
    // The side files follow under the matching new name: SQLite pairs them with a database by
    // name, and a -wal left behind would sit beside the fresh file. Either may be absent, so these
    // results are not examined.
    for (const char* suffix : {"-wal", "-shm"}) {
        std::filesystem::path side = file;
        side += suffix;
        std::filesystem::path sideAside = aside;
        sideAside += suffix;
        std::filesystem::rename(side, sideAside, ec);
    }
    // The second attempt is final: whatever it returns goes to the caller, with no further moving
    // aside.
    return connectStore(file, schema, check, damaged);
}

}  // namespace tessary::app
