/*
 * Runs the fan tools against a fake helper and a fake fan source, then checks the JSON, the text
 * and the calls that come out. The fixture wires both fakes into one FanTools and adds its tools
 * to a table, so a test can call a method directly or look a tool up by name. Tests steer an
 * outcome by changing the source's fan set or the helper's failure between calls, which works
 * because both are shared with the tools. Several tests depend on earlier commands, since the
 * tools remember the active curve from one call to the next.
 */
#include <gtest/gtest.h>

#include <memory>

#include "Services/Agents/AgentToolCatalog.hpp"
#include "app/fans/FanTools.hpp"
#include "helper/FanCurve.hpp"

namespace tessary::app {
namespace {

using nlohmann::json;

// Records every operation; each one answers `failure` when set.
class FakeHelper final : public FanHelper {
public:
    // Names in order of arrival. Tests compare the whole list, so a missing, extra or reordered
    // call fails them.
    std::vector<std::string> calls;
    // One entry per call, laid out as fan id, rpm, minimum, maximum.
    std::vector<std::array<std::int64_t, 4>> speeds;
    // The encoded bytes as received; a test decodes them to learn which curve was sent.
    std::vector<std::vector<std::uint8_t>> curves;
    // Stays in force for later calls until a test clears or replaces it.
    std::optional<Error> failure;

