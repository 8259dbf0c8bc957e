// Following the snapshot file through its folder, and coalescing its changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/TempDir.hpp"
#include "tools/tessary-widget-host/SnapshotWatch.hpp"

namespace tessary::widgethost {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

TEST(SnapshotWatch, SeesTheFileRenamedIntoPlaceWrittenOrRemovedButNotItsNeighbours) {
    testing::TempDir folder;
    const fs::path file = folder.path() / "widget_data.json";
    auto watch = SnapshotWatch::open(file);
    ASSERT_TRUE(watch) << watch.error().message;
    EXPECT_FALSE(watch->drain());
    // A neighbour written and renamed to another name does not count.
    std::ofstream(folder.path() / ".partial") << "{}";
    fs::rename(folder.path() / ".partial", folder.path() / "other.json");
    EXPECT_FALSE(watch->drain());
    std::ofstream(folder.path() / ".partial") << "{}";
    fs::rename(folder.path() / ".partial", file);
    EXPECT_TRUE(watch->drain());
    EXPECT_FALSE(watch->drain());
    std::ofstream(file) << "{\"cpuUsage\": 1}";
    EXPECT_TRUE(watch->drain());
    fs::remove(file);
    EXPECT_TRUE(watch->drain());
}

TEST(SnapshotWatch, AFolderThatIsNotThereIsAnError) {
    testing::TempDir folder;
    auto watch = SnapshotWatch::open(folder.path() / "missing" / "widget_data.json");
    ASSERT_FALSE(watch);
    EXPECT_NE(watch.error().message.find("missing"), std::string::npos) << watch.error().message;
}

TEST(RedrawCoalescer, DrawsAtOnceAfterAQuietSpellAndOnceASecondInABurst) {
    const RedrawCoalescer::TimePoint t0{std::chrono::seconds(1000)};
    RedrawCoalescer coalescer;
    EXPECT_FALSE(coalescer.due());
    // The first change ever is drawn at once.
    EXPECT_EQ(coalescer.changed(t0), t0);
    coalescer.drew(t0);
    EXPECT_FALSE(coalescer.due());
    // A change soon after a drawing waits for the gap; more changes meanwhile join it.
    EXPECT_EQ(coalescer.changed(t0 + milliseconds(100)), t0 + milliseconds(1000));
    EXPECT_EQ(coalescer.changed(t0 + milliseconds(400)), t0 + milliseconds(1000));
    EXPECT_EQ(coalescer.changed(t0 + milliseconds(900)), t0 + milliseconds(1000));
    EXPECT_EQ(coalescer.due(), t0 + milliseconds(1000));
    coalescer.drew(t0 + milliseconds(1000));
    // After a quiet spell longer than the gap, at once again.
    EXPECT_EQ(coalescer.changed(t0 + milliseconds(5000)), t0 + milliseconds(5000));
}

}  // namespace
}  // namespace tessary::widgethost
