/*
 * Pins the list of agent tools down to names, order, schemas and wording, so that an accidental
 * edit shows up as a failed test. The tests read the records from AgentToolCatalog::tools(), and
 * catalogEntry() turns one record into the JSON object that describes the tool, parsing the schema
 * text on the way. Several checks address tools by position, so a tool added or moved in the
 * middle of the list changes what those indexes mean. The last test builds records of its own to
 * reach the path for schema texts that cannot be used.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "Services/Agents/AgentToolCatalog.hpp"

namespace tessary {
namespace {

using nlohmann::json;

TEST(AgentToolCatalog, SeventeenToolsInOrder) {
    const char* expected[] = {"get_system_summary",
                              "get_cpu",
                              "get_memory",
                              "get_gpu",
                              "get_top_processes",
                              "get_thermals",
                              "get_battery",
                              "get_disks",
                              "get_network",
                              "get_insights",
                              "get_history",
                              "list_performance_sessions",
                              "get_performance_session",
                              "get_fan_status",
                              "set_fan_curve",
                              "set_fan_speed",
                              "reset_fans_to_auto"};
    const auto& tools = AgentToolCatalog::tools();
    // Has to stop the test on a mismatch: the loop runs to tools.size() and would read past the
    // end of the expected array if the catalog were longer.
    ASSERT_EQ(std::size(expected), tools.size());
    for (std::size_t i = 0; i < tools.size(); ++i) {
        EXPECT_EQ(expected[i], tools[i].name);
        // The tools that change something sit together at the end. Index 13, get_fan_status, must
        // still be read-only, while 14 to 16, the two fan setters and the reset, must be
        // destructive.
        EXPECT_EQ(i >= 14, tools[i].destructive) << tools[i].name;
    }
}

TEST(AgentToolCatalog, EntriesHaveFiveMembersAndConsistentAnnotations) {
    for (const auto& tool : AgentToolCatalog::tools()) {
        const json entry = tool.catalogEntry();
        EXPECT_EQ(5u, entry.size()) << tool.name;
        for (const char* key : {"name", "title", "description", "inputSchema", "annotations"})
            EXPECT_TRUE(entry.contains(key)) << tool.name << " " << key;
        const json& a = entry["annotations"];
        EXPECT_EQ(5u, a.size());
        EXPECT_EQ(entry["title"], a["title"]);
        // One flag drives three hints. For set_fan_speed, destructive is true, so readOnlyHint is
        // false while destructiveHint and idempotentHint are both true; for get_cpu each of the
        // three is the other way round.
        EXPECT_EQ(!tool.destructive, a["readOnlyHint"]);
        EXPECT_EQ(tool.destructive, a["destructiveHint"]);
        EXPECT_EQ(tool.destructive, a["idempotentHint"]);
        EXPECT_EQ(false, a["openWorldHint"]);
        // Every schema text must parse: the fallback is for broken records only.
        EXPECT_FALSE(json::parse(tool.inputSchema, nullptr, false).is_discarded()) << tool.name;
        EXPECT_EQ("object", entry["inputSchema"]["type"]);
        // The fallback schema has a type but no properties, so this member shows that the tool's
        // own schema text came through.
        EXPECT_TRUE(entry["inputSchema"]["properties"].is_object());
    }
}

TEST(AgentToolCatalog, SchemasAsWritten) {
    // The keys and values are views into the catalog's text, not copies. Looking up a misspelt
    // name inserts an empty view, which then fails the comparison or makes json::parse throw.
    std::map<std::string_view, std::string_view> schema;
    for (const auto& tool : AgentToolCatalog::tools()) schema[tool.name] = tool.inputSchema;
    EXPECT_EQ(R"({"type":"object","properties":{}})", schema["get_cpu"]);
    EXPECT_EQ(schema["get_cpu"], schema["reset_fans_to_auto"]);
    // Compared as parsed values, so spacing and member order do not count here, unlike the exact
    // text comparison for get_cpu above.
    EXPECT_EQ(
        json::parse(R"({"type":"object","properties":{"sort_by":{"type":"string","enum":["cpu","memory"],
        "description":"Rank by CPU (default) or memory."},"limit":{"type":"integer","minimum":1,"maximum":25,
        "description":"How many entries (default 10)."}}})"),
        json::parse(schema["get_top_processes"]));
    const json history = json::parse(schema["get_history"]);
    EXPECT_EQ(json::parse(R"(["metric"])"), history["required"]);
    EXPECT_EQ(13u, history["properties"]["metric"]["enum"].size());
    // Index 12 is the last of the thirteen metrics, so this pins the end of the list as well as
    // its length.
    EXPECT_EQ("diskUsage", history["properties"]["metric"]["enum"][12]);
    EXPECT_EQ(json::parse(R"(["1h","24h","7d","30d"])"), history["properties"]["range"]["enum"]);
    const json fan = json::parse(schema["set_fan_speed"]);
    EXPECT_EQ(json::parse(R"({"type":"integer","minimum":0,"description":"Target RPM."})"),
              fan["properties"]["rpm"]);
    EXPECT_EQ(json::parse(R"(["rpm"])"), fan["required"]);
    EXPECT_EQ(json::parse(R"(["curve"])"), json::parse(schema["set_fan_curve"])["required"]);
    EXPECT_FALSE(json::parse(schema["get_performance_session"]).contains("required"));
    EXPECT_EQ(100, json::parse(schema["list_performance_sessions"])["properties"]["limit"]["maximum"]);
}

TEST(AgentToolCatalog, TextsCharacterForCharacter) {
    const auto& tools = AgentToolCatalog::tools();
    EXPECT_EQ("Analyze performance session", tools[12].title);
    EXPECT_EQ(
        "Stop any fan curve or manual speed and return all fans to macOS's automatic control. Safe default "
        "to undo fan changes.",
        tools[16].description);
    // The escapes stand for the real arrow, dash and comparison characters. A description retyped
    // with plain ASCII such as "->" would not be found.
    EXPECT_NE(std::string_view::npos, tools[14].description.find("(temperature \u2192 fan speed)"));
    EXPECT_NE(std::string_view::npos, tools[15].description.find("min\u2013max"));
    EXPECT_NE(std::string_view::npos, tools[12].description.find("\u226460-point timeline"));
    EXPECT_NE(std::string_view::npos, tools[11].description.find("Tessary \u203a Performance"));
    EXPECT_NE(std::string_view::npos, tools[9].description.find("activity \u2014 each"));
    // A set drops duplicates, so equal sizes mean that no two tools share a name.
    std::set<std::string_view> names;
    for (const auto& tool : tools) names.insert(tool.name);
    EXPECT_EQ(tools.size(), names.size());
}

TEST(AgentToolCatalog, SchemaTextThatIsNoObjectFallsBackToAnOpenObject) {
    // The first text is cut off and does not parse, while 42, "object", null and [] are valid JSON
    // of the wrong type. Both kinds must end in the same open schema, with the other four members
    // still present.
    for (const std::string_view text : {R"({"type":"object",)", "42", R"("object")", "null", "[]", ""}) {
        const AgentTool broken{"x_tool", "X", "Broken.", text, false};
        const json entry = broken.catalogEntry();
        EXPECT_EQ(json::parse(R"({"type":"object"})"), entry["inputSchema"]) << text;
        EXPECT_EQ(5u, entry.size()) << text;
    }
}

}  // namespace
}  // namespace tessary
