/*
 * Checks the bundle's widget list, its lookup by kind, and the way from a widget's provider to its
 * view tree. The second test follows the whole path: a snapshot on disk becomes a timeline entry,
 * and the widget turns that entry into a node whose name and background are inspected. The last
 * one feeds in an entry of an unrelated type to reach the no-data view.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/unit/widgets/ViewTreeQueries.hpp"
#include "tests/unit/widgets/WidgetTestSupport.hpp"
#include "widgets/TessaryWidgetBundle.hpp"

namespace tessary::widgets {
namespace {

using namespace widgetkit;
using ::testing::ElementsAre;

TEST(TessaryWidgetBundle, ListsThreeWidgetsInOrderWithTheirTexts) {
    TessaryWidgetBundle bundle;
    auto widgets = bundle.widgets();
    ASSERT_EQ(widgets.size(), 3u);
    struct Expected {
        const char* kind;
        const char* name;
        const char* description;
    };
    const Expected expected[] = {
        {"SystemOverviewWidget", "System Overview", "CPU, memory, disk, and more at a glance."},
        {"BatteryWidget", "Battery", "Battery charge, health, and status."},
        {"NetworkWidget", "Network", "Current network throughput."},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(widgets[i]->kind(), expected[i].kind);
        EXPECT_EQ(widgets[i]->displayName(), expected[i].name);
        EXPECT_EQ(widgets[i]->description(), expected[i].description);
        EXPECT_THAT(
            widgets[i]->supportedFamilies(),
            ElementsAre(WidgetFamily::SystemSmall, WidgetFamily::SystemMedium, WidgetFamily::SystemLarge));
        // Compares addresses: the lookup must hand out the very object in the list, not an equal
        // one.
        EXPECT_EQ(bundle.widget(expected[i].kind), widgets[i]);
    }
    // Kinds match case-sensitively, and an unknown kind gives nullptr, which callers have to check
    // before use.
    EXPECT_EQ(bundle.widget("systemoverviewwidget"), nullptr);
}

TEST(TessaryWidgetBundle, EveryWidgetIsServedByTheSameProviderLogicOnTheBackground) {
    testing::WidgetEnvironment env;
    env.writeSnapshot(testing::fullSnapshotJSON().dump());
    foundation::FixedWallClock clock(testing::at("2026-03-14T09:30:00Z"));
    TessaryWidgetBundle bundle;
    for (const Widget* widget : bundle.widgets()) {
        TimelineContext context{WidgetFamily::SystemLarge, false, &clock};
        Timeline timeline;
        widget->provider().getTimeline(context, [&](Timeline t) { timeline = std::move(t); });
        ASSERT_EQ(timeline.entries.size(), 1u);
        // The placeholder has a CPU value of 0, so 23.5 shows that this widget's provider read the
        // file.
        EXPECT_EQ(dynamic_cast<const TessaryEntry&>(*timeline.entries[0]).data().cpuUsage, 23.5);
        ViewNode content =
            widget->content(*timeline.entries[0], EnvironmentValues{WidgetFamily::SystemLarge, clock.now()});
        EXPECT_EQ(content.modifiers.containerBackground, colors::windowBackground()) << widget->kind();
        EXPECT_EQ(content.name, "largeView");
    }
}

TEST(TessaryWidgetBundle, AForeignEntryDrawsAsNoData) {
    // content() accepts any TimelineEntry, so it has to test the actual type and fall back to the
    // no-data view rather than assume a TessaryEntry.
    struct OtherEntry final : TimelineEntry {
        foundation::Date date() const override { return foundation::Date{}; }
    };
    TessaryWidgetBundle bundle;
    ViewNode content = bundle.widget("SystemOverviewWidget")->content(OtherEntry{}, EnvironmentValues{});
    EXPECT_EQ(content.name, "placeholderView");
}

}  // namespace
}  // namespace tessary::widgets
