// The widget host may ask for timelines of several widgets at once, from several threads.
// The provider and the views share only once-created values and the user-defaults cache;
// this test gives ThreadSanitizer something to watch.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/widgetkit/ViewTreeJSON.hpp"
#include "tests/unit/widgets/WidgetTestSupport.hpp"
#include "widgets/TessaryWidgetBundle.hpp"

namespace tessary::widgets {
namespace {

TEST(ConcurrentRequests, TimelinesAndTreesFromSeveralThreadsAgree) {
    testing::WidgetEnvironment env;
    env.writeSnapshot(testing::fullSnapshotJSON().dump());
    env.writeDefaults("<key>temperatureUnit</key><integer>1</integer>");
    foundation::FixedWallClock clock(testing::at("2026-03-14T09:30:00Z"));
    const TessaryWidgetBundle bundle;

    // Every thread asks for every widget's timeline and tree, round after round.
    auto work = [&] {
        std::vector<std::string> dumps;
        for (int round = 0; round < 20; ++round) {
            for (const widgetkit::Widget* widget : bundle.widgets()) {
                widgetkit::TimelineContext context{widgetkit::WidgetFamily::SystemLarge, false, &clock};
                widgetkit::Timeline timeline;
                widget->provider().getTimeline(context,
                                               [&](widgetkit::Timeline t) { timeline = std::move(t); });
                widgetkit::ViewNode tree = widget->content(
                    *timeline.entries.at(0),
                    widgetkit::EnvironmentValues{widgetkit::WidgetFamily::SystemLarge, clock.now()});
                dumps.push_back(widgetkit::dumpTree(tree));
            }
        }
        return dumps;
    };

    std::vector<std::vector<std::string>> results(4);
    std::vector<std::thread> threads;
    for (auto& r : results) threads.emplace_back([&r, &work] { r = work(); });
    for (auto& t : threads) t.join();
    ASSERT_EQ(results[0].size(), 60u);
    for (const auto& r : results) EXPECT_EQ(r, results[0]);
    // Rounds agree with each other too: nothing leaks from one request into the next.
    for (std::size_t i = 3; i < results[0].size(); ++i) EXPECT_EQ(results[0][i], results[0][i % 3]);
    EXPECT_NE(results[0].at(0).find("\u00b0F"), std::string::npos);
}

}  // namespace
}  // namespace tessary::widgets
