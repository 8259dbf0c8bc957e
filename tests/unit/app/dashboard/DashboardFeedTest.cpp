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
        asked_.emplace_back(std::string(tool), args);
        auto found = replies_.find(std::string(tool));
        if (found == replies_.end()) return Error{ErrorKind::Unavailable, "nothing listens", 0};
        return found->second;
    }

private:
    std::map<std::string, json> replies_;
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
    testing::ManualClock clock_;
    testing::RecordingSleeper sleeper_{clock_};
};

// One request per refresh: the service's dashboard reply, carrying every area as its tool
// gives it, the processes as the keys ask for them, and now and then the hour's history.
TEST_F(DashboardFeedTest, EveryAreaComesFromTheServiceInOneRequest) {
    const json reply = {{"areas",
                         {{"get_cpu", {{"totalPercent", 12.5}}},
                          {"get_memory", {{"usedPercent", 40.0}}},
                          {"get_fan_status", {{"watchdog", {{"state", "on"}}}}},
                          {"get_gpu", nullptr}}},
                        {"processes", {{"sortBy", "memory"}, {"grouped", true}}},
                        {"history", {{"cpu", {1.0, 2.0}}, {"memory", json::array()}}}};
    auto feed = feedWith({{"dashboard", reply}});
    const DashboardFrame frame = feed.next({ProcessSort::Memory, true});
    EXPECT_TRUE(frame.fromService);
    EXPECT_EQ(frame.cpu["totalPercent"], 12.5);
    EXPECT_EQ(frame.memory["usedPercent"], 40.0);
    EXPECT_EQ(frame.fans["watchdog"]["state"], "on");
    EXPECT_TRUE(frame.gpu.is_null()) << "a tool that failed leaves its area empty";
    EXPECT_EQ(frame.processes["grouped"], true);
    ASSERT_EQ(asked_.size(), 1u) << "one request per refresh";
    EXPECT_EQ(argsOf("dashboard")[0],
              (json{{"sort_by", "memory"}, {"grouped", true}, {"limit", 100}, {"history", true}}));
    // The hour's history from the service while it holds more than this run.
    EXPECT_EQ(frame.history.at("cpu"), (std::vector<double>{1.0, 2.0}));
    EXPECT_TRUE(sleeper_.sleeps().empty());

    // Later refreshes add this run's own values, taken once they outnumber the stored ones.
    (void)feed.next({});
    const DashboardFrame third = feed.next({});
    ASSERT_EQ(argsOf("dashboard").size(), 3u);
    EXPECT_EQ(argsOf("dashboard")[2]["history"], false) << "the history is asked for again only now and then";
    EXPECT_EQ(argsOf("dashboard")[2]["sort_by"], "cpu");
    EXPECT_EQ(third.history.at("cpu"), (std::vector<double>{12.5, 12.5, 12.5}));
}

TEST_F(DashboardFeedTest, WithoutAServiceTheMachineIsSampledHere) {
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
    const json curves = {{{"name", "Silent"}, {"builtIn", true}},
                         {{"name", "Balanced"}, {"builtIn", true}},
                         {{"name", "Mine"}, {"builtIn", false}}};
    for (const bool reachable : {false, true}) {
        SCOPED_TRACE(reachable);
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
        EXPECT_TRUE(feed.applyFans(""));
        ASSERT_EQ(argsOf("set_fan_curve").size(), 1u);
        EXPECT_EQ(argsOf("set_fan_curve")[0], (json{{"curve", "Balanced"}}));
        EXPECT_EQ(argsOf("reset_fans_to_auto").size(), 1u);
    }
}

}  // namespace
}  // namespace tessary::app