    Result<std::string> version() override {
        // Recorded before the failure check, so a refused call still shows up in the list.
        calls.push_back("version");
        if (failure) return *failure;
        return std::string("1.0.3");
    }
    Status setFanSpeed(std::int64_t fanId, std::int64_t rpm, std::int64_t minRPM,
                       std::int64_t maxRPM) override {
        calls.push_back("setFanSpeed");
        speeds.push_back({fanId, rpm, minRPM, maxRPM});
        return answer();
    }
    Status resetFan(std::int64_t) override {
        calls.push_back("resetFan");
        return answer();
    }
    Status resetAllFans() override {
        calls.push_back("resetAllFans");
        return answer();
    }
    Status applyCurve(std::vector<std::uint8_t> curveJSON) override {
        calls.push_back("applyCurve");
        curves.push_back(std::move(curveJSON));
        return answer();
    }
    Status stopCurve() override {
        calls.push_back("stopCurve");
        return answer();
    }

private:
    // Shared ending of the operations that return a Status; an empty Status means success.
    Status answer() {
        if (failure) return *failure;
        return {};
    }
};

// Returns a copy of whatever the test last put in the set, so fans can change or vanish between
// two tool calls.
class FakeSource final : public FanSource {
public:
    FanSet set;
    FanSet readFans() override { return set; }
};

// Builds a fan with a known range, named after its id: id 0 gives "Fan 0". Fans lacking a range
// are written out by hand in the tests that need them.
FanReading fan(int id, double rpm, double minimum, double maximum, bool manual = false) {
    return {id, "Fan " + std::to_string(id), rpm, minimum, maximum, manual};
}

// Tests search for the closing "Start the fan helper" to prove that the helper's own advice
// reaches the user.
const Error kUnreachable{
    ErrorKind::Unavailable,
    "The fan helper is not running (nothing listens at /run/x.sock). Start the fan helper", 0};

class FanToolsTest : public ::testing::Test {
protected:
    FanToolsTest() {
        // The two ranges differ on purpose: one requested speed can then be inside one fan's range
        // and outside the other's.
        source->set = {{fan(0, 1200, 1200, 6000), fan(1, 1300, 1300, 6400)}, true};
        auto curves = builtInCurves();
        // A curve that is not built in, whose id "desk" differs from its name, so lookup by name
        // can be told from lookup by id. It becomes the fifth and last curve.
        curves.push_back({"desk", "Desk Quiet", false, {{40, 0}, {80, 60}}});
        tools = std::make_unique<FanTools>(helper, source, curves);
        tools->addTo(table);
    }
    // The tool `name` through the table the fan tools added to; nothing when they added none.
    std::optional<Result<ToolAnswer>> call(std::string_view name, const json& arguments) {
        const ToolHandler* handler = table.find(name);
        if (handler == nullptr) return std::nullopt;
        return (*handler)(arguments);
    }
    // Initialised before the constructor body runs, which hands both fakes to the tools. Members
    // are destroyed in reverse order, so the table and its handlers go before the tools.
    std::shared_ptr<FakeHelper> helper = std::make_shared<FakeHelper>();
    std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
    std::unique_ptr<FanTools> tools;
    ToolTable table;
};

TEST_F(FanToolsTest, StatusListsFansCurvesAndTheHelper) {
    // Changed after the tools were built; it still shows in the answer because the status reads
    // the source again.
    source->set.fans[1].manual = true;
    auto status = call(kToolGetFanStatus, json::object());
    ASSERT_TRUE(status && status->ok()) << status->error().message;
    const json& j = status->value().json;
    ASSERT_EQ(j["fans"].size(), 2u);
    EXPECT_EQ(j["fans"][0], (json{{"id", 0},
                                  {"name", "Fan 0"},
                                  {"rpm", 1200},
                                  {"minRpm", 1200},
                                  {"maxRpm", 6000},
                                  {"mode", "automatic"}}));
    EXPECT_EQ(j["fans"][1]["mode"], "manual");
    EXPECT_TRUE(j["activeCurve"].is_null());
    // Four built-in curves plus the one added by the fixture, in that order, so index 4 is "Desk
    // Quiet".
    ASSERT_EQ(j["curves"].size(), 5u);
    EXPECT_EQ(j["curves"][1]["name"], "Balanced");
    EXPECT_EQ(j["curves"][1]["builtIn"], true);
    EXPECT_EQ(j["curves"][4]["builtIn"], false);
    // The second point of the added curve, {80, 60}.
    EXPECT_EQ(j["curves"][4]["points"][1], (json{{"temperatureC", 80.0}, {"rpmPercent", 60.0}}));
    EXPECT_EQ(j["helper"], (json{{"reachable", true}, {"version", "1.0.3"}}));
    // Fan 1 is in manual mode here and the state is still idle: no command has gone through the
    // tools yet, and the mode flag alone does not change it.
    EXPECT_EQ(j["watchdog"], (json{{"state", "idle"}, {"celsius", 95}})) << "automatic fans need no watchdog";
    EXPECT_NE(status->value().text.find("Fan 0 at 1200 RPM"), std::string::npos) << status->value().text;

    // An unreachable helper does not fail the status. The fans come from the source, so only the
    // helper part changes, with a null version and the reason in the text. The null arguments are
    // accepted like an empty object.
    helper->failure = kUnreachable;
    auto offline = tools->getFanStatus(json());
    ASSERT_TRUE(offline.ok());
    EXPECT_EQ(offline->json["helper"], (json{{"reachable", false}, {"version", nullptr}}));
    EXPECT_NE(offline->text.find("Start the fan helper"), std::string::npos);
}

TEST_F(FanToolsTest, CurveByNameOrIdIsSentToTheHelperAndRemembered) {
    // "balanced" and "Desk quiet" differ from the curve names only in case. "FULL-SPEED" has a
    // hyphen where the name has a space, so it has to match by id.
    const char* wanted[] = {"balanced", "Desk quiet", "FULL-SPEED"};
    const char* expected[] = {"Balanced", "Desk Quiet", "Full Speed"};
    for (int i = 0; i < 3; ++i) {
        auto applied = tools->setFanCurve({{"curve", wanted[i]}});
        ASSERT_TRUE(applied.ok()) << applied.error().message;
        // The newest curve sent. Decoding it checks what the helper received, apart from what the
        // tools claim in their answer.
        auto decoded = FanCurveData::decode(helper->curves.back());
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->name, expected[i]);
        EXPECT_EQ(tools->activeCurve(), expected[i]);
        EXPECT_EQ(applied->json["activeCurve"], expected[i]);
        EXPECT_EQ(applied->json["fans"], (json{0, 1}));
        EXPECT_NE(applied->text.find("Fan 0 and Fan 1"), std::string::npos) << applied->text;
        EXPECT_NE(applied->text.find("watchdog stays on"), std::string::npos) << applied->text;
    }
    // The loop ended on "Full Speed", and each new curve replaced the one remembered before it.
    auto status = tools->getFanStatus(json::object());
    EXPECT_EQ(status->json["activeCurve"], "Full Speed");
    EXPECT_EQ(status->json["watchdog"]["state"], "on");
    EXPECT_NE(status->text.find("watchdog stays on"), std::string::npos) << status->text;

