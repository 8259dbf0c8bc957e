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
        if (failure) return *failure;
        auto found = replies_.find(std::string(tool));
        if (found == replies_.end()) return Error{ErrorKind::Unavailable, "nothing listens", 0};
        return found->second;
    }

    std::optional<Error> failure;  ///< every request fails so while set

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
        auto asker = std::make_unique<TableAsker>(std::move(replies), asked_);
        asker_ = asker.get();
        return DashboardFeed(std::move(asker), fixtureRoots(), clock_, sleeper_);
    }
    std::vector<json> argsOf(const std::string& tool) const {
        std::vector<json> found;
        for (const auto& [name, args] : asked_)
            if (name == tool) found.push_back(args);
        return found;
    }

    std::vector<std::pair<std::string, json>> asked_;
    TableAsker* asker_ = nullptr;  // the latest feed's
    // Declared before sleeper_, whose initializer uses it: members are built in declaration order.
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
    EXPECT_TRUE(frame.fans.is_null()) << "fan control is the service's";
}

// A service that is there but slow (a fan command holding the helper) is not taken for none: its
// last frame is shown again, marked slow, and only a service that never answered is sampled here.
TEST_F(DashboardFeedTest, ASlowServiceShowsItsLastFrameInsteadOfSamplingHere) {
    auto feed = feedWith({{"dashboard", {{"areas", {{"get_cpu", {{"totalPercent", 12.5}}}}}}}});
    const Error slow{ErrorKind::Timeout, "Tessary did not answer in time", 0};
    asker_->failure = slow;
    const DashboardFrame first = feed.next({});
    EXPECT_FALSE(first.fromService);
    EXPECT_TRUE(first.serviceSlow) << "nothing to show again yet: sampled here, and said why";
    EXPECT_TRUE(first.cpu.contains("cores"));

    asker_->failure.reset();
    const DashboardFrame answered = feed.next({});
    EXPECT_FALSE(answered.serviceSlow);
    asker_->failure = slow;
    const DashboardFrame again = feed.next({});
    EXPECT_TRUE(again.fromService);
    EXPECT_TRUE(again.serviceSlow);
    EXPECT_EQ(again.cpu["totalPercent"], 12.5);
    EXPECT_EQ(again.history.at("cpu"), answered.history.at("cpu")) << "a frame shown again is no new value";

    // Given up on, a request still runs in the service: the next ones wait a few seconds.
    asker_->failure.reset();
    const std::size_t asked = asked_.size();
    clock_.advance(std::chrono::seconds(1));
    EXPECT_TRUE(feed.next({}).serviceSlow);
    EXPECT_EQ(asked_.size(), asked) << "not asked again a second later";
    clock_.advance(std::chrono::seconds(5));
    EXPECT_FALSE(feed.next({}).serviceSlow);
    EXPECT_EQ(asked_.size(), asked + 1);

    asker_->failure = Error{ErrorKind::Unavailable, "nothing listens", 0};
    const DashboardFrame gone = feed.next({});
    EXPECT_FALSE(gone.fromService);
    EXPECT_FALSE(gone.serviceSlow);
}

TEST_F(DashboardFeedTest, FanPresetsOnlyWithTheHelperAndAppliedThroughTheFanTools) {
    const json curves = {{{"name", "Silent"}, {"builtIn", true}}, {{"name", "Balanced"}, {"builtIn", true}},
                         {{"name", "Mine"}, {"builtIn", false}},  {{"builtIn", true}},
                         {{"name", "Odd"}, {"builtIn", 1}},       42};
    EXPECT_TRUE(fanPresetsOf({{"helper", {{"reachable", false}}}, {"curves", curves}}).empty());
    // Replies of the wrong shape give no presets rather than an exception.
    for (const json& odd : {json(nullptr), json::array(), json{{"helper", 1}, {"curves", curves}},
                            json{{"helper", {{"reachable", "yes"}}}, {"curves", curves}},
                            json{{"helper", {{"reachable", true}}}, {"curves", "Silent"}}})
        EXPECT_TRUE(fanPresetsOf(odd).empty()) << odd;
    const auto presets = fanPresetsOf({{"helper", {{"reachable", true}}}, {"curves", curves}});
    ASSERT_EQ(presets.size(), 2u);
    EXPECT_EQ(presets[1].name, "Balanced");

    TableAsker service({{"set_fan_curve", json::object()}, {"reset_fans_to_auto", json::object()}}, asked_);
    EXPECT_EQ(applyFanPreset(service, "Balanced").value(), "The \"Balanced\" curve drives the fans.");
    EXPECT_EQ(applyFanPreset(service, "").value(), "Fans are automatic again.");
    ASSERT_EQ(argsOf("set_fan_curve").size(), 1u);
    EXPECT_EQ(argsOf("set_fan_curve")[0], (json{{"curve", "Balanced"}}));
    EXPECT_EQ(argsOf("reset_fans_to_auto").size(), 1u);
    // No answer in time is not "unchanged": the service goes on with the command it has.
    service.failure = Error{ErrorKind::Timeout, "Tessary did not answer in time", 0};
    auto late = applyFanPreset(service, "Silent");
    ASSERT_FALSE(late);
    EXPECT_NE(late.error().message.find("the fans may still change"), std::string::npos);
    service.failure = Error{ErrorKind::Unavailable, "nothing listens", 0};
    EXPECT_EQ(applyFanPreset(service, "Silent").error().message, "nothing listens");
}

}  // namespace
}  // namespace tessary::app
