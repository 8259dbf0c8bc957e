/*
 * Exercises the SQLite wrapper on real files in a temporary folder, from single bindings up to
 * opening a whole store. The lower tests cover statements, transactions, the statement cache and
 * blobs; the later ones cover migrations, which keep a version in the file, and openStore(), which
 * migrates and moves a damaged file aside. State passes between connections only through the file,
 * so many tests close one connection by leaving a block and open another to see what was really
 * stored. Failures come back as results, and the tests read both their messages and the file left
 * behind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <variant>

#include "app/database/SqliteDatabase.hpp"
#include "platform/log/Logger.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary::app {
namespace {

class SqliteDatabaseTest : public ::testing::Test {
protected:
    SqliteDatabase openFile() {
        auto db = SqliteDatabase::open(file);
        EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message);
        return std::move(db).value();
    }
    static std::int64_t count(SqliteDatabase& db, const char* sql) {
        auto query = db.prepare(sql);
        EXPECT_TRUE(query.ok()) << (query.ok() ? "" : query.error().message);
        EXPECT_TRUE(query->step().valueOr(false));
        return query->columnInt(0);
    }
    tessary::testing::TempDir dir;
    // Built from dir, so it must stay declared after it.
    std::filesystem::path file = dir.path() / "store" / "data.sqlite3";
    // SQLite creates a missing database file but not a missing folder, so the folder is made
    // first.
    void SetUp() override { std::filesystem::create_directories(file.parent_path()); }
};

using Bytes = std::vector<std::uint8_t>;
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Bytes>;

TEST_F(SqliteDatabaseTest, EveryKindOfValueRoundTripsThroughItsBinding) {
    auto db = openFile();
    // The column has no declared type, so SQLite stores a value in the class it was bound with. A
    // REAL column would turn the integer 42 into 42.0 and hide a wrong binding.
    ASSERT_TRUE(db.execute("CREATE TABLE v(x)").ok());
    struct Case {
        const char* what;
        std::function<void(SqliteStatement&)> bind;
        const char* type;  // as SQLite's typeof() names it
        // The alternative held here also chooses which column readers are checked after the round
        // trip.
        Value expected;
    };
    // The length is given because the constructor from a plain literal would stop at the NUL and
    // leave only "a".
    const std::string withNul("a\0b", 3);
    // Zero bytes at both ends and inside the value's length show that the size, not a terminator,
    // bounds a blob.
    const Bytes bytes = {0x00, 0xff, 0x10, 0x00};
    // The cases sit at the edges where a binding could go wrong unnoticed. For example,
    // 4,000,000,000 does not fit a signed 32-bit integer and would come back as -294,967,296 if
    // narrowed to one. The text with a quote and DROP TABLE has to arrive as plain data, since the
    // cases after it still use the table.
    const Case cases[] = {
        {"null", [](SqliteStatement& s) { s.bindNull(1); }, "null", std::monostate{}},
        {"an empty optional", [](SqliteStatement& s) { s.bind(1, std::optional<double>()); }, "null",
         std::monostate{}},
        {"an empty optional text", [](SqliteStatement& s) { s.bind(1, std::optional<std::string>()); },
         "null", std::monostate{}},
        {"the smallest integer",
         [](SqliteStatement& s) { s.bind(1, std::numeric_limits<std::int64_t>::min()); }, "integer",
         std::numeric_limits<std::int64_t>::min()},
        {"the largest integer",
         [](SqliteStatement& s) { s.bind(1, std::numeric_limits<std::int64_t>::max()); }, "integer",
         std::numeric_limits<std::int64_t>::max()},
        {"an int", [](SqliteStatement& s) { s.bind(1, -7); }, "integer", std::int64_t{-7}},
        {"an unsigned 32-bit integer", [](SqliteStatement& s) { s.bind(1, std::uint32_t{4'000'000'000u}); },
         "integer", std::int64_t{4'000'000'000}},
        {"a present optional integer", [](SqliteStatement& s) { s.bind(1, std::optional<std::int64_t>(42)); },
         "integer", std::int64_t{42}},
        {"a double", [](SqliteStatement& s) { s.bind(1, 0.1); }, "real", 0.1},
        {"a tiny double", [](SqliteStatement& s) { s.bind(1, std::numeric_limits<double>::denorm_min()); },
         "real", std::numeric_limits<double>::denorm_min()},
        {"a huge double", [](SqliteStatement& s) { s.bind(1, -1.7e308); }, "real", -1.7e308},
        {"a present optional double", [](SqliteStatement& s) { s.bind(1, std::optional<double>(2.5)); },
         "real", 2.5},
        {"text", [](SqliteStatement& s) { s.bind(1, std::string_view("Robert'); DROP TABLE v;--")); }, "text",
         std::string("Robert'); DROP TABLE v;--")},
        {"empty text is not null", [](SqliteStatement& s) { s.bind(1, std::string_view()); }, "text",
         std::string()},
        {"text with a NUL byte", [&](SqliteStatement& s) { s.bind(1, std::string_view(withNul)); }, "text",
         withNul},
        {"UTF-8 text", [](SqliteStatement& s) { s.bind(1, "Grüße, 温度"); }, "text",
         std::string("Grüße, 温度")},
        {"a present optional text", [](SqliteStatement& s) { s.bind(1, std::optional<std::string>("n")); },
         "text", std::string("n")},
        {"a blob", [&](SqliteStatement& s) { s.bind(1, std::span<const std::uint8_t>(bytes)); }, "blob",
         bytes},
        {"an empty blob is not null", [](SqliteStatement& s) { s.bind(1, std::span<const std::uint8_t>()); },
         "blob", Bytes{}},
    };
    for (const auto& c : cases) {
        // Leaves the table with just the row of this case, so the SELECT below needs no condition.
        ASSERT_TRUE(db.execute("DELETE FROM v").ok());
        {
            // Lives in its own block so that the insert statement is gone before the row is read
            // back.
            auto insert = db.prepare("INSERT INTO v(x) VALUES(?1)");
            ASSERT_TRUE(insert.ok());
            // Parameters count from 1, while the columns read below count from 0. Temporaries made
            // inside the lambda, such as the optional text, are already destroyed when run() is
            // called.
            c.bind(*insert);
            ASSERT_TRUE(insert->run().ok()) << c.what;
        }
        auto read = db.prepare("SELECT x, typeof(x) FROM v");
        ASSERT_TRUE(read.ok() && read->step().valueOr(false)) << c.what;
        // The stored type is checked on its own because SQLite's column readers convert: the real
        // 42.0 read as an integer is 42 too.
        EXPECT_EQ(read->columnText(1), c.type) << c.what;
        std::visit(
            [&](const auto& expected) {
                using T = std::decay_t<decltype(expected)>;
                // Compile-time branches, because each comparison compiles only for its own type of
                // expected value.
                if constexpr (std::is_same_v<T, std::monostate>) {
                    EXPECT_TRUE(read->columnIsNull(0)) << c.what;
                    // SQLite reads a null column as 0 or empty through its plain readers, so the
                    // optional ones are what tells null from a real zero.
                    EXPECT_FALSE(read->columnOptionalInt(0)) << c.what;
                    EXPECT_FALSE(read->columnOptionalDouble(0)) << c.what;
                    EXPECT_FALSE(read->columnOptionalText(0)) << c.what;
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    EXPECT_EQ(read->columnInt(0), expected) << c.what;
                    EXPECT_EQ(read->columnOptionalInt(0), expected) << c.what;
                } else if constexpr (std::is_same_v<T, double>) {
                    EXPECT_EQ(read->columnDouble(0), expected) << c.what;  // bit for bit
                    EXPECT_EQ(read->columnOptionalDouble(0), expected) << c.what;
                } else if constexpr (std::is_same_v<T, std::string>) {
                    EXPECT_EQ(read->columnText(0), expected) << c.what;
                    EXPECT_EQ(read->columnOptionalText(0), expected) << c.what;
                } else {
                    auto blob = read->columnBlob(0);
                    EXPECT_EQ(Bytes(blob.begin(), blob.end()), expected) << c.what;
                    // SQLite gives a null pointer for a blob of no bytes, so emptiness alone
                    // cannot tell it from null; the column's type has to.
                    EXPECT_FALSE(read->columnIsNull(0)) << c.what;
                }
            },
            c.expected);
    }
}

TEST_F(SqliteDatabaseTest, ABindingSQLiteRefusesFailsTheStepInsteadOfRunningWithoutIt) {
    auto db = openFile();
    ASSERT_TRUE(db.execute("CREATE TABLE v(x)").ok());
    auto insert = db.prepare("INSERT INTO v(x) VALUES(?1)");
    ASSERT_TRUE(insert.ok());
    insert->bind(2, std::int64_t{5});  // no such parameter: ?1 would run as null
    // bind() can be chained into run() and reports nothing itself, so a refused binding is kept
    // until here.
    Status run = insert->run();
    ASSERT_FALSE(run.ok());
    EXPECT_NE(run.error().message.find("cannot bind a value"), std::string::npos) << run.error().message;
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM v"), 0);
    // A reset clears the refusal with the bindings.
    insert->reset();
    insert->bind(1, std::int64_t{5});
    EXPECT_TRUE(insert->run().ok());
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM v"), 1);
}

TEST_F(SqliteDatabaseTest, MessagesNameTheFileAndKeepTheFailureCodeThroughARollback) {
    auto db = openFile();
    ASSERT_TRUE(db.execute("CREATE TABLE v(x UNIQUE)").ok());
    ASSERT_TRUE(db.execute("INSERT INTO v VALUES(1)").ok());
    // The returned status is made before the locals are destroyed, and they go in reverse order:
    // first the statement, then the transaction, whose destructor rolls back. The status therefore
    // still describes the insert.
    Status failed = [&]() -> Status {
        auto transaction = db.begin();
        if (!transaction) return std::move(transaction).error();
        auto insert = db.prepare("INSERT INTO v VALUES(1)");
        if (!insert) return std::move(insert).error();
        return insert->run();  // rolled back on the way out
    }();
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().message.find(file.string()), std::string::npos) << failed.error().message;
    EXPECT_NE(failed.error().message.find("UNIQUE"), std::string::npos) << failed.error().message;
    EXPECT_EQ(failed.error().message.find("history"), std::string::npos) << failed.error().message;
    // The low byte of an extended result code is the primary code: a UNIQUE violation is 2067, and
    // 2067 & 0xff is 19.
    EXPECT_EQ(db.lastErrorCode() & 0xff, 19);  // SQLITE_CONSTRAINT, not the rollback's OK
    // A broken constraint is an ordinary failure. Taking it for damage would matter, since damage
    // is what gets a store file moved aside.
    EXPECT_FALSE(db.lastFailureWasDamage());
    // Preparing fails before anything runs, and its message has to name the file as well.
    auto bad = db.prepare("SELECT nonsense FROM nowhere");
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().message.find(file.string()), std::string::npos);
}

// Inserts `value` and then, when told to, returns early: the transaction must not survive it.
Status insertThenMaybeLeave(SqliteDatabase& db, std::int64_t value, bool leaveEarly) {
    // Declared before the statement so that it is destroyed after it: the borrowed statement is
    // back in the cache when the rollback runs.
    auto transaction = db.begin();
    if (!transaction) return std::move(transaction).error();
    auto insert = db.cached("INSERT INTO v(x) VALUES(?)");
    if (!insert) return std::move(insert).error();
    if (auto done = (*insert)->bind(1, value).run(); !done) return done;
    // The row is already inserted here, so only the transaction's destructor can undo it.
    if (leaveEarly) return Error{ErrorKind::InvalidArgument, "left early", 0};
    return transaction->commit();
}

TEST_F(SqliteDatabaseTest, ATransactionLeftWithoutCommitIsRolledBack) {
    auto db = openFile();
    ASSERT_TRUE(db.execute("CREATE TABLE v(x)").ok());
    EXPECT_FALSE(insertThenMaybeLeave(db, 1, true).ok());
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM v"), 0);
    // Nothing was left open: the next transaction begins, and a committed one stays.
    ASSERT_TRUE(insertThenMaybeLeave(db, 2, false).ok());
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM v"), 1);
    // Another connection sees only what was committed, and can write (no lock left behind).
    auto other = openFile();
    // Only the row with 2 was committed. Had the first insert survived, the sum would be 3.
    EXPECT_EQ(count(other, "SELECT SUM(x) FROM v"), 2);
    EXPECT_TRUE(other.execute("INSERT INTO v(x) VALUES(3)").ok());

    // A moved transaction is rolled back once, by its last owner.
    {
        auto first = db.begin();
        ASSERT_TRUE(first.ok());
        ASSERT_TRUE(db.execute("INSERT INTO v(x) VALUES(4)").ok());
        // The new owner is destroyed first and rolls back; the emptied one follows and must do
        // nothing, as no transaction is open by then.
        SqliteTransaction moved = std::move(*first);
    }
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM v WHERE x = 4"), 0);
    auto committed = db.begin();
    ASSERT_TRUE(committed.ok());
    ASSERT_TRUE(committed->commit().ok());
    // The first commit ended the transaction, so a second one has to report failure instead of
    // passing quietly.
    EXPECT_FALSE(committed->commit().ok());
}

TEST_F(SqliteDatabaseTest, CachedStatementsArePreparedOnceAndGivenBackClean) {
    auto db = openFile();
    ASSERT_TRUE(db.execute("CREATE TABLE v(x); INSERT INTO v VALUES(1), (2), (3)").ok());
    const std::string_view sql = "SELECT ?1, x FROM v ORDER BY x";
    // Kept only to compare addresses. It stays valid after the loan ends because the cache, not
    // the loan, owns the statement.
    const SqliteStatement* first = nullptr;
    {
        auto use = db.cached(sql);
        ASSERT_TRUE(use.ok());
        // The inner star opens the result and the outer one the loan, which leaves the address of
        // the statement itself.
        first = &**use;
        (*use)->bind(1, std::int64_t{99});
        ASSERT_TRUE((*use)->step().valueOr(false));  // one row read, the rest left
    }
    {
        auto use = db.cached(std::string(sql));  // the same text, from another string
        ASSERT_TRUE(use.ok());
        EXPECT_EQ(&**use, first);
        // Rewound and its bindings cleared: the first row again, and ?1 is null.
        ASSERT_TRUE((*use)->step().valueOr(false));
        EXPECT_TRUE((*use)->columnIsNull(0));
        EXPECT_EQ((*use)->columnInt(1), 1);

        // The same SQL while it is lent (a nested use) gets a statement of its own.
        auto nested = db.cached(sql);
        ASSERT_TRUE(nested.ok());
        EXPECT_NE(&**nested, first);
        ASSERT_TRUE((*nested)->step().valueOr(false));
        EXPECT_EQ((*nested)->columnInt(1), 1);
        // The outer loan continues at its second row, so stepping the nested statement did not
        // move it.
        ASSERT_TRUE((*use)->step().valueOr(false));
        EXPECT_EQ((*use)->columnInt(1), 2);
    }
    // The nested statement was an extra for one use: one text keeps one cached statement.
    EXPECT_EQ(db.cachedCount(), 1u);
    // Given back half read, it holds nothing open: the table it read can be dropped.
    EXPECT_TRUE(db.execute("DROP TABLE v").ok());
    // A statement that cannot be prepared is not cached.
    EXPECT_FALSE(db.cached("SELECT x FROM v").ok());
    EXPECT_EQ(db.cachedCount(), 1u);
}

TEST_F(SqliteDatabaseTest, ABlobIsReadInPiecesAndNeverPastItsEnd) {
    auto db = openFile();
    ASSERT_TRUE(db.execute("CREATE TABLE b(id INTEGER PRIMARY KEY, data BLOB)").ok());
    Bytes bytes(1000);
    // The values repeat only every 256 bytes, because 7 is odd, so a read that starts a little off
    // cannot match by chance. Byte 600, for instance, is 4200 modulo 256, which is 104.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    auto insert = db.prepare("INSERT INTO b(id, data) VALUES(5, ?)");
    ASSERT_TRUE(insert.ok() && insert->bind(1, std::span<const std::uint8_t>(bytes)).run().ok());
    // The last argument is the rowid, which an INTEGER PRIMARY KEY column stands for, so 5 finds
    // the row inserted above.
    auto blob = db.openBlob("b", "data", 5);
    ASSERT_TRUE(blob.ok());
    ASSERT_EQ(blob->size(), bytes.size());
    Bytes piece(300);
    // The size of the buffer is the length of the read: bytes 600 to 899 of 1000.
    ASSERT_TRUE(blob->read(piece, 600).ok());
    EXPECT_EQ(piece, Bytes(bytes.begin() + 600, bytes.begin() + 900));
    // 701 + 300 is 1001, one byte past the end. The read is refused, not shortened.
    EXPECT_FALSE(blob->read(piece, 701).ok());
    EXPECT_FALSE(db.openBlob("b", "data", 6).ok());
}

// A schema whose steps leave a trace of each run, so a step run twice shows.
Status countedStep(SqliteDatabase& db) { return db.execute("INSERT INTO runs(step) VALUES(3)"); }
// Fails when it runs, because no test creates a table of that name.
Status failingStep(SqliteDatabase& db) { return db.execute("INSERT INTO nowhere VALUES(1)"); }

// A step is either SQL text or, after a nullptr, a function. Its place in the list gives the
// version it leads to, so steps may be added at the end but not reordered.
constexpr SqliteMigration kTestSteps[] = {
    {"CREATE TABLE runs(step INTEGER); INSERT INTO runs(step) VALUES(1)"},
    {"INSERT INTO runs(step) VALUES(2)"},
    {nullptr, countedStep},
};
constexpr SqliteMigration kOtherSteps[] = {
    {"CREATE TABLE other(x)"},
};

TEST_F(SqliteDatabaseTest, MigrationsRunInOrderOnceAndEachStoreKeepsItsOwnVersion) {
    // The number after the name picks the byte of SQLite's user_version that holds this store's
    // version, so stores sharing a file need different numbers.
    const SqliteSchema firstTwo{"test", 2, std::span(kTestSteps).first(2)};
    const SqliteSchema all{"test", 2, kTestSteps};
    const SqliteSchema other{"other", 0, kOtherSteps};
    {
        auto db = openFile();
        ASSERT_TRUE(db.migrate(firstTwo).ok());
        EXPECT_EQ(db.schemaVersion(firstTwo).valueOr(-1), 2);
        ASSERT_TRUE(db.migrate(other).ok());
    }
    {
        // A later program with one more step runs only that one.
        auto db = openFile();
        ASSERT_TRUE(db.migrate(all).ok());
        // Migrating again at the current version must do nothing; running the last step twice
        // would give "1,2,3,3" below.
        ASSERT_TRUE(db.migrate(all).ok());
        ASSERT_TRUE(db.migrate(other).ok());
        auto runs = db.prepare("SELECT group_concat(step) FROM (SELECT step FROM runs ORDER BY rowid)");
        ASSERT_TRUE(runs.ok() && runs->step().valueOr(false));
        EXPECT_EQ(runs->columnText(0), "1,2,3");
        EXPECT_EQ(db.schemaVersion(all).valueOr(-1), 3);
        EXPECT_EQ(db.schemaVersion(other).valueOr(-1), 1);
        // Version 3 of "test" sits in byte 2 and version 1 of "other" in byte 0, with byte 1
        // unused: 0x03, 0x00, 0x01.
        EXPECT_EQ(count(db, "PRAGMA user_version"), 0x030001);
    }
    {
        // A program that knows fewer steps than the file holds leaves it alone.
        auto db = openFile();
        Status older = db.migrate(firstTwo);
        ASSERT_FALSE(older.ok());
        EXPECT_NE(older.error().message.find("newer"), std::string::npos) << older.error().message;
        EXPECT_EQ(db.schemaVersion(all).valueOr(-1), 3);
    }
}

TEST_F(SqliteDatabaseTest, AFailingStepLeavesTheFileAtItsVersionWithNothingOfTheStepsBefore) {
    // The first step succeeds on its own, so the test can tell whether its table is undone when
    // the second fails.
    const SqliteMigration steps[] = {{"CREATE TABLE made(x)"}, {nullptr, failingStep}};
    const SqliteSchema schema{"test", 1, steps};
    auto db = openFile();
    Status migrated = db.migrate(schema);
    ASSERT_FALSE(migrated.ok());
    // The message names the version the failing step would have reached: the second step leads to
    // 2.
    EXPECT_NE(migrated.error().message.find("schema version 2"), std::string::npos)
        << migrated.error().message;
    EXPECT_EQ(db.schemaVersion(schema).valueOr(-1), 0);
    // Pending steps succeed or fail together, so the file can be migrated again later from where
    // it started.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'made'"), 0);
}

std::vector<std::filesystem::path> asideCopies(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().find(".corrupt-") != std::string::npos)
            found.push_back(entry.path());
    // Directory order is unspecified. Sorted, a name comes before the same name with "-2" added,
    // which the checks by index rely on.
    std::sort(found.begin(), found.end());
    return found;
}

constexpr std::int64_t kOpenedAt = 1'800'000'000;  // 2027-01-15 08:00:00 UTC

TEST_F(SqliteDatabaseTest, AStoreIsOpenedInWALModeWithASmallPageCache) {
    auto store = SqliteDatabase::openStore(file, SqliteSchema{"test", 0, kTestSteps}, kOpenedAt);
    ASSERT_TRUE(store.ok()) << store.error().message;
    // The journal mode is stored in the file, but the cache size and foreign keys belong to the
    // connection, so they have to be set at each opening. SQLite usually leaves foreign keys off.
    auto mode = store->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode.ok() && mode->step().valueOr(false));
    EXPECT_EQ(mode->columnText(0), "wal");
    EXPECT_EQ(count(*store, "PRAGMA cache_size"), -256);  // KiB: bounded resident memory
    EXPECT_EQ(count(*store, "PRAGMA foreign_keys"), 1);
}

TEST_F(SqliteDatabaseTest, OnlyDamageMovesAStoreFileAside) {
    const SqliteSchema schema{"test", 0, std::span(kTestSteps).first(2)};
    auto capture = std::make_shared<log::CaptureSink>();
    log::ScopedSink scoped(capture);

    // Not damage: a file of a newer program, and a step that fails. Both stay where they are.
    {
        auto db = openFile();
        ASSERT_TRUE(db.migrate(SqliteSchema{"test", 0, kTestSteps}).ok());
    }
    auto newer = SqliteDatabase::openStore(file, schema, kOpenedAt);
    ASSERT_FALSE(newer.ok());
    EXPECT_NE(newer.error().message.find("newer"), std::string::npos);
    const SqliteMigration broken[] = {{nullptr, failingStep}};
    // The file is at version 3 by now and would be refused as newer before the failing step was
    // ever tried.
    std::filesystem::remove(file);
    EXPECT_FALSE(SqliteDatabase::openStore(file, SqliteSchema{"test", 0, broken}, kOpenedAt).ok());
    // The new file stays although its migration failed: a faulty step is no reason to move it.
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_TRUE(asideCopies(file.parent_path()).empty());
    EXPECT_TRUE(capture->messages().empty());

    // Damage, twice within a second: each damaged file is kept, neither replaces the other.
    for (int i = 0; i < 2; ++i) {
        std::filesystem::remove(file);
        // A file of one repeated letter lacks the SQLite header, so it is recognised as damaged.
        // The temporary stream closes at the end of the statement, which writes everything out
        // before the store is opened.
        std::ofstream(file) << std::string(4096, static_cast<char>('a' + i));
        auto fresh = SqliteDatabase::openStore(file, schema, kOpenedAt);
        ASSERT_TRUE(fresh.ok()) << fresh.error().message;
        EXPECT_EQ(fresh->schemaVersion(schema).valueOr(-1), 2);
    }
    const auto aside = asideCopies(file.parent_path());
    ASSERT_EQ(aside.size(), 2u);
    // The suffix is the passed opening time in UTC. The second file meets a name already taken and
    // gets "-2".
    EXPECT_EQ(aside[0].filename(), "data.sqlite3.corrupt-20270115-080000");
    EXPECT_EQ(aside[1].filename(), "data.sqlite3.corrupt-20270115-080000-2");
    std::ifstream first(aside[0]);
    // The name without a number must still hold the first file's letter, which proves the second
    // did not overwrite it.
    EXPECT_EQ(first.get(), 'a');
    ASSERT_EQ(capture->messages().size(), 2u);
    EXPECT_NE(capture->messages()[0].find("moved aside"), std::string::npos);
    EXPECT_EQ(capture->messages()[0].find("history"), std::string::npos);
}

TEST_F(SqliteDatabaseTest, DamageOnlyTheWholeFileCheckFindsMovesTheFileAsideOnlyWhenChecked) {
    const SqliteSchema schema{"test", 0, std::span(kTestSteps).first(1)};
    // A file SQLite opens and migrates without a complaint, whose table pages are overwritten:
    // only reading every page (PRAGMA quick_check) shows the damage.
    {
        auto db = openFile();
        ASSERT_TRUE(db.migrate(schema).ok());
        // 2000 rows of 100 random bytes make some 200 KB, enough pages for the middle of the file
        // to hold nothing but this table's data.
        ASSERT_TRUE(
            db.execute("CREATE TABLE filler(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                       "FROM n WHERE i < 2000) INSERT INTO filler SELECT randomblob(100) FROM n")
                .ok());
    }
    const auto size = std::filesystem::file_size(file);
    // Keeps the overwritten part, which starts at half the size, at least four 4096-byte pages
    // away from the header and schema at the front.
    ASSERT_GT(size, 8 * 4096u);
    {
        // Opened for reading as well as writing, because writing alone would empty the file first.
        std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
        io.seekp(static_cast<std::streamoff>(size / 2));
        const std::string garbage(3 * 4096, '\x5a');
        io.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    auto unchecked = SqliteDatabase::openStore(file, schema, kOpenedAt, SqliteCheck::WhatSQLiteReports);
    ASSERT_TRUE(unchecked.ok()) << unchecked.error().message;
    EXPECT_TRUE(asideCopies(file.parent_path()).empty());
    // Replacing the result destroys the connection it held, so the file is closed before it is
    // opened again and moved.
    unchecked = Error{ErrorKind::Failure, "closed", 0};

    // Without the last argument, openStore() checks the whole file.
    auto checked = SqliteDatabase::openStore(file, schema, kOpenedAt);
    ASSERT_TRUE(checked.ok()) << checked.error().message;
    EXPECT_EQ(asideCopies(file.parent_path()).size(), 1u);
    // The store in place is a new one: the filler table went with the file moved aside.
    EXPECT_EQ(count(*checked, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'filler'"), 0);
}

TEST_F(SqliteDatabaseTest, AQueryOnlyConnectionReadsButNeverWritesOrCreates) {
    // An ordinary open would create the file. This one has to fail and leave the folder as it was.
    EXPECT_FALSE(SqliteDatabase::open(file, SqliteAccess::QueryOnly).ok());
    EXPECT_FALSE(std::filesystem::exists(file));
    {
        auto db = openFile();
        ASSERT_TRUE(db.execute("PRAGMA journal_mode=WAL; CREATE TABLE v(x); INSERT INTO v VALUES(1)").ok());
    }
    auto reader = SqliteDatabase::open(file, SqliteAccess::QueryOnly);
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(count(*reader, "SELECT COUNT(*) FROM v"), 1);
    // The same connection has just read the table, so it is the access mode that stops the write.
    EXPECT_FALSE(reader->execute("INSERT INTO v VALUES(2)").ok());
}

}  // namespace
}  // namespace tessary::app