    // The helper holds the curve and its watchdog in memory only: gone or restarted, it may
    // guard nothing, so the watchdog is not reported on.
    helper->failure = Error{ErrorKind::Unavailable, "cannot connect", 0};
    auto offline = tools->getFanStatus(json::object());
    EXPECT_EQ(offline->json["watchdog"]["state"], "unknown");
    // The reassuring sentence must be absent, not merely joined by a warning.
    EXPECT_EQ(offline->text.find("watchdog stays on"), std::string::npos) << offline->text;
    EXPECT_NE(offline->text.find("thermal watchdog guards the fans is unknown"), std::string::npos)
        << offline->text;
}

TEST_F(FanToolsTest, UnknownCurveListsTheNamesAndChangesNothing) {
    auto refused = tools->setFanCurve({{"curve", "Turbo"}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::InvalidArgument);
    EXPECT_EQ(
        refused.error().message,
        "There is no fan curve \"Turbo\". Curves: \"Silent\", \"Balanced\", \"Performance\", \"Full Speed\", "
        "\"Desk Quiet\".");
    // Checked before the malformed arguments below, so it covers the unknown name: not even the
    // helper's version was asked for.
    EXPECT_TRUE(helper->calls.empty());
    // A missing name, a number, an empty string and arguments that are not an object are each
    // refused.
    for (const json& args : {json::object(), json{{"curve", 3}}, json{{"curve", ""}}, json::array()})
        EXPECT_FALSE(tools->setFanCurve(args).ok()) << args;
}

TEST_F(FanToolsTest, FixedSpeedIsClampedToEachFansOwnRange) {
    struct Case {
        json args;
        // The exact calls expected, in fan order and with the range of the fan concerned.
        std::vector<std::array<std::int64_t, 4>> sent;
        const char* textPart;
    };
    // Without a fan id the speed goes to both fans, clamped for each: 6200 becomes 6000 for fan 0,
    // whose maximum is 6000, and stays 6200 for fan 1, whose maximum is 6400. A request of 0 is
    // raised to fan 1's minimum, 1300. The floating-point 2500.0 counts as a whole number.
    const Case cases[] = {
        {{{"rpm", 3000}},
         {{0, 3000, 1200, 6000}, {1, 3000, 1300, 6400}},
         "Fan 0 is held at 3000 RPM; Fan 1 is held"},
        {{{"rpm", 6200}},
         {{0, 6000, 1200, 6000}, {1, 6200, 1300, 6400}},
         "Fan 0 is held at 6000 RPM (its maximum"},
        {{{"rpm", 0}, {"fan_id", 1}},
         {{1, 1300, 1300, 6400}},
         "Fan 1 is held at 1300 RPM (its minimum; 0 RPM"},
        {{{"rpm", 2500.0}, {"fan_id", 0}}, {{0, 2500, 1200, 6000}}, "Fan 0 is held at 2500 RPM."},
    };
    for (const auto& c : cases) {
        // The comparison covers the whole list, so calls from the previous case must go first.
        helper->speeds.clear();
        auto held = tools->setFanSpeed(c.args);
        ASSERT_TRUE(held.ok()) << c.args << ": " << held.error().message;
        EXPECT_EQ(helper->speeds, c.sent) << c.args;
        EXPECT_NE(held->text.find(c.textPart), std::string::npos) << held->text;
    }
    // 9000 is above both maximums. The answer carries the speed being held, 6400, not the 1300
    // that the source still reads for fan 1.
    auto held = tools->setFanSpeed({{"rpm", 9000}});
    EXPECT_EQ(held->json["fans"][1], (json{{"id", 1},
                                           {"name", "Fan 1"},
                                           {"rpm", 6400},
                                           {"minRpm", 1300},
                                           {"maxRpm", 6400},
                                           {"clamped", true}}));
}

TEST_F(FanToolsTest, FixedSpeedStopsTheCurveFirstAndThenForgetsIt) {
    ASSERT_TRUE(tools->setFanCurve({{"curve", "Silent"}}).ok());
    // Drops the applyCurve entry, leaving only what the fixed speed causes.
    helper->calls.clear();
    auto held = tools->setFanSpeed({{"rpm", 2000}, {"fan_id", 0}});
    ASSERT_TRUE(held.ok());
    // The order matters as well as the content: the curve is stopped before the speed is set, even
    // though only one of the two fans is being held.
    EXPECT_EQ(helper->calls, (std::vector<std::string>{"stopCurve", "setFanSpeed"}));
    EXPECT_EQ(held->json["stoppedCurve"], "Silent");
    EXPECT_FALSE(tools->activeCurve());
    // With no curve left to stop, the next speed goes straight to the fan.
    helper->calls.clear();
    ASSERT_TRUE(tools->setFanSpeed({{"rpm", 2100}, {"fan_id", 1}}).ok());
    EXPECT_EQ(helper->calls, (std::vector<std::string>{"setFanSpeed"}));
    auto status = tools->getFanStatus(json::object());
    EXPECT_EQ(status->json["fans"][0]["mode"], "automatic");  // the SMC's mode key is what counts
    // Both fans still read as automatic in the fake source, so "off" comes from the tools
    // remembering the fixed speeds they set.
    EXPECT_EQ(status->json["watchdog"]["state"], "off") << "a fixed speed has no watchdog";
    EXPECT_NE(status->text.find("fixed speed have no thermal watchdog"), std::string::npos) << status->text;
}

TEST_F(FanToolsTest, FixedSpeedArgumentErrorsNameTheArgument) {
    struct Case {
        json args;
        const char* messagePart;
    };
    // 1500.5 is refused for its fraction, while the text "3000" and true are refused for their
    // type. 18446744073709551615 is the largest unsigned 64-bit value and does not fit the signed
    // 64-bit rpm the helper takes; a plain conversion would turn it into -1.
    const Case cases[] = {
        {json::object(), "\"rpm\" is required"},
        {{{"rpm", -1}}, "\"rpm\" must be a whole number of RPM, 0 or more"},
        {{{"rpm", 1500.5}}, "\"rpm\" must be a whole number"},
        {{{"rpm", "3000"}}, "\"rpm\" must be a whole number"},
        {{{"rpm", true}}, "\"rpm\" must be a whole number"},
        {{{"rpm", 18446744073709551615ull}}, "\"rpm\" must be a whole number"},
        {{{"rpm", 3000}, {"fan_id", "0"}}, "\"fan_id\" must be a whole number"},
        {{{"rpm", 3000}, {"fan_id", 7}}, "There is no fan 7. Fan ids: 0, 1."},
        {json::array(), "must be a JSON object"},
    };
    for (const auto& c : cases) {
        auto refused = tools->setFanSpeed(c.args);
        ASSERT_FALSE(refused.ok()) << c.args;
        EXPECT_EQ(refused.error().kind, ErrorKind::InvalidArgument);
        EXPECT_NE(refused.error().message.find(c.messagePart), std::string::npos) << refused.error().message;
    }
    // Arguments are checked before anything is sent, so a bad fan id beside a good rpm reaches no
    // fan either.
    EXPECT_TRUE(helper->calls.empty());
}

TEST_F(FanToolsTest, HwmonFansAreShownButNotDriven) {
    // One fan with a reading but no minimum, maximum or mode, in a set marked as not controllable.
    source->set = {{{3, "cpu_fan", 900.0, std::nullopt, std::nullopt, std::nullopt}}, false};
    auto status = tools->getFanStatus(json::object());
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->json["source"], "hwmon");
    EXPECT_TRUE(status->json["fans"][0]["minRpm"].is_null());
    // An absent mode is shown as automatic, whereas an absent minimum stays null.
    EXPECT_EQ(status->json["fans"][0]["mode"], "automatic");
    auto refused = tools->setFanSpeed({{"rpm", 2000}});
    ASSERT_FALSE(refused.ok());
    // Unavailable rather than InvalidArgument: the request is well formed, but the machine cannot
    // carry it out.
    EXPECT_EQ(refused.error().kind, ErrorKind::Unavailable);
    EXPECT_NE(refused.error().message.find("SMC"), std::string::npos);
}

// With nothing to drive, the commands fail and say why, the helper is not asked to drive
// anything, and no curve is ever reported active over fans that are not there.
TEST_F(FanToolsTest, WithNoDrivableFanEveryCommandFailsAndSaysWhy) {
    const FanReading hwmonFan{3, "cpu_fan", 900.0, std::nullopt, std::nullopt, std::nullopt};
    struct Case {
        const char* name;
        FanSet set;
        bool helperReachable;
        // Fragments that must all appear in the message of each of the three commands.
        std::vector<const char*> said;
    } cases[] = {
        {"no SMC, no fans, no helper",
         {{}, false, "no SMC driver is loaded here"},
         false,
         {"no SMC driver is loaded here", "fan helper is not reachable", "Start the fan helper"}},
        {"no SMC, hwmon fans",
         {{hwmonFan}, false, "no SMC driver is loaded here"},
         true,
         {"read from hwmon"}},
        {"an SMC without fans", {{}, false, "the SMC reports no fans"}, true, {"the SMC reports no fans"}},
        {"controllable but empty", {{}, true, ""}, true, {"no SMC fan answers"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        source->set = c.set;
        // Set anew for each case, so an unreachable helper does not carry over into the next one.
        helper->failure = c.helperReachable ? std::nullopt : std::optional<Error>(kUnreachable);
        helper->calls.clear();
        // The three commands run in the order written while the list is built, before the first
        // check in the body.
        for (auto outcome : {tools->setFanCurve({{"curve", "Balanced"}}), tools->setFanSpeed({{"rpm", 2000}}),
                             tools->resetFansToAuto(json::object())}) {
            ASSERT_FALSE(outcome.ok());
            EXPECT_EQ(outcome.error().kind, ErrorKind::Unavailable);
            const std::string& message = outcome.error().message;
            // Searching backwards from position 0 can only match at the start, so this tests for a
            // prefix.
            EXPECT_EQ(message.rfind("This machine has no fan Tessary can drive: ", 0), 0u) << message;
            for (const char* part : c.said) EXPECT_NE(message.find(part), std::string::npos) << message;
            EXPECT_EQ(message.find("Cannot open SMC connection"), std::string::npos) << message;
        }
        // Asking for the version is allowed, as that tells whether the helper is reachable; an
        // operation on the fans is not.
        for (const auto& call : helper->calls) EXPECT_EQ(call, "version");
        EXPECT_FALSE(tools->activeCurve());
        auto status = tools->getFanStatus(json::object());
        ASSERT_TRUE(status.ok());
        EXPECT_TRUE(status->json["activeCurve"].is_null());
        EXPECT_EQ(status->json["controllable"], c.set.controllable);
        EXPECT_NE(status->text.find("No fan curve is active."), std::string::npos) << status->text;
        EXPECT_NE(status->text.find("Tessary cannot drive any fan here"), std::string::npos) << status->text;
    }

    // A curve applied while the fans were there is not reported once they are gone.
    source->set = {{fan(0, 1200, 1200, 6000)}, true};
    helper->failure.reset();
    ASSERT_TRUE(tools->setFanCurve({{"curve", "Balanced"}}).ok());
    EXPECT_EQ(tools->activeCurve(), "Balanced");
    source->set = {{}, false, "the SMC driver is there but does not answer"};
    // The status call comes first and the remembered curve is read after it, so both the answer
    // and the memory must have dropped "Balanced".
    EXPECT_TRUE(tools->getFanStatus(json::object())->json["activeCurve"].is_null());
    EXPECT_FALSE(tools->activeCurve());
}

TEST_F(FanToolsTest, HelperFailuresReachTheUserAndLeaveTheRememberedCurve) {
    ASSERT_TRUE(tools->setFanCurve({{"curve", "Performance"}}).ok());
    helper->failure = kUnreachable;
    // With "Performance" active, the fixed speed fails too, and the curve must still be remembered
    // after all three failures.
    for (auto outcome : {tools->setFanCurve({{"curve", "Silent"}}), tools->setFanSpeed({{"rpm", 2000}}),
                         tools->resetFansToAuto(json::object())}) {
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error().kind, ErrorKind::Unavailable);
        EXPECT_NE(outcome.error().message.find("Start the fan helper"), std::string::npos);
    }
    EXPECT_EQ(tools->activeCurve(), "Performance");

    // A reachable helper that refuses: its message is passed on unchanged, and the curve is kept
    // because the reset did not happen.
    helper->failure = Error{ErrorKind::Failure, "Cannot open SMC connection", 0};
    auto refused = tools->resetFansToAuto(json::object());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Cannot open SMC connection");
    EXPECT_EQ(tools->activeCurve(), "Performance");
}

TEST_F(FanToolsTest, ResetHandsEveryFanBackAndClearsTheCurve) {
    ASSERT_TRUE(tools->setFanCurve({{"curve", "Balanced"}}).ok());
    helper->calls.clear();
    auto reset = call(kToolResetFansToAuto, json());
    ASSERT_TRUE(reset && reset->ok());
    // One call is enough; unlike a fixed speed, a reset sends no separate stopCurve.
    EXPECT_EQ(helper->calls, (std::vector<std::string>{"resetAllFans"}));
    EXPECT_FALSE(tools->activeCurve());
    EXPECT_EQ(reset->value().json["stoppedCurve"], "Balanced");
    EXPECT_TRUE(reset->value().json["activeCurve"].is_null());
    EXPECT_EQ(tools->getFanStatus(json::object())->json["watchdog"]["state"], "idle");
    // A name the fan tools did not add yields no handler, hence an empty optional rather than an
    // error answer.
    EXPECT_FALSE(call("get_cpu", json()));
}

}  // namespace
}  // namespace tessary::app
