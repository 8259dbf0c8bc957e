#include <gtest/gtest.h>

#include "app/sessions/SessionStore.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary::app {
namespace {

class SessionStoreTest : public ::testing::Test {
protected:
    std::unique_ptr<SessionStore> openStore() {
        auto store = SessionStore::open(file);
        EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().message);
        return std::move(store).value();
    }
    SessionSample sample(std::int64_t t, double cpu) {
        SessionSample s;
        s.t = t;
        s.cpuPercent = cpu;
        s.hottestTemperatureCelsius = 60 + cpu / 10;
        s.throttled = cpu > 90;
        return s;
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
    EXPECT_TRUE(store->start("Next", std::nullopt, std::nullopt, 1100).ok());
}

TEST_F(SessionStoreTest, SamplesGoOnlyToTheRecordingSession) {
    auto store = openStore();
    EXPECT_EQ(store->addSample(sample(10, 5)).valueOr(true), false);
    auto session = store->start("Render", std::nullopt, std::string("4K"), 10);
    for (int t = 10; t < 13; ++t) EXPECT_TRUE(store->addSample(sample(t, 20.0 * t)).valueOr(false));
    EXPECT_TRUE(store->addSample(sample(12, 1)).ok());  // the same second twice keeps the first
    ASSERT_TRUE(store->stop(13).ok());
    EXPECT_EQ(store->addSample(sample(14, 5)).valueOr(true), false);

    auto samples = store->samples(session->id);
    ASSERT_TRUE(samples.ok());
    ASSERT_EQ(samples->size(), 3u);
    EXPECT_EQ((*samples)[2], sample(12, 240));
    auto found = store->find(session->id);
    ASSERT_TRUE(found.ok() && *found);
    EXPECT_EQ((*found)->sampleCount, 3);
    EXPECT_EQ((*found)->notes, "4K");
    EXPECT_FALSE((*found)->app);
}

TEST_F(SessionStoreTest, ServiceKilledWhileRecordingHasTheSessionClosedAtItsLastSample) {
    {
        auto store = openStore();
        ASSERT_TRUE(store->start("Crashed", std::nullopt, std::nullopt, 500).ok());
        ASSERT_TRUE(store->addSample(sample(500, 1)).ok());
        ASSERT_TRUE(store->addSample(sample(507, 1)).ok());
    }
    auto reopened = openStore();
    EXPECT_TRUE(*reopened->recording());
    ASSERT_TRUE(reopened->closeRecordingAtLastSample().ok());
    auto session = reopened->find(1);
    ASSERT_TRUE(session.ok() && *session);
    EXPECT_EQ((*session)->end, 507);

    ASSERT_TRUE(reopened->start("Empty", std::nullopt, std::nullopt, 900).ok());
    ASSERT_TRUE(reopened->closeRecordingAtLastSample().ok());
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

    const std::vector<Frame> frames = {{16.5, 16.5}, {33.25, 16.75}, {83.25, 50}};
    ASSERT_TRUE(store->attachFrames(2, frames).ok());
    EXPECT_EQ(store->frames(2).value(), frames);
    EXPECT_EQ((*store->find(2))->frameCount, 3);
    EXPECT_TRUE(store->frames(3)->empty());

    Status unknown = store->attachFrames(99, frames);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().kind, ErrorKind::NotFound);
    ASSERT_TRUE(store->start("Live", std::nullopt, std::nullopt, 1000).ok());
    EXPECT_EQ(store->attachFrames(5, frames).error().kind, ErrorKind::InvalidArgument);
}

TEST_F(SessionStoreTest, TextsWithQuotesAreStoredAsTheyAre) {
    auto store = openStore();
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
