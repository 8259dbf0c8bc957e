/*
 * Checks how a fan curve is parsed from JSON bytes and how it yields a percentage for a
 * temperature. Decode tests pass text through decodeText and expect either a filled curve or an
 * empty optional. Most interpolation tests skip the parser and build curves with curveOf, because
 * decode sorts the points and these cases need unsorted ones too.
 */
#include <gtest/gtest.h>

#include <string>

#include "helper/FanCurve.hpp"

namespace tessary {
namespace {

// The span only borrows the string's bytes, so text has to stay alive until decode returns.
std::optional<FanCurveData> decodeText(const std::string& text) {
    return FanCurveData::decode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(FanCurveDecodeTest, AcceptsIntegersFractionsAndExtraKeys) {
    // Unknown keys, here extra and label, are ignored. An rpmPercent of 0.5 stays 0.5 and is not
    // scaled up to 50.
    auto curve = decodeText(R"({"name":"Quiet","extra":[1,2],"points":[
        {"temperatureC":40,"rpmPercent":0.5,"label":"low"},
        {"temperatureC":80.25,"rpmPercent":100}]})");
    ASSERT_TRUE(curve);
    EXPECT_EQ(curve->name, "Quiet");
    EXPECT_EQ(curve->points, (std::vector<FanCurvePointData>{{40.0, 0.5}, {80.25, 100.0}}));

    auto empty = decodeText(R"({"name":"","points":[]})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->points.empty());

    // Decoding checks types, not ranges: -1e2 arrives as -100.0 and a negative percentage is kept.
    auto negative = decodeText(R"({"name":"n","points":[{"temperatureC":-1e2,"rpmPercent":-5}]})");
    ASSERT_TRUE(negative);
    EXPECT_EQ(negative->points[0], (FanCurvePointData{-100.0, -5.0}));
}

TEST(FanCurveDecodeTest, RejectsAnythingElse) {
    // Some of these are well-formed JSON with a missing or wrongly typed member. Others break the
    // parse itself: 1e400 is too large for a double, and the byte 0xff is not valid UTF-8.
    const char* cases[] = {
        "",
        "not json",
        "[]",
        "null",
        R"({"name":"x"})",
        R"({"points":[]})",
        R"({"name":5,"points":[]})",
        R"({"name":null,"points":[]})",
        R"({"name":"x","points":{}})",
        R"({"name":"x","points":[{"temperatureC":40}]})",
        R"({"name":"x","points":[{"rpmPercent":40}]})",
        R"({"name":"x","points":[{"temperatureC":"40","rpmPercent":40}]})",
        R"({"name":"x","points":[{"temperatureC":40,"rpmPercent":true}]})",
        R"({"name":"x","points":[{"temperatureC":40,"rpmPercent":null}]})",
        R"({"name":"x","points":[[40,50]]})",
        R"({"name":"x","points":[{"temperatureC":1e400,"rpmPercent":50}]})",
        R"({"name":"x","points":[]} trailing)",
        R"({"name":"x","points":[],})",
        "{\"name\":\"\xff\",\"points\":[]}",
    };
    for (const char* text : cases) EXPECT_FALSE(decodeText(text)) << text;
}

FanCurveData curveOf(std::vector<FanCurvePointData> points) {
    return FanCurveData{"test", std::move(points)};
}

TEST(FanCurveInterpolateTest, FollowsTheSortedPoints) {
    // Between two points the result is linear: for 75 among 40, 60 and 90 degrees, the segment
    // from 60 to 90 is half covered, giving 50 + 0.5 * 50 = 75. Outside the range the nearest end
    // point's percentage holds, and an empty curve gives 50.
    struct Case {
        const char* what;
        std::vector<FanCurvePointData> points;
        double temperature;
        double percent;
    } cases[] = {
        {"no points", {}, 70.0, 50.0},
        {"one point below", {{60, 35}}, 10.0, 35.0},
        {"one point above", {{60, 35}}, 99.0, 35.0},
        {"between", {{40, 20}, {80, 100}}, 60.0, 60.0},
        {"below the range", {{40, 20}, {80, 100}}, 30.0, 20.0},
        {"above the range", {{40, 20}, {80, 100}}, 90.0, 100.0},
        {"at the first point", {{40, 20}, {80, 100}}, 40.0, 20.0},
        {"at the last point", {{40, 20}, {80, 100}}, 80.0, 100.0},
        {"descending input", {{80, 100}, {40, 20}}, 60.0, 60.0},
        {"three points, second segment", {{90, 100}, {40, 0}, {60, 50}}, 75.0, 75.0},
        {"equal temperatures keep JSON order", {{50, 30}, {50, 70}, {80, 90}}, 50.0, 30.0},
        {"equal temperatures, other order", {{50, 70}, {50, 30}, {80, 90}}, 50.0, 70.0},
        {"inner duplicate, first segment wins", {{40, 0}, {50, 30}, {50, 70}, {80, 90}}, 50.0, 30.0},
        {"past an inner duplicate", {{40, 0}, {50, 30}, {50, 70}, {80, 90}}, 65.0, 80.0},
        {"percent not clamped", {{40, -20}, {80, 180}}, 70.0, 130.0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(curveOf(c.points).interpolate(c.temperature), c.percent) << c.what;
}

TEST(FanCurveDecodeTest, SortsThePointsOnceKeepingEqualTemperaturesInOrder) {
    auto curve = decodeText(R"({"name":"s","points":[{"temperatureC":80,"rpmPercent":100},
        {"temperatureC":50,"rpmPercent":70},{"temperatureC":40,"rpmPercent":0},{"temperatureC":50,"rpmPercent":30}]})");
    ASSERT_TRUE(curve);
    // The two points at 50 degrees keep their input order, 70 before 30, which requires a stable
    // sort.
    EXPECT_EQ(curve->points, (std::vector<FanCurvePointData>{{40, 0}, {50, 70}, {50, 30}, {80, 100}}));
    EXPECT_DOUBLE_EQ(curve->interpolate(50.0), 70.0);
    // Halfway from 40 to 50 degrees gives 35, so the segment ends at the first duplicate, 70.
    EXPECT_DOUBLE_EQ(curve->interpolate(45.0), 35.0);
}

TEST(FanCurveInterpolateTest, LeavesTheStoredOrderAlone) {
    const auto curve = curveOf({{80, 100}, {40, 20}});
    curve.interpolate(60.0);
    EXPECT_EQ(curve.points, (std::vector<FanCurvePointData>{{80, 100}, {40, 20}}));
}

}  // namespace
}  // namespace tessary
