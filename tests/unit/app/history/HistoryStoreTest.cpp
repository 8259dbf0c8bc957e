/*
 * Exercises the store that keeps metric samples in an SQLite file and answers range queries with
 * statistics and chart points. A recorded value goes into the raw samples and is folded into
 * minute and hour rollups; the day and hour queries are checked against samples, the longer ranges
 * against rollups. The tests pass in every time themselves, so pruning, reopening and file names
 * do not depend on the clock. Several of them prepare or inspect the file through a separate
 * SQLite connection, and the rest cover damaged, unwritable, linked and older files.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "app/database/SqliteDatabase.hpp"
#include "app/history/HistoryStore.hpp"
#include "platform/log/Logger.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary::app {
namespace {

// It is a whole hour too (500,000 times 3600), and the expected number of hour rows in the
// migration test depends on that.
constexpr std::int64_t kHistoryStart = 1'800'000'000;  // a whole minute (divisible by 60)

// The history's tables as the first files had them, before the hour rollups.
constexpr const char* kFirstTables = R"sql(
    PRAGMA journal_mode=WAL;
    CREATE TABLE samples(metric INTEGER NOT NULL, t INTEGER NOT NULL, v REAL NOT NULL,
        PRIMARY KEY(metric, t)) WITHOUT ROWID;
    CREATE TABLE minutes(metric INTEGER NOT NULL, t INTEGER NOT NULL, vmin REAL NOT NULL,
        vmax REAL NOT NULL, vsum REAL NOT NULL, n INTEGER NOT NULL, PRIMARY KEY(metric, t)) WITHOUT ROWID;)sql";

// Sets one metric and leaves the others unset; an unset metric gets no row, which is why a Memory
// query later finds nothing.
HistoryValues cpuAt(double value) {
    HistoryValues values;
    values[static_cast<std::size_t>(HistoryMetric::Cpu)] = value;
    return values;
}

// Reads through a second connection, so it counts what the store has committed to the file, not
// what the store may hold in memory. The table name is joined into the text because SQL parameters
// cannot stand for identifiers.
std::int64_t rowCount(const std::filesystem::path& file, const char* table) {
    auto db = SqliteDatabase::open(file);
    EXPECT_TRUE(db.ok());
    auto statement = db->prepare(std::string("SELECT count(*) FROM ") + table);
    EXPECT_TRUE(statement.ok());
    EXPECT_TRUE(statement->step().valueOr(false));
    return statement->columnInt(0);
}

class HistoryStoreTest : public ::testing::Test {
protected:
    tessary::testing::TempDir dir;
    // Neither folder above the file exists at first. Tests that need a prepared file, link or
    // foreign folder there must create the parents themselves before they open the store.
    std::filesystem::path file = dir.path() / "state" / "Tessary" / "history.sqlite3";
};

TEST_F(HistoryStoreTest, SamplesGiveStatisticsAndTheMinuteRollupKeepsMinAvgMax) {
    auto store = HistoryStore::open(file, kHistoryStart);
    ASSERT_TRUE(store->isOpen());
    // One minute of samples 10, 20, ... 120, then one sample in the next minute.
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(store->record(kHistoryStart + 5 * i, cpuAt(10.0 * (i + 1))).ok());
    // Starts a second minute, so the rollup table must hold two rows: one of 12 samples with sum
    // 780 and one of a single sample with sum 5.
    ASSERT_TRUE(store->record(kHistoryStart + 60, cpuAt(5)).ok());

    auto day = store->query(HistoryMetric::Cpu, HistoryRange::Day, kHistoryStart + 60);
    ASSERT_TRUE(day.ok());
    EXPECT_EQ(day->sampleCount, 13);
    EXPECT_DOUBLE_EQ(*day->min, 5);
    EXPECT_DOUBLE_EQ(*day->max, 120);
    // The largest value, 120, was the twelfth sample, recorded at 5 * 11 = 55 seconds.
    EXPECT_EQ(*day->maxAt, kHistoryStart + 55);
    EXPECT_DOUBLE_EQ(*day->avg, (780.0 + 5) / 13);
    EXPECT_DOUBLE_EQ(*day->latest, 5);
    EXPECT_EQ(*day->firstAt, kHistoryStart);

    // The week comes from the rollups: the same min, max and sample-weighted average.
    auto week = store->query(HistoryMetric::Cpu, HistoryRange::Week, kHistoryStart + 60);
    ASSERT_TRUE(week.ok());
    EXPECT_EQ(week->sampleCount, 13);
    EXPECT_DOUBLE_EQ(*week->min, 5);
    EXPECT_DOUBLE_EQ(*week->max, 120);
    EXPECT_EQ(*week->maxAt, kHistoryStart);  // the minute that holds the maximum
    // The weighting matters: (780 + 5) / 13 is about 60.4, while the plain mean of the two minute
    // averages, 65 and 5, would be 35.
    EXPECT_DOUBLE_EQ(*week->avg, (780.0 + 5) / 13);
    EXPECT_EQ(rowCount(file, "minutes"), 2);

    // A metric without data is a successful answer with a count of 0, unset statistics and no
    // points, not an error.
    auto other = store->query(HistoryMetric::Memory, HistoryRange::Day, kHistoryStart + 60);
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other->sampleCount, 0);
    EXPECT_FALSE(other->avg);
    EXPECT_TRUE(other->points.empty());
}

TEST_F(HistoryStoreTest, PointsAreAtMostSixtyBucketAveragesWithEmptyBucketsLeftOut) {
    auto store = HistoryStore::open(file, kHistoryStart);
    // Two hours of samples, the value = the minute number, with a gap from minute 20 to 39.
    const std::int64_t now = kHistoryStart + 2 * 3600 - 5;
    for (std::int64_t t = kHistoryStart; t <= now; t += 5) {
        const std::int64_t minute = (t - kHistoryStart) / 60;
        // Minutes 80 to 99 of the two hours are minutes 20 to 39 of the last hour, the one queried
        // below.
        if (minute >= 80 && minute < 100) continue;
        ASSERT_TRUE(store->record(t, cpuAt(static_cast<double>(minute))).ok());
    }
    auto hour = store->query(HistoryMetric::Cpu, HistoryRange::Hour, now);
    ASSERT_TRUE(hour.ok());
    // The last hour is minutes 60..119; 20 of its one-minute buckets are empty.
    ASSERT_EQ(hour->points.size(), 40u);
    EXPECT_DOUBLE_EQ(hour->points.front().v, 60);
    EXPECT_DOUBLE_EQ(hour->points.back().v, 119);
    // Leaving buckets out must not disturb the order: times stay strictly increasing across the
    // gap.
    for (std::size_t i = 1; i < hour->points.size(); ++i) EXPECT_GT(hour->points[i].t, hour->points[i - 1].t);

    auto month = store->query(HistoryMetric::Cpu, HistoryRange::Month, now);
    ASSERT_TRUE(month.ok());
    ASSERT_EQ(month->points.size(), 1u);  // 12-hour buckets: everything in the last one
    EXPECT_LE(month->points.size(), static_cast<std::size_t>(HistoryStore::kMaxPoints));
}

TEST_F(HistoryStoreTest, OldRowsArePrunedPastTheirRetention) {
    auto store = HistoryStore::open(file, kHistoryStart);
    ASSERT_TRUE(store->record(kHistoryStart, cpuAt(50)).ok());
    // A minute beyond the retention, so the first sample is clearly too old once this one is
    // recorded. Pruning is seen here as an effect of record; the test makes no separate call for
    // it.
    const std::int64_t nextDay = kHistoryStart + HistoryStore::kSampleRetentionSeconds + 60;
    ASSERT_TRUE(store->record(nextDay, cpuAt(60)).ok());
    EXPECT_EQ(rowCount(file, "samples"), 1);  // the first sample is gone ...
    EXPECT_EQ(rowCount(file, "minutes"), 2);  // ... its minute is kept
    auto week = store->query(HistoryMetric::Cpu, HistoryRange::Week, nextDay);
    ASSERT_TRUE(week.ok());
    // The raw 50 has been deleted by now, so this minimum can only come from its minute rollup.
    EXPECT_DOUBLE_EQ(*week->min, 50);

    // The first minute is now 120 seconds past the rollup retention, while the one from the next
    // day is still inside it. One row goes and one is added, so the count stays at 2.
    ASSERT_TRUE(store->record(kHistoryStart + HistoryStore::kRollupRetentionSeconds + 120, cpuAt(70)).ok());
    EXPECT_EQ(rowCount(file, "minutes"), 2);  // the first minute went, the second day's stays
}

TEST_F(HistoryStoreTest, ARestartContinuesTheSeriesAndTheGapStaysAGap) {
    {
        // The inner scope destroys the first store before the second opens the same file, as a
        // restart of the service would.
        auto store = HistoryStore::open(file, kHistoryStart);
        for (int i = 0; i < 12; ++i) ASSERT_TRUE(store->record(kHistoryStart + 5 * i, cpuAt(10)).ok());
    }
    auto store = HistoryStore::open(file, kHistoryStart + 1800);
    const std::int64_t later = kHistoryStart + 1800;
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(store->record(later + 5 * i, cpuAt(30)).ok());
    // The same second again (a restart within it) is not counted twice.
    ASSERT_TRUE(store->record(later, cpuAt(99)).ok());

    auto hour = store->query(HistoryMetric::Cpu, HistoryRange::Hour, later + 55);
    ASSERT_TRUE(hour.ok());
    EXPECT_EQ(hour->sampleCount, 24);
    // Twelve samples of 10 and twelve of 30 give 480 / 24; the empty half hour between them
    // carries no weight.
    EXPECT_DOUBLE_EQ(*hour->avg, 20);
    EXPECT_DOUBLE_EQ(*hour->max, 30);
    ASSERT_EQ(hour->points.size(), 2u);  // two minutes with data, the half hour between empty
    EXPECT_DOUBLE_EQ(hour->points[0].v, 10);
    EXPECT_DOUBLE_EQ(hour->points[1].v, 30);
}

TEST_F(HistoryStoreTest, ACorruptFileIsMovedAsideWithTheDateAndReplaced) {
    // The store has not run yet, and an ofstream does not create missing folders.
    std::filesystem::create_directories(file.parent_path());
    // An SQLite file begins with a fixed header text, so a file full of x is recognised as no
    // database at all.
    const std::string garbage(8192, 'x');
    std::ofstream(file) << garbage;
    auto capture = std::make_shared<log::CaptureSink>();
    // Must be in place before the open, since the message about moving the file is logged while
    // opening.
    log::ScopedSink scoped(capture);

    auto store = HistoryStore::open(file, kHistoryStart);  // 2027-01-15 08:00:00 UTC
    ASSERT_TRUE(store->isOpen());
    // The stamp comes from the time passed to open, in UTC, which is what makes this name
    // predictable.
    const auto aside = file.parent_path() / "history.sqlite3.corrupt-20270115-080000";
    ASSERT_TRUE(std::filesystem::exists(aside));
    std::ifstream in(aside);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Moving aside keeps the bytes as they were, so the damaged file remains available to look
    // into.
    EXPECT_EQ(kept, garbage);
    ASSERT_FALSE(capture->messages().empty());
    EXPECT_NE(capture->messages().front().find("moved aside"), std::string::npos);

    ASSERT_TRUE(store->record(kHistoryStart, cpuAt(1)).ok());
    EXPECT_EQ(store->query(HistoryMetric::Cpu, HistoryRange::Day, kHistoryStart)->sampleCount, 1);
}

TEST_F(HistoryStoreTest, AStoreThatCannotBeCreatedSaysSoInsteadOfFailingTheService) {
    std::filesystem::create_directories(dir.path() / "blocked");
    // A plain file in the folder's place blocks creation even for root, which missing permissions
    // would not do.
    std::ofstream(dir.path() / "blocked" / "Tessary") << "a file where the folder should be";
    // open hands back a store in either case. A closed one reports errors from record and query,
    // so callers need no check for null.
    auto store = HistoryStore::open(dir.path() / "blocked" / "Tessary" / "history.sqlite3", kHistoryStart);
    EXPECT_FALSE(store->isOpen());
    EXPECT_FALSE(store->record(kHistoryStart, cpuAt(1)).ok());
    EXPECT_FALSE(store->query(HistoryMetric::Cpu, HistoryRange::Day, kHistoryStart).ok());
}

// Lists the files that were moved aside. A folder that cannot be opened gives an empty list,
// because the iterator is built with an error code and does not throw.
std::vector<std::filesystem::path> corruptCopies(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.path().filename().string().find(".corrupt-") != std::string::npos)
            found.push_back(entry.path());
    return found;
}

// Bytes 18 and 19 of an SQLite file are its write and read versions (2 and 2 in WAL mode).
// With a write version above 2 SQLite reads the file but will not write it ("attempt to write
// a readonly database"), for root as for anyone; read version 1 makes WAL mode a write.
void setVersions(const std::filesystem::path& file, char write, char read) {
    // Opening for both reading and writing keeps the contents; an output stream alone would
    // truncate the file.
    std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
    // The two puts that follow write consecutive bytes, 18 and then 19.
    io.seekp(18);
    io.put(write);
    io.put(read);
}

TEST_F(HistoryStoreTest, AHealthyFileThatCannotBeWrittenIsLeftAloneAndTriedAgainLater) {
    {
        // Closed again before the header is changed, so no connection has the file open with the
        // old version bytes.
        auto store = HistoryStore::open(file, kHistoryStart);
        ASSERT_TRUE(store->record(kHistoryStart, cpuAt(42)).ok());
    }
    setVersions(file, 3, 1);
    auto store = HistoryStore::open(file, kHistoryStart + 100);
    // Failing to open for writing is not treated as corruption: the store stays closed and the
    // file keeps its name and contents.
    EXPECT_FALSE(store->isOpen());
    EXPECT_TRUE(corruptCopies(file.parent_path()).empty());
    EXPECT_TRUE(std::filesystem::exists(file));

    setVersions(file, 2, 2);
    // Not before the next attempt is due: one open (and its check) a minute at most.
    EXPECT_EQ(store->record(kHistoryStart + 105, cpuAt(1)).error().kind, ErrorKind::Unavailable);
    EXPECT_FALSE(store->isOpen());
    // record itself makes the new attempt. The failed open was at second 100, so the next is due
    // kReopenEverySeconds after that, and the call that reopens the file also stores its own
    // value.
    ASSERT_TRUE(store->record(kHistoryStart + 100 + HistoryStore::kReopenEverySeconds, cpuAt(50)).ok());
    auto day = store->query(HistoryMetric::Cpu, HistoryRange::Day, kHistoryStart + 200);
    ASSERT_TRUE(day.ok());
    // The two are 42 and 50. The value offered at second 105 was refused and is not kept for
    // later.
    EXPECT_EQ(day->sampleCount, 2);  // the sample from before is still there
    EXPECT_TRUE(corruptCopies(file.parent_path()).empty());
}

TEST_F(HistoryStoreTest, TheFileIsNeverOpenedThroughASymbolicLink) {
    const auto elsewhere = dir.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directories(file.parent_path());
    // Another program's SQLite file, in the older journal mode.
    const auto theirs = elsewhere / "theirs.sqlite3";
    {
        auto db = SqliteDatabase::open(theirs);
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db->execute("CREATE TABLE notes(text TEXT)").ok());
    }
    const auto theirSize = std::filesystem::file_size(theirs);
    std::ofstream(elsewhere / "empty").flush();
    struct Case {
        const char* what;
        std::filesystem::path target;
    };
    const Case cases[] = {
        {"another program's database", theirs},
        {"an empty file", elsewhere / "empty"},
        {"a file that does not exist", elsewhere / "dangling.sqlite3"},
    };
    for (const auto& c : cases) {
        // Removes the link from the previous round and not its target; in the first round there is
        // nothing to remove, which is not an error.
        std::filesystem::remove(file);
        std::filesystem::create_symlink(c.target, file);
        auto store = HistoryStore::open(file, kHistoryStart);
        EXPECT_FALSE(store->isOpen()) << c.what;
        // is_symlink looks at the link itself, so this also holds for the case whose target does
        // not exist.
        EXPECT_TRUE(std::filesystem::is_symlink(file)) << c.what;  // not moved aside either
        EXPECT_TRUE(corruptCopies(file.parent_path()).empty()) << c.what;
    }
    // The targets show whether anything was opened through the link. Switching to WAL would change
    // their database or leave a -wal file beside it, tables would make the empty file grow, and
    // SQLite would create the missing one.
    EXPECT_EQ(std::filesystem::file_size(theirs), theirSize);
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "theirs.sqlite3-wal"));
    EXPECT_EQ(std::filesystem::file_size(elsewhere / "empty"), 0u);
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "dangling.sqlite3"));
}

TEST_F(HistoryStoreTest, AFolderThatIsALinkOrNotOursIsRefused) {
    const auto elsewhere = dir.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directories(dir.path() / "state");
    std::filesystem::create_directory_symlink(elsewhere, dir.path() / "state" / "Tessary");
    // The linked folder belongs to the same user, so it is the link that causes this refusal, not
    // the owner.
    EXPECT_FALSE(HistoryStore::open(file, kHistoryStart)->isOpen());
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "history.sqlite3"));

    // The checks above have already run for every user; just the ownership half is skipped without
    // root.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    // Deletes the link and leaves its target, so that a real folder can be made in its place.
    std::filesystem::remove(dir.path() / "state" / "Tessary");
    std::filesystem::create_directories(file.parent_path());
    // Root can still write into a folder of another user, so the refusal below has to come from
    // comparing owners and not from a permission error.
    ASSERT_EQ(::chown(file.parent_path().c_str(), 12345, 12345), 0);
    EXPECT_FALSE(HistoryStore::open(file, kHistoryStart)->isOpen());
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(HistoryStoreTest, AFileFromBeforeSchemaVersionsOpensWithItsDataAndIsVersioned) {
    std::filesystem::create_directories(file.parent_path());
    {
        // The tables as they were made before the file kept a version, with a minute of data.
        auto db = SqliteDatabase::open(file);
        ASSERT_TRUE(db.ok());
        // The minute row agrees with its two samples: minimum 10, maximum 30, sum 40, count 2.
        // user_version is left at SQLite's default of 0, which marks a file without a version.
        ASSERT_TRUE(db->execute((std::string(kFirstTables) + R"sql(
            INSERT INTO samples VALUES(0, 1800000000, 10), (0, 1800000005, 30);
            INSERT INTO minutes VALUES(0, 1800000000, 10, 30, 40, 2);)sql")
                                    .c_str())
                        .ok());
    }
    auto store = HistoryStore::open(file, kHistoryStart + 10);
    ASSERT_TRUE(store->isOpen());
    // Second 10 falls into the minute that already has a row, so the store must update the old
    // rollup and not start another.
    ASSERT_TRUE(store->record(kHistoryStart + 10, cpuAt(50)).ok());
    auto day = store->query(HistoryMetric::Cpu, HistoryRange::Day, kHistoryStart + 10);
    ASSERT_TRUE(day.ok());
    EXPECT_EQ(day->sampleCount, 3);
    // (10 + 30 + 50) / 3, the two old samples and the new one.
    EXPECT_DOUBLE_EQ(*day->avg, 30);
    auto week = store->query(HistoryMetric::Cpu, HistoryRange::Week, kHistoryStart + 10);
    ASSERT_TRUE(week.ok());
    EXPECT_EQ(week->sampleCount, 3);  // the old rollup, folded into
    EXPECT_TRUE(corruptCopies(file.parent_path()).empty());
    auto db = SqliteDatabase::open(file);
    auto version = db->prepare("PRAGMA user_version");
    ASSERT_TRUE(version.ok() && version->step().valueOr(false));
    // The one integer of user_version is read as separate bytes, one for each slot. A slot of 1,
    // for example, would be bits 8 to 15, so comparing the whole number would be wrong as soon as
    // another slot is in use.
    EXPECT_EQ((version->columnInt(0) >> (8 * kHistorySchemaSlot)) & 0xff, kHistorySchemaVersion);
    EXPECT_EQ(rowCount(file, "hours"), 1);  // the old minute, rolled up, with the new sample
}

// Compares doubles for exact equality, which works only because the test data avoids rounding. The
// size is asserted first, since the loop indexes both lists.
void expectSameSeries(const HistorySeries& rollup, const HistorySeries& minutes) {
    EXPECT_EQ(rollup.sampleCount, minutes.sampleCount);
    EXPECT_EQ(rollup.firstAt, minutes.firstAt);
    EXPECT_EQ(rollup.min, minutes.min);
    EXPECT_EQ(rollup.avg, minutes.avg);
    EXPECT_EQ(rollup.max, minutes.max);
    EXPECT_EQ(rollup.maxAt, minutes.maxAt);
    EXPECT_EQ(rollup.latest, minutes.latest);
    EXPECT_EQ(rollup.latestAt, minutes.latestAt);
    ASSERT_EQ(rollup.points.size(), minutes.points.size());
    for (std::size_t i = 0; i < rollup.points.size(); ++i) {
        EXPECT_EQ(rollup.points[i].t, minutes.points[i].t) << i;
        EXPECT_EQ(rollup.points[i].v, minutes.points[i].v) << i;
    }
}

TEST_F(HistoryStoreTest, AFileOfMinuteRollupsGainsHourRollupsThatAnswerAsTheMinutesDo) {
    // Nine days of minute rollups in a file of the first schema version, with a six-hour gap and
    // maxima that repeat; values are quarters, so every sum is exact in any grouping.
    const std::int64_t firstMinute = kHistoryStart - 9 * 86400 + 17 * 60;
    const std::int64_t lastMinute = kHistoryStart - 60;
    std::filesystem::create_directories(file.parent_path());
    {
        auto db = SqliteDatabase::open(file);
        ASSERT_TRUE(db.ok());
        // All the inserts share one transaction; otherwise each of the thousands of rows would be
        // committed by itself.
        ASSERT_TRUE(db->execute((std::string(kFirstTables) + R"sql(
            PRAGMA user_version = 1;
            BEGIN;)sql")
                                    .c_str())
                        .ok());
        auto minute = db->prepare("INSERT INTO minutes VALUES(0, ?1, ?2, ?3, ?4, ?5)");
        ASSERT_TRUE(minute.ok());
        for (std::int64_t t = firstMinute; t <= lastMinute; t += 60) {
            const std::int64_t m = (t - firstMinute) / 60;
            // 360 minutes are left out. Counting starts at minute 17 of an hour, so the gap does
            // too, and the hours at both its ends keep some rows.
            if (m >= 3000 && m < 3360) continue;
            // For m = 100, low is 3 / 4 = 0.75, high is 0.75 + 9 = 9.75, n is 5 and the sum 0.75 *
            // 5 + 0.5 = 4.25. The short cycles of 97 and 13 make equal maxima recur, which tests
            // that both queries choose the same maxAt.
            const double low = static_cast<double>(m % 97) / 4, high = low + static_cast<double>(m % 13);
            const std::int64_t n = 1 + m % 12;
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            minute->reset();
            minute->bind(1, t)
                .bind(2, low)
                .bind(3, high)
                .bind(4, low * static_cast<double>(n) + 0.5)
                .bind(5, n);
            ASSERT_TRUE(minute->run().ok());
        }
        ASSERT_TRUE(db->execute("COMMIT").ok());
    }
    // Opening the version 1 file is what builds the hour rollups from the minutes already there.
    auto store = HistoryStore::open(file, kHistoryStart);
    ASSERT_TRUE(store->isOpen());
    // Then an hour and a quarter recorded by the store itself, samples and rollups together.
    for (std::int64_t t = kHistoryStart; t < kHistoryStart + 4500; t += 5)
        ASSERT_TRUE(store->record(t, cpuAt(static_cast<double>((t / 5) % 41) / 8)).ok());

    const std::int64_t recorded = kHistoryStart + 4495;
    for (HistoryRange range : {HistoryRange::Week, HistoryRange::Month}) {
        // The ends are the last sample, points inside an hour and a minute, the seconds around a
        // whole hour, and a time 20 days on, when the week is empty but the month still reaches
        // all the data. An end before the newest row also checks that later rows are left out.
        for (std::int64_t now :
             {recorded, recorded - 7 * 3600 - 1234, kHistoryStart - 1, kHistoryStart - 86400 + 1,
              kHistoryStart - 3 * 86400 + 59, kHistoryStart + 20 * 86400}) {
            SCOPED_TRACE(std::string(historyRangeName(range)) + " ending at " + std::to_string(now));
            auto rollup = store->query(HistoryMetric::Cpu, range, now);
            // Answers from the minute rows alone and so serves as the reference for the hour
            // rollups.
            auto minutes = store->queryEveryMinute(HistoryMetric::Cpu, range, now);
            ASSERT_TRUE(rollup.ok() && minutes.ok());
            expectSameSeries(*rollup, *minutes);
        }
    }
    auto month = store->query(HistoryMetric::Cpu, HistoryRange::Month, recorded);
    ASSERT_TRUE(month.ok());
    EXPECT_EQ(month->firstAt, firstMinute);
    // From the first minute to the last sample is 781,075 seconds, a little over 18 buckets of
    // 43,200. The six-hour gap is too short to empty one of them.
    EXPECT_EQ(month->points.size(), 19u);                // nine days and a bit of 12-hour buckets
    // 216 hours before the start, less the 5 empty ones, plus 2 for the 75 minutes recorded by the
    // store, makes 213.
    EXPECT_EQ(rowCount(file, "hours"), 9 * 24 - 5 + 2);  // five whole hours in the gap
}

TEST(HistoryNames, MetricAndRangeNamesRoundTrip) {
    // Runs over the full list, so a metric added there without a matching name fails here.
    for (HistoryMetric metric : kAllHistoryMetrics)
        EXPECT_EQ(historyMetricNamed(historyMetricName(metric)), metric);
    // Names are matched by case, and the range of one day is known as 24h alone, not as 1d.
    EXPECT_FALSE(historyMetricNamed("CPU"));
    for (auto name : {"1h", "24h", "7d", "30d"}) EXPECT_EQ(historyRangeName(*historyRangeNamed(name)), name);
    EXPECT_FALSE(historyRangeNamed("1d"));
}

}  // namespace
}  // namespace tessary::app
