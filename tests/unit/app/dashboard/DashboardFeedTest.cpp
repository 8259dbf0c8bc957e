/*
 * Runs DashboardFeed with its outside sources replaced: tool replies come from a table, procfs and
 * sysfs from fixture folders, and time from a manual clock with a recording sleeper. The feed owns
 * its asker, so requests are written to a list in the fixture that outlives the feed and that
 * argsOf() filters by tool. Tests script the replies, call next() or the fan methods, then check
 * both the results and the requests behind them.
 */
#include <gtest/gtest.h>

#include <map>

#include "app/dashboard/DashboardFeed.hpp"
#include "tests/support/FakeTime.hpp"

namespace tessary::app {
namespace {

using nlohmann::json;

// Answers from a table of replies by tool name and records every request; a tool with no reply
// fails as when nothing listens on the socket.
class TableAsker final : public ToolAsker {
public:
    explicit TableAsker(std::map<std::string, json> replies, std::vector<std::pair<std::string, json>>& asked)
        : replies_(std::move(replies)), asked_(asked) {}
    Result<json> ask(std::string_view tool, const json& args) override {
        // Recorded before the lookup, so a request that fails still shows in the list.
        asked_.emplace_back(std::string(tool), args);
        auto found = replies_.find(std::string(tool));
        if (found == replies_.end()) return Error{ErrorKind::Unavailable, "nothing listens", 0};
        return found->second;
    }

private:
    std::map<std::string, json> replies_;
    // A reference, because the asker is moved into the feed and the test can no longer reach it
    // there.
    std::vector<std::pair<std::string, json>>& asked_;
};

SourceRoots fixtureRoots() {
    return {std::string(TESSARY_SOURCE_DIR) + "/tests/fixtures/procfs-amd-desktop",
            std::string(TESSARY_SOURCE_DIR) + "/tests/fixtures/sysfs-amd-desktop"};
}

class DashboardFeedTest : public ::testing::Test {
protected:
    DashboardFeed feedWith(std::map<std::string, json> replies) {
        return DashboardFeed(std::make_unique<TableAsker>(std::move(replies), asked_), fixtureRoots(), clock_,
                             sleeper_);
    }
    std::vector<json> argsOf(const std::string& tool) const {
        std::vector<json> found;
        for (const auto& [name, args] : asked_)
            if (name == tool) found.push_back(args);
        return found;
    }

    std::vector<std::pair<std::string, json>> asked_;
    // Declared before sleeper_, whose initializer uses it: members are built in declaration order.
    testing::ManualClock clock_;
    testing::RecordingSleeper sleeper_{clock_};
};

TEST_F(DashboardFeedTest, EveryAreaComesFromTheServiceWhenItAnswers) {
    auto feed = feedWith({{"get_cpu", {{"totalPercent", 12.5}}},
                          {"get_memory", {{"usedPercent", 40.0}}},
                          {"get_top_processes", {{"sortBy", "memory"}}},
                          {"get_history", {{"points", {{{"v", 1.0}}, {{"v", 2.0}}}}}}});
    const DashboardFrame frame = feed.next({ProcessSort::Memory, false});
    EXPECT_TRUE(frame.fromService);
    EXPECT_EQ(frame.cpu["totalPercent"], 12.5);
    EXPECT_EQ(frame.memory["usedPercent"], 40.0);
    ASSERT_EQ(argsOf("get_top_processes").size(), 1u);
    EXPECT_EQ(argsOf("get_top_processes")[0]["sort_by"], "memory");
    // The hour's history from the service, once for each sparkline, while it holds more than this run.
    EXPECT_EQ(argsOf("get_history").size(), 5u);
    EXPECT_EQ(argsOf("get_history")[0]["range"], "1h");
    EXPECT_EQ(frame.history.at("cpu"), (std::vector<double>{1.0, 2.0}));
    // Measuring processes locally takes a pause; with the service answering there must be none.
    EXPECT_TRUE(sleeper_.sleeps().empty());

    // Later refreshes add this run's own values, taken once they outnumber the stored ones.
    (void)feed.next({});
    // By now three refreshes have each given 12.5, against two stored points, so the run's own
    // values are shown.
    const DashboardFrame third = feed.next({});
    EXPECT_EQ(argsOf("get_history").size(), 5u) << "the history is asked for again only now and then";
    EXPECT_EQ(third.history.at("cpu"), (std::vector<double>{12.5, 12.5, 12.5}));
}

TEST_F(DashboardFeedTest, WithoutAServiceTheMachineIsSampledHere) {
    // An empty table makes every request fail with Unavailable, which sends the feed to the
    // fixture folders.
    auto feed = feedWith({});
    const DashboardFrame frame = feed.next({});
    EXPECT_FALSE(frame.fromService);
    EXPECT_TRUE(frame.cpu.is_object() && frame.cpu.contains("cores")) << frame.cpu;
    EXPECT_EQ(frame.processes["sortBy"], "cpu");
    EXPECT_FALSE(sleeper_.sleeps().empty()) << "the processes are measured over an injected pause";
    EXPECT_TRUE(feed.fanPresets().empty());
    EXPECT_FALSE(feed.applyFans("Silent"));
}

TEST_F(DashboardFeedTest, FanPresetsOnlyWithTheHelperAndAppliedThroughTheFanTools) {
    // The custom curve is here to be filtered out: three curves go in and two presets come back.
    const json curves = {{{"name", "Silent"}, {"builtIn", true}},
                         {{"name", "Balanced"}, {"builtIn", true}},
                         {{"name", "Mine"}, {"builtIn", false}}};
    for (const bool reachable : {false, true}) {
        SCOPED_TRACE(reachable);
        // The list belongs to the fixture and outlives each feed, so it is emptied to count one
        // pass at a time.
        asked_.clear();
        auto feed =
            feedWith({{"get_fan_status", {{"helper", {{"reachable", reachable}}}, {"curves", curves}}},
                      {"set_fan_curve", json::object()},
                      {"reset_fans_to_auto", json::object()}});
        const auto presets = feed.fanPresets();
        if (!reachable) {
            EXPECT_TRUE(presets.empty());
            continue;
        }
        ASSERT_EQ(presets.size(), 2u);
        EXPECT_EQ(presets[1].name, "Balanced");
        EXPECT_TRUE(feed.applyFans("Balanced"));
        // An empty name means automatic control: it goes to reset_fans_to_auto, so set_fan_curve
        // stays at one request.
        EXPECT_TRUE(feed.applyFans(""));
        ASSERT_EQ(argsOf("set_fan_curve").size(), 1u);
        EXPECT_EQ(argsOf("set_fan_curve")[0], (json{{"curve", "Balanced"}}));
        EXPECT_EQ(argsOf("reset_fans_to_auto").size(), 1u);
    }
}

}  // namespace
}  // namespace tessary::app
