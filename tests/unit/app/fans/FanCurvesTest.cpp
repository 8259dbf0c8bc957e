/*
 * Checks the fan curves on offer: the built-in ones, custom ones read from settings, and the
 * lookup by name or id. checkCustomCurve() either yields a curve or gives a reason, and
 * loadCurves() puts the accepted ones after the built-ins and logs the others. The built-ins go
 * through that same check and through the helper's decoder, so the sending and the receiving side
 * are tested against each other.
 */
#include <gtest/gtest.h>

#include <memory>

#include "app/fans/FanCurves.hpp"
#include "helper/FanCurve.hpp"

namespace tessary::app {
namespace {

using nlohmann::json;

TEST(FanCurves, BuiltInsAreSoundHelperCurvesThatReachFullSpeedBeforeTheWatchdog) {
    const auto& curves = builtInCurves();
    ASSERT_EQ(curves.size(), 4u);
    std::vector<std::string> names;
    for (const auto& curve : curves) {
        names.push_back(curve.name);
        EXPECT_TRUE(curve.builtIn);
        // Each passes the same checks a custom curve must pass.
        json asSettings = curve.toJSON();
        // Checked against an empty list, since a built-in compared with the built-ins would clash
        // with its own name.
        CurveCheck check = checkCustomCurve(asSettings, 0, {});
        ASSERT_TRUE(check.curve) << curve.name << ": " << check.reason;
        // The helper decodes exactly what we send.
        auto bytes = curve.helperJSON();
        auto decoded = FanCurveData::decode(bytes);
        ASSERT_TRUE(decoded) << curve.name;
        EXPECT_EQ(decoded->name, curve.name);
        ASSERT_EQ(decoded->points.size(), curve.points.size());
        // By 95 degrees the fans must be at full speed. Below its first point a curve is flat, so
        // 20 degrees gives that point's value.
        EXPECT_DOUBLE_EQ(decoded->interpolate(95.0), 100.0) << curve.name;
        EXPECT_DOUBLE_EQ(decoded->interpolate(20.0), curve.points.front().rpmPercent) << curve.name;
    }
    // The order matters as well as the names: the comparisons below go by index, from quietest to
    // loudest.
    EXPECT_EQ(names, (std::vector<std::string>{"Silent", "Balanced", "Performance", "Full Speed"}));
    // Quieter presets never run faster than louder ones.
    for (double t = 30; t <= 95; t += 5) {
        // Compares what the helper would compute after decoding, so the points between the listed
        // temperatures are covered too.
        auto at = [&](std::size_t i) { return FanCurveData::decode(curves[i].helperJSON())->interpolate(t); };
        EXPECT_LE(at(0), at(1)) << t;
        EXPECT_LE(at(1), at(2)) << t;
        EXPECT_LE(at(2), at(3)) << t;
    }
}

TEST(FanCurves, CustomCurvesAreCheckedWhenRead) {
    struct Case {
        const char* entry;
        const char* reasonPart;  // empty: accepted
    };
    // The first entry lists its points from hot to cool on purpose and is used again after the
    // loop, so it must stay first. The last two clash with a built-in by name and by id, in
    // another case.
    const Case cases[] = {
        {R"({"id":"quiet-desk","name":"Quiet desk","points":[{"temperatureC":70,"rpmPercent":60},{"temperatureC":40,"rpmPercent":0}]})",
         ""},
        {R"({"id":"one","name":"One point","points":[{"temperatureC":50,"rpmPercent":40}]})", ""},
        {R"([1,2])", "not an object"},
        {R"({"name":"No id","points":[]})", "\"id\""},
        {R"({"id":"has space","name":"X","points":[{"temperatureC":50,"rpmPercent":40}]})", "\"id\""},
        {R"({"id":"x","name":"   ","points":[{"temperatureC":50,"rpmPercent":40}]})", "\"name\""},
        {R"({"id":"x","name":"X","points":[]})", "1 to 32 points"},
        {R"({"id":"x","name":"X","points":{"temperatureC":50}})", "\"points\" must be an array"},
        {R"({"id":"x","name":"X","points":[{"temperatureC":"hot","rpmPercent":40}]})",
         "point 1: \"temperatureC\""},
        {R"({"id":"x","name":"X","points":[{"temperatureC":50}]})", "point 1: \"rpmPercent\""},
        {R"({"id":"x","name":"X","points":[{"temperatureC":50,"rpmPercent":140}]})", "outside 0 to 100"},
        {R"({"id":"x","name":"X","points":[{"temperatureC":50,"rpmPercent":-1}]})", "outside 0 to 100"},
        {R"({"id":"x","name":"X","points":[{"temperatureC":500,"rpmPercent":40}]})", "outside 0 to 110"},
        {R"({"id":"x","name":"X","points":[{"temperatureC":50,"rpmPercent":40},{"temperatureC":50,"rpmPercent":80}]})",
         "two points at 50"},
        {R"({"id":"mine","name":"balanced","points":[{"temperatureC":50,"rpmPercent":40}]})", "already"},
        {R"({"id":"SILENT","name":"Mine","points":[{"temperatureC":50,"rpmPercent":40}]})", "already"},
    };
    for (const auto& c : cases) {
        // The built-ins are passed as the curves already taken, which the last two cases need to
        // be refused.
        CurveCheck check = checkCustomCurve(json::parse(c.entry), 0, builtInCurves());
        if (*c.reasonPart == '\0') {
            EXPECT_TRUE(check.curve) << c.entry << ": " << check.reason;
        } else {
            EXPECT_FALSE(check.curve) << c.entry;
            EXPECT_NE(check.reason.find(c.reasonPart), std::string::npos)
                << c.entry << " -> " << check.reason;
        }
    }
    // An accepted curve comes back with its points in rising temperature, whatever order the
    // settings had: 70 then 40 becomes 40 then 70.
    auto sorted = checkCustomCurve(json::parse(cases[0].entry), 0, {}).curve;
    ASSERT_TRUE(sorted);
    EXPECT_EQ(sorted->points, (std::vector<CurvePoint>{{40, 0}, {70, 60}}));
}

TEST(FanCurves, LoadKeepsGoodCustomCurvesAndLogsEachBadOneByName) {
    auto capture = std::make_shared<log::CaptureSink>();
    log::ScopedSink scoped(capture);
    log::Logger logger("com.tessary.app", "Fans");
    // One good curve, one with a speed above 100, and one that repeats the id of the curve
    // accepted before it.
    const json settings = json::parse(R"([
        {"id":"night","name":"Night","points":[{"temperatureC":40,"rpmPercent":0},{"temperatureC":90,"rpmPercent":100}]},
        {"id":"broken","name":"Too loud","points":[{"temperatureC":40,"rpmPercent":400}]},
        {"id":"night","name":"Night again","points":[{"temperatureC":40,"rpmPercent":10}]}
    ])");
    // The settings may hold the list itself or a text with it.
    for (const json& value : {settings, json(settings.dump())}) {
        // Without this, the second pass would find four lines instead of two.
        capture->clear();
        auto curves = loadCurves(value, logger);
        // Four built-ins and the one good custom curve, which comes last.
        ASSERT_EQ(curves.size(), 5u);
        EXPECT_EQ(curves.back().name, "Night");
        EXPECT_FALSE(curves.back().builtIn);
        auto lines = capture->messages();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0].find("\"Too loud\""), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find("\"Night again\""), std::string::npos) << lines[1];
    }
    capture->clear();
    // Settings with no value are normal: the built-ins alone, and nothing logged.
    EXPECT_EQ(loadCurves(json(), logger).size(), 4u);
    EXPECT_TRUE(capture->messages().empty());
    // Text that is not JSON and, next, an object instead of a list cost only the custom curves.
    // Each logs one line, which makes the two counted at the end.
    EXPECT_EQ(loadCurves(json("{not json"), logger).size(), 4u);
    EXPECT_EQ(loadCurves(json{{"id", "x"}}, logger).size(), 4u);
    EXPECT_EQ(capture->messages().size(), 2u);
}

TEST(FanCurves, FoundByNameOrIdWhateverTheCase) {
    auto curves = builtInCurves();
    // The id and the name have no word in common, so each lookup shows which of the two it
    // matched.
    curves.push_back({"my-curve", "Desk Quiet", false, {{40, 0}}});
    struct Case {
        const char* wanted;
        const char* id;  // nullptr: not found
    };
    // Surrounding spaces are ignored as well as case, and an empty text finds nothing.
    const Case cases[] = {{"Balanced", "balanced"},     {"full speed", "full-speed"},
                          {"FULL-SPEED", "full-speed"}, {"  silent ", "silent"},
                          {"desk quiet", "my-curve"},   {"MY-CURVE", "my-curve"},
                          {"turbo", nullptr},           {"", nullptr}};
    for (const auto& c : cases) {
        const FanCurve* found = findCurve(curves, c.wanted);
        if (c.id == nullptr) {
            EXPECT_EQ(found, nullptr) << c.wanted;
        } else {
            // Stops the test here when nothing is found, because the next line reads through the
            // pointer.
            ASSERT_NE(found, nullptr) << c.wanted;
            EXPECT_EQ(found->id, c.id);
        }
    }
}

}  // namespace
}  // namespace tessary::app
