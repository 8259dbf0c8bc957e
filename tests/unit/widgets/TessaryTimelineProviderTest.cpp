/*
 * Drives the timeline provider through placeholder, snapshot and timeline requests and checks
 * which data each carries, how its entry is dated and when the next reload falls due. The tests
 * run against a private data folder, a captured log and a wall clock that stands still, so dates
 * can be compared exactly. The fixture's helpers turn the callback interface into plain return
 * values, and a written snapshot is told from the placeholder by its CPU value of 23.5.
 */
#include <gtest/gtest.h>

#include "platform/foundation/Date.hpp"
#include "tests/unit/widgets/WidgetTestSupport.hpp"
#include "widgets/TessaryTimelineProvider.hpp"

namespace tessary::widgets {
namespace {

using namespace std::chrono_literals;
using testing::at;
using widgetkit::EntryPtr;
using widgetkit::Timeline;
using widgetkit::TimelineContext;
using widgetkit::TimelineReloadPolicy;

class TimelineProviderTest : public ::testing::Test {
protected:
    // Declared before the provider, so the folders and the log capture exist when it is
    // constructed and outlive it.
    testing::WidgetEnvironment env;
    tessary::testing::ScopedEnv tz{"TZ", "UTC"};
    foundation::FixedWallClock clock{at("2026-03-14T12:00:00Z")};
    TessaryTimelineProvider provider;

    TimelineContext context(bool preview) const {
        TimelineContext c;
        c.family = widgetkit::WidgetFamily::SystemMedium;
        c.isPreview = preview;
        // The context borrows the fixture's clock by address, so a later clock.set() is seen
        // through it and it must not outlive the test.
        c.clock = &clock;
        return c;
    }
    const TessaryEntry& entryOf(const EntryPtr& entry) const {
        // The reference cast throws std::bad_cast for an entry of another type, which fails the
        // test. The result refers into the entry, so the caller has to keep the EntryPtr alive
        // while using it.
        return dynamic_cast<const TessaryEntry&>(*entry);
    }
    EntryPtr snapshot(bool preview) const {
        EntryPtr out;
        int calls = 0;
        // The lambda captures locals by reference, so the provider must call back before
        // getSnapshot returns. The count catches a callback that is skipped or made twice.
        provider.getSnapshot(context(preview), [&](EntryPtr e) {
            out = std::move(e);
            ++calls;
        });
        EXPECT_EQ(calls, 1);
        return out;
    }
    Timeline timeline(bool preview = false) const {
        Timeline out;
        int calls = 0;
        provider.getTimeline(context(preview), [&](Timeline t) {
            out = std::move(t);
            ++calls;
        });
        EXPECT_EQ(calls, 1);
        return out;
    }
};

TEST_F(TimelineProviderTest, PlaceholderReadsNoFile) {
    // The file is valid on purpose: reading it would show in the data, and even a failed load
    // would leave a path line in the log.
    env.writeSnapshot(testing::fullSnapshotJSON().dump());
    EntryPtr entry = provider.placeholder(context(false));
    EXPECT_EQ(entryOf(entry).data(), WidgetSharedData::placeholder());
    EXPECT_EQ(entry->date(), clock.now());
    EXPECT_TRUE(env.log().messages().empty());
}

TEST_F(TimelineProviderTest, PreviewShowsThePlaceholderEvenWithAValidFile) {
    env.writeSnapshot(testing::fullSnapshotJSON().dump());
    EXPECT_EQ(entryOf(snapshot(true)).data(), WidgetSharedData::placeholder());
    EXPECT_TRUE(env.log().messages().empty()) << "a preview does not read the file";
}

TEST_F(TimelineProviderTest, SnapshotOutsideTheGalleryReadsTheFile) {
    env.writeSnapshot(testing::fullSnapshotJSON().dump());
    EntryPtr entry = snapshot(false);
    EXPECT_EQ(entryOf(entry).data().cpuUsage, 23.5);
    EXPECT_EQ(entry->date(), clock.now());
}

TEST_F(TimelineProviderTest, SnapshotWithoutAFileCarriesThePlaceholder) {
    EXPECT_EQ(entryOf(snapshot(false)).data(), WidgetSharedData::placeholder());
}

TEST_F(TimelineProviderTest, TimelineWithoutAFileHasOneEntryAndReloadsFiveMinutesLater) {
    Timeline t = timeline();
    ASSERT_EQ(t.entries.size(), 1u);
    EXPECT_EQ(entryOf(t.entries[0]).data(), WidgetSharedData::placeholder());
    EXPECT_EQ(t.entries[0]->date(), at("2026-03-14T12:00:00Z"));
    EXPECT_EQ(t.policy.kind, TimelineReloadPolicy::Kind::After);
    EXPECT_EQ(t.policy.date, at("2026-03-14T12:05:00Z"));
}

TEST_F(TimelineProviderTest, TimelineIgnoresThePreviewFlag) {
    env.writeSnapshot(testing::fullSnapshotJSON().dump());
    Timeline t = timeline(/*preview=*/true);
    ASSERT_EQ(t.entries.size(), 1u);
    EXPECT_EQ(entryOf(t.entries[0]).data().cpuUsage, 23.5);
}

TEST_F(TimelineProviderTest, ReloadAfterMidnightIsOnTheNextDayInLocalTime) {
    struct Case {
        const char* tz;
        const char* now;
        const char* reload;
    };
    // Expected dates are five elapsed minutes, not five minutes on the wall. In March, 01:58-05:00
    // is 06:58 UTC, and 07:03 UTC reads 03:03-04:00; in November, 05:58 UTC becomes 06:03 UTC,
    // which reads 01:03-05:00.
    const Case cases[] = {
        {"UTC", "2026-03-14T23:58:00Z", "2026-03-15T00:03:00Z"},
        {"UTC", "2026-12-31T23:58:30Z", "2027-01-01T00:03:30Z"},
        // 23:58 local in Berlin (UTC+1) is 22:58 UTC.
        {"Europe/Berlin", "2026-03-14T23:58:00+01:00", "2026-03-15T00:03:00+01:00"},
        // Clock changes keep five elapsed minutes (New York springs forward at 02:00).
        {"America/New_York", "2026-03-08T01:58:00-05:00", "2026-03-08T03:03:00-04:00"},
        {"America/New_York", "2026-11-01T01:58:00-04:00", "2026-11-01T01:03:00-05:00"},
    };
    for (const Case& c : cases) {
        tessary::testing::ScopedEnv zone("TZ", c.tz);
        clock.set(at(c.now));
        Timeline t = timeline();
        EXPECT_EQ(t.policy.date, at(c.reload)) << c.tz << " " << c.now;
    }
}

}  // namespace
}  // namespace tessary::widgets
