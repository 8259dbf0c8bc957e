/*
 * Checks that a SessionStore keeps performance sessions, their samples and their frame logs
 * correctly in one SQLite file. A session goes from start() through addSample() to stop(), and a
 * log can be attached once it has ended. Several tests open the file again or through a second
 * connection, since it is shared with other processes and with the history's tables. Others first
 * prepare a file in an older layout, a damaged one or a symbolic link, and check what open() makes
 * of it.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <fstream>

#include "app/database/SqliteDatabase.hpp"
#include "app/history/HistoryStore.hpp"
#include "app/sessions/SessionStore.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary::app {
namespace {

// Each test gets its own folder and database path. `file` is built from `dir`, so it has to stay
// declared after it. No store is opened up front, which lets a test prepare the file first.
class SessionStoreTest : public ::testing::Test {
protected:
    std::unique_ptr<SessionStore> openStore() {
        auto store = SessionStore::open(file);
        EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().message);
        return std::move(store).value();
    }
    // Two fields follow from cpu: 95 gives a hottest temperature of 69.5 and a throttled sample,
    // as it is above 90. The value is not limited to 100, so a test can use 240 to tell one sample
    // from another.
    SessionSample sample(std::int64_t t, double cpu) {
        SessionSample s;
        s.t = t;
        s.cpuPercent = cpu;
        s.hottestTemperatureCelsius = 60 + cpu / 10;
        s.throttled = cpu > 90;
        return s;
    }
    // The scan is handed to the callback, so the frames are unpacked there and carried out through
    // `frames`. That starts as an empty success, and a session without a log must come back as an
    // empty vector too.
    static std::vector<Frame> storedFrames(SessionStore& store, std::int64_t id) {
        Result<std::vector<Frame>> frames = std::vector<Frame>();
        Status read = store.withFrames(id, [&](const FrameScan& scan) { frames = unpackFrames(scan); });
        EXPECT_TRUE(read.ok());
        EXPECT_TRUE(frames.ok());
        return frames.ok() ? *frames : std::vector<Frame>();
    }
    testing::TempDir dir;
    std::filesystem::path file = dir.path() / "history.sqlite3";
};

TEST_F(SessionStoreTest, OneRecordingAtATimeAndStopWithoutStartIsAnError) {
    auto store = openStore();
    auto stopped = store->stop(100);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().kind, ErrorKind::InvalidArgument);
    EXPECT_NE(stopped.error().message.find("No performance session is recording"), std::string::npos);

    auto first = store->start("Race", std::string("game"), std::nullopt, 1000);
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(first->name, "Race");
    EXPECT_FALSE(first->end);
    auto second = store->start("Other", std::nullopt, std::nullopt, 1001);
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.error().message.find("Session 1 (\"Race\") is already recording"), std::string::npos);

    // A second connection (the `tessary session` command beside the service) meets the same rule.
    auto other = openStore();
    EXPECT_FALSE(other->start("Other", std::nullopt, std::nullopt, 1002).ok());
    auto recording = other->recording();
    ASSERT_TRUE(recording.ok() && *recording);
    EXPECT_EQ((*recording)->id, first->id);

    auto done = store->stop(1060);
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(done->end, 1060);
    // Stopping frees the single recording place, so a new start is accepted.
    EXPECT_TRUE(store->start("Next", std::nullopt, std::nullopt, 1100).ok());
}

TEST_F(SessionStoreTest, SamplesGoOnlyToTheRecordingSession) {
    auto store = openStore();
    // valueOr gives the opposite of the expected answer when the call fails, so an error cannot
    // pass for a plain "not stored".
    EXPECT_EQ(store->addSample(sample(10, 5)).valueOr(true), false);
    auto session = store->start("Render", std::nullopt, std::string("4K"), 10);
    for (int t = 10; t < 13; ++t) EXPECT_TRUE(store->addSample(sample(t, 20.0 * t)).valueOr(false));
    EXPECT_TRUE(store->addSample(sample(12, 1)).ok());  // the same second twice keeps the first
    ASSERT_TRUE(store->stop(13).ok());
    EXPECT_EQ(store->addSample(sample(14, 5)).valueOr(true), false);

    auto samples = store->samples(session->id);
    ASSERT_TRUE(samples.ok());
    ASSERT_EQ(samples->size(), 3u);
    // 20 * 12 = 240 is the first value given for second 12; the later 1 was dropped although that
    // call succeeded.
    EXPECT_EQ((*samples)[2], sample(12, 240));
    auto found = store->find(session->id);
    ASSERT_TRUE(found.ok() && *found);
    EXPECT_EQ((*found)->sampleCount, 3);
    EXPECT_EQ((*found)->notes, "4K");
    EXPECT_FALSE((*found)->app);
}

TEST_F(SessionStoreTest, ServiceKilledWhileRecordingHasTheSessionClosedAtItsLastSample) {
    {
        // The store is destroyed without stop(), which leaves the session open in the file as a
        // killed service would.
        auto store = openStore();
        ASSERT_TRUE(store->start("Crashed", std::nullopt, std::nullopt, 500).ok());
        ASSERT_TRUE(store->addSample(sample(500, 1)).ok());
        ASSERT_TRUE(store->addSample(sample(507, 1)).ok());
    }
    auto reopened = openStore();
    // Opening alone does not close the session; that takes the explicit call below.
    EXPECT_TRUE(*reopened->recording());
    ASSERT_TRUE(reopened->closeRecordingAtLastSample().ok());
    auto session = reopened->find(1);
    ASSERT_TRUE(session.ok() && *session);
    // The end is the time of the last sample, so the unknown stretch after it is not counted.
    EXPECT_EQ((*session)->end, 507);

    ASSERT_TRUE(reopened->start("Empty", std::nullopt, std::nullopt, 900).ok());
    ASSERT_TRUE(reopened->closeRecordingAtLastSample().ok());
    // Without samples there is no last one, so the session ends where it started, with a length of
    // zero.
    EXPECT_EQ((*reopened->find(2))->end, 900);
    EXPECT_FALSE(*reopened->recording());
}

TEST_F(SessionStoreTest, ListIsNewestFirstAndFramesRoundTrip) {
    auto store = openStore();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(store->start("S" + std::to_string(i), std::nullopt, std::nullopt, 100 * i).ok());
        ASSERT_TRUE(store->stop(100 * i + 50).ok());
    }
    auto listed = store->list(3);
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].name, "S3");
    EXPECT_EQ((*listed)[2].name, "S1");
    EXPECT_EQ(store->idRange().value(), (std::pair<std::int64_t, std::int64_t>{1, 4}));

    // These frame times and the gaps between the ends are exact as floats, so the stored log can
    // be compared for equality.
    const std::vector<Frame> frames = {{16.5, 16.5}, {33.25, 16.75}, {83.25, 50}};
    ASSERT_TRUE(store->attachFrames(2, packFrames(frames)).ok());
    EXPECT_EQ(storedFrames(*store, 2), frames);
    EXPECT_EQ((*store->find(2))->frameCount, 3);
    EXPECT_TRUE(storedFrames(*store, 3).empty());

    Status unknown = store->attachFrames(99, packFrames(frames));
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().kind, ErrorKind::NotFound);
    ASSERT_TRUE(store->start("Live", std::nullopt, std::nullopt, 1000).ok());
    // Session 5 exists but is still recording, so the refusal is of another kind than the one for
    // the unknown id 99.
    EXPECT_EQ(store->attachFrames(5, packFrames(frames)).error().kind, ErrorKind::InvalidArgument);
}

TEST_F(SessionStoreTest, ALongLogIsStoredInChunksAndReplacedWhole) {
    auto store = openStore();
    ASSERT_TRUE(store->start("Long", std::nullopt, std::nullopt, 0).ok());
    ASSERT_TRUE(store->stop(3600).ok());
    // More than two chunks, ending part-way through the third.
    std::vector<Frame> frames;
    double end = 0;
    for (std::size_t i = 0; i < 2 * kFramesPerChunk + 123; ++i) {
        // The longer frames make the log uneven, so frames out of order show up in the comparison.
        // Both times are exact as floats and their sums as doubles, so no rounding builds up over
        // a long log.
        const double t = i % 97 == 0 ? 33.5 : 16.25;
        frames.push_back({end += t, t});
    }
    ASSERT_TRUE(store->attachFrames(1, packFrames(frames)).ok());
    EXPECT_EQ(storedFrames(*store, 1), frames);
    EXPECT_EQ((*store->find(1))->frameCount, static_cast<std::int64_t>(frames.size()));

    // A second log replaces the first whole: no chunk of the old one is left behind.
    const std::vector<Frame> shorter = {{10, 10}, {20.5, 10.5}};
    ASSERT_TRUE(store->attachFrames(1, packFrames(shorter)).ok());
    EXPECT_EQ(storedFrames(*store, 1), shorter);
    EXPECT_EQ((*store->find(1))->frameCount, 2);
    // Counted through a connection of its own, because reading the log back would not show
    // leftover chunks that no log refers to. Two frames fit in one chunk.
    auto db = SqliteDatabase::open(file);
    auto chunks = db->prepare("SELECT COUNT(*) FROM perf_frame_chunks");
    ASSERT_TRUE(chunks.ok() && chunks->step().valueOr(false));
    EXPECT_EQ(chunks->columnInt(0), 1);
}

TEST_F(SessionStoreTest, ReadingALogDoesNotHoldUpTheRecordingSession) {
    auto store = openStore();
    ASSERT_TRUE(store->start("Done", std::nullopt, std::nullopt, 0).ok());
    ASSERT_TRUE(store->stop(10).ok());
    ASSERT_TRUE(store->attachFrames(1, packFrames({{16, 16}, {32, 16}})).ok());
    ASSERT_TRUE(store->start("Live", std::nullopt, std::nullopt, 20).ok());
    // Counts frames, not passes: two scans of the two-frame log make 4, which also shows that a
    // scan can be run again within the same callback.
    int passes = 0;
    Status read = store->withFrames(1, [&](const FrameScan& scan) {
        // The sampler's once-a-second write goes through while a scan is under way (it would
        // never return if the scan held the store's lock).
        EXPECT_TRUE(store->addSample(sample(20, 50)).valueOr(false));
        EXPECT_TRUE(
            scan([&](std::span<const PackedFrame> chunk) { passes += static_cast<int>(chunk.size()); }).ok());
        EXPECT_TRUE(store->addSample(sample(21, 50)).valueOr(false));
        EXPECT_TRUE(
            scan([&](std::span<const PackedFrame> chunk) { passes += static_cast<int>(chunk.size()); }).ok());
    });
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(passes, 4);
    EXPECT_EQ((*store->find(2))->sampleCount, 2);
}

TEST_F(SessionStoreTest, LogsKeptInTheOlderFormAreConvertedAtOpen) {
    // The older store kept a log as one blob of little-endian double pairs (end, frame time).
    std::vector<Frame> frames;
    double end = 0;
    // Ten frames more than one chunk holds, so the conversion has to split the blob.
    for (std::size_t i = 0; i < kFramesPerChunk + 10; ++i) {
        const double t = i % 50 == 0 ? 40.0 : 16.5;
        frames.push_back({end += t, t});
    }
    {
        // The insert is built as text, with the blob as a hex literal, and runs only after the
        // tables it needs have been made below.
        std::string sql = "INSERT INTO perf_frames(session_id, frame_count, frames) VALUES(1, " +
                          std::to_string(frames.size()) + ", X'";
        auto hex = [&](double value) {
            auto bits = std::bit_cast<std::uint64_t>(value);
            char text[3];
            // Shifting takes the low byte first whatever the machine's own byte order is: 16.5 has
            // the bits 0x4030800000000000 and is written as 0000000000803040.
            for (int i = 0; i < 8; ++i) {
                std::snprintf(text, sizeof text, "%02x", static_cast<unsigned>((bits >> (8 * i)) & 0xff));
                sql += text;
            }
        };
        for (const auto& frame : frames) {
            hex(frame.endMs);
            hex(frame.frameTimeMs);
        }
        sql += "')";
        auto db = SqliteDatabase::open(file);
        ASSERT_TRUE(db.ok());
        // The tables as the older store made them.
        ASSERT_TRUE(db->execute(R"sql(
            CREATE TABLE perf_sessions(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, app TEXT,
                notes TEXT, start INTEGER NOT NULL, "end" INTEGER);
            CREATE TABLE perf_frames(
                session_id INTEGER PRIMARY KEY REFERENCES perf_sessions(id) ON DELETE CASCADE,
                frame_count INTEGER NOT NULL, frames BLOB NOT NULL);
            INSERT INTO perf_sessions(name, start, "end") VALUES('Old', 0, 3600);)sql")
                        .ok());
        ASSERT_TRUE(db->execute(sql.c_str()).ok());
    }
    auto store = openStore();
    EXPECT_EQ(storedFrames(*store, 1), frames);
    EXPECT_EQ((*store->find(1))->frameCount, static_cast<std::int64_t>(frames.size()));
    // Converted once: the blob of the older form is gone, so opening again finds nothing to do.
    auto db = SqliteDatabase::open(file);
    // The row itself stays and only its blob is emptied, so the query finds a length of 0 rather
    // than no row.
    auto left = db->prepare("SELECT length(frames) FROM perf_frames WHERE session_id = 1");
    ASSERT_TRUE(left.ok() && left->step().valueOr(false));
    EXPECT_EQ(left->columnInt(0), 0);
    EXPECT_EQ(storedFrames(*openStore(), 1), frames);
}

// SQLite keeps user_version as one integer in the file. The stores share it by each using the byte
// at 8 * its slot, so a test can tell whose layout steps have run. A connection of its own reads
// what is really in the file.
std::int64_t userVersion(const std::filesystem::path& file) {
    auto db = SqliteDatabase::open(file);
    EXPECT_TRUE(db.ok());
    auto version = db->prepare("PRAGMA user_version");
    EXPECT_TRUE(version.ok() && version->step().valueOr(false));
    return version->columnInt(0);
}

TEST_F(SessionStoreTest, AFileSharedWithHistoryInTheLayoutFromBeforeSchemaVersionsOpensWhole) {
    {
        // Both stores' tables as they were before the file kept a version: a finished session
        // with two samples and a two-frame log in chunks (frame time, gap: 16 and 16, then 17
        // and 17 ms, as little-endian floats), and a history sample beside them.
        auto db = SqliteDatabase::open(file);
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db->execute(R"sql(
            PRAGMA journal_mode=WAL;
            CREATE TABLE samples(metric INTEGER NOT NULL, t INTEGER NOT NULL, v REAL NOT NULL,
                PRIMARY KEY(metric, t)) WITHOUT ROWID;
            CREATE TABLE minutes(metric INTEGER NOT NULL, t INTEGER NOT NULL, vmin REAL NOT NULL,
                vmax REAL NOT NULL, vsum REAL NOT NULL, n INTEGER NOT NULL, PRIMARY KEY(metric, t)) WITHOUT ROWID;
            INSERT INTO samples VALUES(0, 1800000000, 12.5);
            CREATE TABLE perf_sessions(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, app TEXT,
                notes TEXT, start INTEGER NOT NULL, "end" INTEGER);
            CREATE UNIQUE INDEX perf_one_recording ON perf_sessions(("end" IS NULL)) WHERE "end" IS NULL;
            CREATE TABLE perf_samples(
                session_id INTEGER NOT NULL REFERENCES perf_sessions(id) ON DELETE CASCADE,
                t INTEGER NOT NULL, cpu REAL, gpu REAL, memory REAL, cpu_temp REAL, gpu_temp REAL, hottest REAL,
                cpu_mhz REAL, gpu_mhz REAL, throttled INTEGER NOT NULL, PRIMARY KEY(session_id, t)) WITHOUT ROWID;
            CREATE TABLE perf_frames(
                session_id INTEGER PRIMARY KEY REFERENCES perf_sessions(id) ON DELETE CASCADE,
                frame_count INTEGER NOT NULL, frames BLOB NOT NULL, log INTEGER NOT NULL DEFAULT 0);
            CREATE TABLE perf_frame_chunks(
                session_id INTEGER NOT NULL REFERENCES perf_sessions(id) ON DELETE CASCADE,
                log INTEGER NOT NULL, chunk INTEGER NOT NULL, frames BLOB NOT NULL,
                PRIMARY KEY(session_id, log, chunk));
            INSERT INTO perf_sessions(name, app, start, "end") VALUES('Kept', 'game', 100, 160);
            INSERT INTO perf_samples(session_id, t, cpu, throttled) VALUES(1, 100, 40, 0), (1, 101, 95, 1);
            INSERT INTO perf_frames(session_id, frame_count, frames, log) VALUES(1, 2, x'', 3);
            INSERT INTO perf_frame_chunks VALUES(1, 3, 0, x'00008041000080410000884100008841');)sql")
                        .ok());
    }
    // Zero is what SQLite reports for a file whose version was never set, as with the tables made
    // above.
    EXPECT_EQ(userVersion(file), 0);
    auto store = openStore();
    auto found = store->find(1);
    ASSERT_TRUE(found.ok() && *found);
    EXPECT_EQ((*found)->name, "Kept");
    EXPECT_EQ((*found)->app, "game");
    EXPECT_EQ((*found)->sampleCount, 2);
    EXPECT_EQ((*found)->frameCount, 2);
    // The ends are not in the chunk but are added up from the gaps: 16, then 16 + 17 = 33.
    EXPECT_EQ(storedFrames(*store, 1), (std::vector<Frame>{{16, 16}, {33, 17}}));
    auto samples = store->samples(1);
    ASSERT_TRUE(samples.ok() && samples->size() == 2u);
    EXPECT_TRUE((*samples)[1].throttled);
    EXPECT_EQ(userVersion(file), 2 << (8 * kSessionsSchemaSlot));  // the sessions' steps only

    // The history's part is the history's to bring up; it keeps its sample and its own byte.
    auto history = HistoryStore::open(file, 1'800'000'010);
    ASSERT_TRUE(history->isOpen());
    // The sample at 1800000000 is 10 s old at the time given, so the last hour includes it.
    EXPECT_EQ(history->query(HistoryMetric::Cpu, HistoryRange::Hour, 1'800'000'010)->sampleCount, 1);
    // Opening the history must set its own byte and keep the sessions' 2; storing a bare number
    // would wipe it.
    EXPECT_EQ(userVersion(file),
              (2 << (8 * kSessionsSchemaSlot)) | (kHistorySchemaVersion << (8 * kHistorySchemaSlot)));
    // Opening again runs no step twice: the frames and the versions are as they were.
    EXPECT_EQ(storedFrames(*openStore(), 1), (std::vector<Frame>{{16, 16}, {33, 17}}));
    EXPECT_EQ(userVersion(file),
              (2 << (8 * kSessionsSchemaSlot)) | (kHistorySchemaVersion << (8 * kHistorySchemaSlot)));
}

TEST_F(SessionStoreTest, ADamagedFileIsMovedAsideButANewerOneIsLeftAlone) {
    // The name of the file moved aside holds the time, so the clock is fixed: 1800000000 is the
    // 20270115-080000 below, in UTC.
    const foundation::FixedWallClock clock(foundation::Date(std::chrono::seconds(1'800'000'000)));
    // 8192 bytes of x lack the header that a SQLite file begins with.
    std::ofstream(file) << std::string(8192, 'x');
    auto fresh = SessionStore::open(file, clock);
    ASSERT_TRUE(fresh.ok()) << fresh.error().message;
    EXPECT_TRUE((*fresh)->start("New", std::nullopt, std::nullopt, 1).ok());
    const auto aside = dir.path() / "history.sqlite3.corrupt-20270115-080000";
    ASSERT_TRUE(std::filesystem::exists(aside));
    EXPECT_EQ(std::filesystem::file_size(aside), 8192u);
    // Closes the store before another connection changes the version in its file; the pointer held
    // by `fresh` is null from here on.
    fresh->reset();

    // A file a newer Tessary wrote (one more sessions step than this one knows) is refused.
    {
        auto db = SqliteDatabase::open(file);
        ASSERT_TRUE(db.ok());
        // The sessions' byte is 2 after the steps this code knows, so 3 stands for a file from a
        // newer program.
        const std::string bump = "PRAGMA user_version = " + std::to_string(3 << (8 * kSessionsSchemaSlot));
        ASSERT_TRUE(db->execute(bump.c_str()).ok());
    }
    auto newer = SessionStore::open(file, clock);
    ASSERT_FALSE(newer.ok());
    EXPECT_NE(newer.error().message.find("newer"), std::string::npos) << newer.error().message;
    std::size_t copies = 0;
    // Adds 1 for each name that marks a damaged copy. A total above one would mean that the newer
    // file had been moved aside as well.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        copies += entry.path().filename().string().find(".corrupt-") != std::string::npos;
    EXPECT_EQ(copies, 1u);
    // The refusal leaves the newer version number as it was.
    EXPECT_EQ(userVersion(file), 3 << (8 * kSessionsSchemaSlot));
}

TEST_F(SessionStoreTest, TheDatabaseIsNeverOpenedThroughASymbolicLink) {
    const auto elsewhere = dir.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    struct Case {
        const char* what;
        std::filesystem::path target;
        bool create;
    };
    // SQLite takes an empty file for a new database, so following the link could fill the first
    // target, and could create the second.
    const Case cases[] = {
        {"an empty file", elsewhere / "empty", true},
        {"a file that does not exist", elsewhere / "missing.sqlite3", false},
    };
    for (const auto& c : cases) {
        if (c.create) std::ofstream(c.target).flush();
        // Takes away the link of the case before, not its target, and does nothing when there is
        // none yet.
        std::filesystem::remove(file);
        std::filesystem::create_symlink(c.target, file);
        auto store = SessionStore::open(file);
        ASSERT_FALSE(store.ok()) << c.what;
        EXPECT_NE(store.error().message.find("symbolic link"), std::string::npos) << store.error().message;
        // The target must be as it was: the missing one still missing, the empty one still there
        // and, as checked next, still empty.
        EXPECT_EQ(std::filesystem::exists(c.target), c.create) << c.what;
        if (c.create) {
            EXPECT_EQ(std::filesystem::file_size(c.target), 0u) << c.what;
        }
    }
    // Nor in a folder that is a link.
    const auto linkedFolder = dir.path() / "linked";
    std::filesystem::create_directory_symlink(elsewhere, linkedFolder);
    // Here the file name itself is no link, only the folder before it, so looking at the last part
    // of the path alone would not be enough.
    auto store = SessionStore::open(linkedFolder / "history.sqlite3");
    ASSERT_FALSE(store.ok());
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "history.sqlite3"));
}

TEST_F(SessionStoreTest, TextsWithQuotesAreStoredAsTheyAre) {
    auto store = openStore();
    // Pasted into a statement, this name would end its string literal and drop the table. Finding
    // the session again with the same name shows that texts reach the database as values, not as
    // SQL.
    const std::string name = "Robert'); DROP TABLE perf_sessions;--";
    ASSERT_TRUE(store->start(name, std::string("\"quoted\" app"), std::string("line\nbreak"), 1).ok());
    ASSERT_TRUE(store->stop(2).ok());
    auto found = store->find(1);
    ASSERT_TRUE(found.ok() && *found);
    EXPECT_EQ((*found)->name, name);
    EXPECT_EQ((*found)->app, "\"quoted\" app");
    EXPECT_EQ((*found)->notes, "line\nbreak");
}

}  // namespace
}  // namespace tessary::app
