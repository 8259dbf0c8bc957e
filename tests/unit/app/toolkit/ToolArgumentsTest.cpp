/*
 * Pins how tool arguments are read out of parsed JSON and how handlers are looked up by tool name.
 * The number cases sit in one table of JSON text, bound and expected result, so a new edge case is
 * one more row. Member and tool lookups give a null pointer for what is absent, so the tests
 * assert non-null before dereferencing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "app/toolkit/ToolArguments.hpp"
#include "app/toolkit/ToolTable.hpp"

namespace tessary::app {
namespace {

using nlohmann::json;

TEST(ToolArguments, WholeNumbersWithinTheCallersBound) {
    struct Case {
        // Parsed as JSON before the call, so 5.0 arrives as a floating-point number, a quoted 5 as
        // a string, and 18446744073709551615 as an unsigned value that a plain cast to int64 would
        // turn into -1.
        const char* text;
        double bound;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"5", 1e15, 5},
        {"5.0", 1e15, 5},
        {"-3", 1e15, -3},
        {"2.5", 1e15, std::nullopt},
        {"\"5\"", 1e15, std::nullopt},
        {"true", 1e15, std::nullopt},
        {"null", 1e15, std::nullopt},
        {"[5]", 1e15, std::nullopt},
        {"1e300", 1e15, std::nullopt},
        {"1000000000000000", 1e15, std::nullopt},  // the bound itself is outside
        {"999999999999999", 1e15, 999'999'999'999'999},
        {"-1000000000000000.0", 1e15, std::nullopt},
        {"18446744073709551615", 9.0e18, std::nullopt},  // beyond int64: never wrapped into range
        {"9223372036854775807", 9.0e18, std::nullopt},
        {"4611686018427387904", 9.0e18, 4'611'686'018'427'387'904},
        {"1e18", 9.0e18, 1'000'000'000'000'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(wholeNumber(json::parse(c.text), c.bound), c.expected);
    }
}

TEST(ToolArguments, AMissingArgumentsObjectIsEmptyAndAnythingElseIsRefused) {
    // A null value, which is what json() builds, stands for omitted arguments and yields {}, while
    // an array, number or string yields no object at all.
    EXPECT_EQ(argumentsObject(json()), json::object());
    EXPECT_EQ(argumentsObject(json{{"a", 1}}), (json{{"a", 1}}));
    for (const json& refused : {json::array(), json(1), json("x")}) EXPECT_FALSE(argumentsObject(refused));
    const json args{{"limit", 3}};
    ASSERT_NE(argumentMember(args, "limit"), nullptr);
    EXPECT_EQ(*argumentMember(args, "limit"), 3);
    EXPECT_EQ(argumentMember(args, "metric"), nullptr);
    EXPECT_EQ(argumentMember(json::array({1}), "limit"), nullptr);
}

TEST(ToolTable, FindsEachToolByNameAndALaterHandlerReplacesAnEarlierOne) {
    ToolTable table;
    EXPECT_EQ(table.find("get_cpu"), nullptr);
    table.add("get_cpu", [](const json&) -> Result<ToolAnswer> {
        return ToolAnswer{"first", json::object()};
    });
    table.add("get_gpu", [](const json& args) -> Result<ToolAnswer> { return ToolAnswer{"gpu", args}; });
    table.add("get_cpu",
              [](const json&) -> Result<ToolAnswer> { return toolError(ErrorKind::Unavailable, "second"); });
    const ToolHandler* cpu = table.find("get_cpu");
    ASSERT_NE(cpu, nullptr);
    auto answered = (*cpu)(json::object());
    ASSERT_FALSE(answered.ok());
    EXPECT_EQ(answered.error().message, "second");
    const ToolHandler* gpu = table.find("get_gpu");
    ASSERT_NE(gpu, nullptr);
    EXPECT_EQ((*gpu)(json{{"a", 1}})->json, (json{{"a", 1}}));
    // A prefix of a registered name must not match, and a replaced name is still listed once.
    EXPECT_EQ(table.find("get_gp"), nullptr);
    EXPECT_EQ(table.names(), (std::vector<std::string>{"get_cpu", "get_gpu"}));
}

}  // namespace
}  // namespace tessary::app
