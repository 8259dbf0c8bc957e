/*
 * Checks the tools that answer questions about the machine, from argument reading through to the
 * reply line, against readings and history set by hand. A fake context supplies the data and
 * records what was asked of it. Tests either call a tool directly with parsed JSON or pass a whole
 * request line through the reader first, and both paths end in a Reply that the assertions look
 * into. The tools read the context at call time, so a test can change its data between calls. The
 * last tests check the reply line and the insight thresholds with no tool table at all.
 */
#include <gtest/gtest.h>

#include "Services/Agents/AgentToolCatalog.hpp"
#include "app/tools/AgentTools.hpp"
#include "app/tools/DashboardRequest.hpp"
#include "app/tools/InsightsTool.hpp"
#include "app/tools/ReadingTools.hpp"
#include "app/tools/RequestReader.hpp"
#include "platform/foundation/JsonBounds.hpp"
#include "tests/unit/app/service/AppTestSupport.hpp"

namespace tessary::app {
namespace {

using nlohmann::json;
// Equals kReadingsTakenAt, so the canned readings have an age of zero when a tool looks at them.
// As a date it is 2027-01-15T08:00:00Z, which the expected timestamps below are worked out from.
constexpr std::int64_t kNow = 1'800'000'000;

// Stands in for the running service. Its members are public so that a test can set what the tools
// will see and then read back what they asked for.
class FakeToolContext final : public ToolContext {
public:
    std::optional<MachineReadings> currentReadings() override { return readings; }
    std::vector<RecentSample> recentSamples() override { return recent; }
    // Goes through the fake source so that sort, limit and grouping are recorded there, and so
    // that the list is cut to the limit.
    std::vector<ProcessReading> topProcesses(ProcessSort sort, int limit, bool grouped) override {
        return source.topProcesses(sort, limit, grouped);
    }
    // Records the request, then returns the one canned series stamped with the metric and range
    // asked for. Every metric therefore gets the same numbers, and tests tell requests apart by
    // the recorded pairs.
    Result<HistorySeries> history(HistoryMetric metric, HistoryRange range) override {
        asked.push_back({metric, range});
        HistorySeries s = series;
        s.metric = metric;
        s.range = range;
        return s;
    }
    // The user's grouping setting. get_top_processes follows it, while the dashboard request uses
    // its own argument instead.
    bool groupProcessesByApp() override { return grouped; }
    std::int64_t nowUnixSeconds() override { return kNow; }

    // Empty means that no reading has been taken yet; a test resets it to reach that state.
    std::optional<MachineReadings> readings = app::testing::laptopReadings();
    std::vector<RecentSample> recent;
    app::testing::FakeReadingsSource source;
    HistorySeries series;
    // Kept in call order: the dashboard test relies on the last five entries being the last five
    // requests.
    std::vector<std::pair<HistoryMetric, HistoryRange>> asked;
    bool grouped = false;
};

// A tool's result as the assertions read it: ok, and the text and JSON or the error message.
struct Reply {
    // Members are initialised in the order they are declared, not the order listed here. result
    // must stay first and ok second, because the others read both, and given has already been
    // moved from by then.
    explicit Reply(Result<ToolAnswer> given)
        : result(std::move(given)),
          ok(result.ok()),
          text(ok ? result->text : std::string()),
          json(ok ? result->json : nlohmann::json()),
          error(ok ? std::string() : result.error().message) {}
    // The same result as the single line of JSON that a client would receive.
    std::string line() const { return replyLine(result); }

    Result<ToolAnswer> result;
    bool ok;
    std::string text;
    nlohmann::json json;
    // Empty on success, so a test can compare it with an expected "" instead of branching on ok.
    std::string error;
};

// Builds the tools over a context that they go on reading at each call, so the context must
// outlive the returned object.
AgentTools contextTools(ToolContext& context) {
    ToolTable table;
    addContextTools(table, context);
    return AgentTools(std::move(table));
}

// context is declared before tools because tools is built from it, and it is destroyed after them
// for the same reason.
struct ToolsFixture : ::testing::Test {
    FakeToolContext context;
    AgentTools tools = contextTools(context);
    // Calls a tool with arguments already parsed, skipping the request reader. The default is an
    // empty object, since a default-constructed json would be null.
    Reply call(const std::string& tool, json args = json::object()) { return Reply(tools.call(tool, args)); }
};

// Covers values just outside the range (0 and 26), a fraction, a string, and 18446744073709551615,
// which is 2^64 - 1 and would turn into -1 if forced into a signed 64-bit integer. Names are
// matched by exact case, so "CPU" is no metric.
TEST_F(ToolsFixture, ArgumentErrorsNameTheArgumentAndItsRange) {
    struct Case {
        const char* tool;
        const char* args;
        const char* message;
    } cases[] = {
        {"get_top_processes", R"({"limit":0})", "\"limit\" must be a whole number from 1 to 25."},
        {"get_top_processes", R"({"limit":26})", "\"limit\" must be a whole number from 1 to 25."},
        {"get_top_processes", R"({"limit":2.5})", "\"limit\" must be a whole number from 1 to 25."},
        {"get_top_processes", R"({"limit":"5"})", "\"limit\" must be a whole number from 1 to 25."},
        {"get_top_processes", R"({"limit":18446744073709551615})",
         "\"limit\" must be a whole number from 1 to 25."},
        {"get_top_processes", R"({"sort_by":"disk"})", "\"sort_by\" must be \"cpu\" or \"memory\"."},
        {"get_top_processes", R"({"sort_by":1})", "\"sort_by\" must be \"cpu\" or \"memory\"."},
        {"get_history", R"({})", "\"metric\" is required"},
        {"get_history", R"({"metric":"CPU"})",
         "\"metric\" is required and must be one of: cpu, memory, gpu,"},
        {"get_history", R"({"metric":"cpu","range":"1d"})",
         "\"range\" must be \"1h\", \"24h\", \"7d\" or \"30d\"."},
        {"get_history", R"({"metric":"cpu","range":24})", "\"range\" must be"},
        {"no_such_tool", R"({})", "Unknown tool \"no_such_tool\"."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.args);
        Reply reply = call(c.tool, json::parse(c.args));
        EXPECT_FALSE(reply.ok);
        // rfind with position 0 tests for a prefix. The table can then give only the start of a
        // long message, such as the list of metrics, without repeating the rest.
        EXPECT_EQ(reply.error.rfind(c.message, 0), 0u) << reply.error;
    }
}

TEST_F(ToolsFixture, TopProcessesTakesItsDefaultsAndTheGroupingSetting) {
    // The first process has all its details. The second stops after the process count, so its
    // user, state and command line stay unread.
    context.source.processes = {
        {10, "firefox", 150.5, 900ull << 20, 1, "ann", "R", "/usr/bin/firefox -P x", false},
        {20, "code", 20, 400ull << 20, 1}};
    // With no arguments the tool sorts by CPU, asks for ten processes and takes grouping from the
    // setting, which is off here.
    Reply reply = call("get_top_processes");
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.json["sortBy"], "cpu");
    ASSERT_EQ(reply.json["processes"].size(), 2u);
    // Compares the whole object, so an extra member fails too: processCount must not appear while
    // grouping is off.
    EXPECT_EQ(reply.json["processes"][0], (json{{"pid", 10},
                                                {"name", "firefox"},
                                                {"cpuPercent", 150.5},
                                                {"memoryBytes", 900ull << 20},
                                                {"user", "ann"},
                                                {"state", "R"},
                                                {"commandLine", "/usr/bin/firefox -P x"},
                                                {"kernelThread", false}}));
    EXPECT_EQ(reply.json["processes"][1]["user"], nullptr) << "unread is null, not a made-up name";
    EXPECT_EQ(reply.text.rfind("Top by CPU: firefox 150% CPU", 0), 0u) << reply.text;

    // Grouping is switched through the setting because no argument of this call carries it.
    context.grouped = true;
    // 5.0 is a float with a whole value and counts as 5, whereas 2.5 is refused in the argument
    // test above.
    reply = call("get_top_processes", json{{"sort_by", "memory"}, {"limit", 5.0}});
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.json["sortBy"], "memory");
    EXPECT_EQ(reply.json["processes"][0]["processCount"], 1);
    // Stops the test here if a call is missing, since the lines below index both entries.
    ASSERT_EQ(context.source.asked.size(), 2u);
    EXPECT_EQ(context.source.asked[0].limit, 10);
    EXPECT_EQ(context.source.asked[1].sort, ProcessSort::Memory);
    EXPECT_EQ(context.source.asked[1].limit, 5);
    EXPECT_TRUE(context.source.asked[1].grouped);
}

// The dashboard's one request: each area exactly as its tool answers (null for a tool the table
// lacks), the processes as asked whatever the setting says, the hour's history only when asked.
TEST(DashboardRequest, EveryAreaAsItsToolAnswersAndTheProcessesAsAsked) {
    FakeToolContext context;
    // A pointer because of a cycle: the dashboard handler calls the other tools through
    // AgentTools, which can only be built once the table holding that handler is complete.
    std::unique_ptr<AgentTools> tools;
    ToolTable table;
    addContextTools(table, context);
    // The lambda captures the pointer by reference and follows it when a request arrives. It must
    // not run before tools is assigned below, as the pointer is still null until then.
    addDashboardRequest(table, context,
                        [&](std::string_view tool, const json& args) { return tools->call(tool, args); });
    tools = std::make_unique<AgentTools>(std::move(table));
    context.source.processes = {{10, "firefox", 15, 900ull << 20, 1, "ann", "R", "firefox", false}};

    // As the socket reads it: the request's own arguments are kept like the tools' arguments.
    Reply reply(tools->handleRequestLine(
        R"({"id":1,"tool":"dashboard","args":{"sort_by":"memory","grouped":true,"limit":150}})"));
    ASSERT_TRUE(reply.ok) << reply.error;
    // Each area must equal what a direct call to that tool returns. These direct calls ask the
    // context for data as well, which matters for the counts taken below.
    for (const char* tool : {"get_cpu", "get_memory", "get_thermals", "get_network", "get_insights"})
        EXPECT_EQ(reply.json["areas"][tool], Reply(tools->call(tool, json::object())).json) << tool;
    EXPECT_TRUE(reply.json["areas"]["get_fan_status"].is_null()) << "no fan tools in this table";
    EXPECT_EQ(reply.json["processes"]["processes"][0]["user"], "ann");
    EXPECT_EQ(reply.json["processes"]["sortBy"], "memory");
    EXPECT_EQ(reply.json["processes"]["grouped"], true);
    // One entry, although every area was answered twice: none of the areas compared above measures
    // processes, so this one comes from the dashboard itself.
    ASSERT_EQ(context.source.asked.size(), 1u);
    // 150 is far over the 25 that get_top_processes allows; the dashboard has its own range, which
    // ends at 200.
    EXPECT_EQ(context.source.asked[0].limit, 150);
    EXPECT_TRUE(context.source.asked[0].grouped) << "grouped as asked, the setting being off";
    EXPECT_FALSE(reply.json.contains("history"));
    // Taken after the loop so that it includes the history read by the direct get_insights call as
    // well as by the dashboard's own.
    const std::size_t areasAsked = context.asked.size();  // the insights read the history too

    Reply withHistory(tools->handleRequestLine(R"({"tool":"dashboard","args":{"history":true}})"));
    ASSERT_TRUE(withHistory.ok);
    EXPECT_EQ(withHistory.json["history"].size(), 5u);
    EXPECT_TRUE(withHistory.json["history"]["hottestTemperature"].is_array());
    // Guards the end() - 5 below. The second request reads the areas' history again before its
    // five series, so the total may exceed areasAsked + 5.
    ASSERT_GE(context.asked.size(), areasAsked + 5);
    const std::vector<std::pair<HistoryMetric, HistoryRange>> lastHour(context.asked.end() - 5,
                                                                       context.asked.end());
    EXPECT_EQ(lastHour, (std::vector<std::pair<HistoryMetric, HistoryRange>>{
                            {HistoryMetric::Cpu, HistoryRange::Hour},
                            {HistoryMetric::Memory, HistoryRange::Hour},
                            {HistoryMetric::HottestTemperature, HistoryRange::Hour},
                            {HistoryMetric::Download, HistoryRange::Hour},
                            {HistoryMetric::Upload, HistoryRange::Hour}}))
        << "one hour for each sparkline, after the areas";
    // The second request named no limit, sort or grouping, so entry 1 shows the dashboard's
    // defaults: 50 processes, by CPU, ungrouped.
    EXPECT_EQ(context.source.asked[1].limit, 50);
    EXPECT_EQ(context.source.asked[1].sort, ProcessSort::Cpu);
    EXPECT_FALSE(context.source.asked[1].grouped);

    // Both ends of the limit range, 0 and 201, one wrong type or value for each other argument,
    // and arguments that are not an object at all.
    for (const char* args : {R"({"limit":0})", R"({"limit":201})", R"({"grouped":"yes"})",
                             R"({"sort_by":"disk"})", R"({"history":1})", "[]"}) {
        Reply refused(tools->call(kDashboardRequest, json::parse(args)));
        EXPECT_FALSE(refused.ok) << args;
    }
    // Still the two entries of the accepted requests, so arguments are checked before processes
    // are measured.
    EXPECT_EQ(context.source.asked.size(), 2u) << "a refused request measures nothing";
}

// Pins down the member names that clients rely on. A member must be present even when its value is
// null, so a missing reading never changes the shape of a reply.
TEST_F(ToolsFixture, EveryReadOnlyToolAnswersWithItsMembers) {
    struct Case {
        const char* tool;
        std::vector<const char*> members;
    } cases[] = {
        {"get_system_summary",
         {"cpuPercent", "memoryPercent", "memoryPressure", "gpuPercent", "startupDiskUsedPercent", "battery",
          "cpuTemperatureCelsius", "fanRpm", "downloadBytesPerSec", "uploadBytesPerSec"}},
        {"get_cpu",
         {"totalPercent", "userPercent", "systemPercent", "cores", "performanceCoresPercent",
          "efficiencyCoresPercent", "frequencyMHz", "throttled", "loadAverages", "tasks", "uptimeSeconds"}},
        {"get_memory",
         {"totalBytes", "usedBytes", "usedPercent", "appBytes", "wiredBytes", "compressedBytes",
          "cachedBytes", "freeBytes", "swapUsedBytes", "swapTotalBytes", "pressure"}},
        {"get_gpu", {"gpus"}},
        {"get_thermals",
         {"sensors", "cpuTemperatureCelsius", "gpuTemperatureCelsius", "fans", "activeCurve", "power"}},
        {"get_battery",
         {"hasBattery", "percent", "charging", "pluggedIn", "timeRemainingMinutes", "cycleCount",
          "maximumCapacityPercent", "temperatureCelsius", "health", "devices"}},
        {"get_disks", {"volumes", "readBytesPerSec", "writeBytesPerSec", "drives"}},
        {"get_network",
         {"online", "downloadBytesPerSec", "uploadBytesPerSec", "interfaces", "privateIP", "publicIP"}},
        {"get_insights", {"insights"}},
        {"get_history", {"metric", "unit", "range", "min", "avg", "max", "maxAt", "latest", "points"}},
    };
    // get_history is the exception in this loop: it refuses a call without a metric, so it is
    // given one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        Reply reply =
            call(c.tool, std::string(c.tool) == "get_history" ? json{{"metric", "cpu"}} : json::object());
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_FALSE(reply.text.empty());
        ASSERT_TRUE(reply.json.is_object());
        for (const char* member : c.members) EXPECT_TRUE(reply.json.contains(member)) << member;
    }
    auto summary = call("get_system_summary").json;
    // An exact comparison: the summary carries only these three battery members, and the full set
    // is left to get_battery.
    EXPECT_EQ(summary["battery"], (json{{"hasBattery", true}, {"percent", 77.0}, {"charging", true}}));
    EXPECT_EQ(summary["fanRpm"], 2000.0);
    EXPECT_EQ(call("get_gpu").json["gpus"][0]["memoryTotalBytes"], 8ull << 30);
    EXPECT_EQ(call("get_battery").json["health"], "Good");
    EXPECT_EQ(call("get_disks").json["drives"][0]["smartStatus"], "Verified");
    const json cpu = call("get_cpu").json;
    EXPECT_EQ(cpu["cores"].size(), 4u);
    // The laptop's first load average is 1.254, so 1.25 shows rounding to two decimals.
    EXPECT_EQ(cpu["loadAverages"], json::array({1.25, 0.5, 0.25}));
    EXPECT_EQ(cpu["tasks"], (json{{"total", 412}, {"runnable", 3}}));
    // The uptime is 3725.9 seconds and comes out as 3725: the fraction is dropped, not rounded up
    // to 3726.
    EXPECT_EQ(cpu["uptimeSeconds"], 3725);
}

TEST_F(ToolsFixture, ReadingsTheMachineLacksAreNullAndTheTextSaysSo) {
    // Replaces the laptop after the tools were built, which works because they ask the context
    // afresh on each call.
    context.readings = app::testing::bareReadings();
    auto summary = call("get_system_summary");
    for (const char* member : {"gpuPercent", "cpuTemperatureCelsius", "fanRpm", "downloadBytesPerSec"})
        EXPECT_TRUE(summary.json[member].is_null()) << member;
    // The battery object stays in place when there is no battery. Only hasBattery is false, and
    // the values that cannot be known are null.
    EXPECT_EQ(summary.json["battery"],
              (json{{"hasBattery", false}, {"percent", nullptr}, {"charging", nullptr}}));
    EXPECT_NE(summary.text.find("GPU not available on this machine"), std::string::npos) << summary.text;
    EXPECT_NE(summary.text.find("no battery"), std::string::npos);

    auto gpu = call("get_gpu");
    // An empty array rather than null, so a client can loop over it without a special case.
    EXPECT_EQ(gpu.json["gpus"], json::array());
    EXPECT_EQ(gpu.text, "No GPU was found on this machine.");
    auto battery = call("get_battery");
    EXPECT_EQ(battery.json["hasBattery"], false);
    EXPECT_TRUE(battery.json["cycleCount"].is_null());
    EXPECT_EQ(battery.text, "This machine has no battery.");
    auto cpu = call("get_cpu");
    for (const char* member : {"frequencyMHz", "loadAverages", "tasks", "uptimeSeconds"})
        EXPECT_TRUE(cpu.json[member].is_null()) << member;
    EXPECT_NE(cpu.text.find("Clock speed not available on this machine"), std::string::npos);
}

TEST_F(ToolsFixture, HistoryReportsHowLittleDataThereIs) {
    // With no samples the call still succeeds: metric, unit and range are filled in, the average
    // is null, and the text explains why.
    context.series.sampleCount = 0;
    auto empty = call("get_history", json{{"metric", "gpuTemperature"}, {"range", "7d"}});
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.json["metric"], "gpuTemperature");
    EXPECT_EQ(empty.json["unit"], "celsius");
    EXPECT_EQ(empty.json["range"], "7d");
    EXPECT_TRUE(empty.json["avg"].is_null());
    EXPECT_EQ(empty.text.rfind("No gpuTemperature history in the last 7d yet", 0), 0u);

    context.series = HistorySeries{};
    context.series.sampleCount = 24;
    // The first sample is 120 seconds old, which gives the "2 minutes" in the text at the end
    // although the range covers a whole day.
    context.series.firstAt = kNow - 120;
    context.series.min = 1;
    context.series.avg = 2;
    context.series.max = 3;
    context.series.maxAt = kNow - 60;
    context.series.latest = 2;
    context.series.points = {{kNow - 90, 1.5}, {kNow - 30, 2.5}};
    // No range is given, so the tool must fall back to a day, as the recorded request shows.
    auto some = call("get_history", json{{"metric", "download"}});
    ASSERT_TRUE(some.ok);
    EXPECT_EQ(context.asked.back(), std::make_pair(HistoryMetric::Download, HistoryRange::Day));
    EXPECT_EQ(some.json["maxAt"], "2027-01-15T07:59:00Z");
    // kNow - 90 is 90 seconds before 08:00:00, hence 07:58:30. The value 1.5 becomes 2.0 because a
    // download rate is reported in whole bytes.
    EXPECT_EQ(some.json["points"][0], (json{{"t", "2027-01-15T07:58:30Z"}, {"v", 2.0}}));
    EXPECT_NE(some.text.find("Only 2 minutes of data so far"), std::string::npos) << some.text;
}

TEST_F(ToolsFixture, BeforeTheFirstReadingToolsSaySo) {
    context.readings.reset();
    Reply reply = call("get_cpu");
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.error.find("first reading"), std::string::npos);
}

// Unknown arguments such as "note" are ignored and "args" may be left out. When "args" appears
// twice the last one counts: a limit of 99 followed by a limit of 2 passes, while a good object
// followed by an array is refused. The 600 nested brackets are reported as too deep, not as a
// non-object, so depth is judged before shape.
TEST_F(ToolsFixture, RequestLinesAreReadStrictlyAndTheirSlashMayComeEscaped) {
    struct Case {
        std::string line;
        std::string expected;  // the error, or "" for ok
    } cases[] = {
        {R"({"id":1,"tool":"get_cpu","args":{}})", ""},
        {R"({"id":1,"tool":"get_history","args":{"metric":"cpu","range":"24h","note":"a\/b"}})", ""},
        {R"({"id":1,"tool":"get\/cpu","args":{}})", "Unknown tool \"get/cpu\"."},
        {R"({"tool":"get_cpu"})", ""},
        {"not json", "The request is not a JSON object."},
        {"[1,2]", "The request is not a JSON object."},
        {R"({"id":1,"args":{}})", "The request does not name a tool."},
        {R"({"id":1,"tool":5,"args":{}})", "The request does not name a tool."},
        {R"({"id":1,"tool":"get_cpu","args":[]})", "The request's \"args\" must be a JSON object."},
        {std::string(600, '[') + std::string(600, ']'), "The request is nested too deeply."},
        // The parser would stop at a NUL and answer what came before; the bridge refuses it too.
        {std::string(R"({"tool":"get_cpu"})") + '\0' + "GARBAGE{{{", "The request is not a JSON object."},
        {std::string(R"({"tool":"get_cpu"})") + '\0', "The request is not a JSON object."},
        {R"({"tool":"get_cpu"} {"tool":"get_cpu"})", "The request is not a JSON object."},
        {R"({"tool":"get_top_processes","args":{"limit":[3]}})",
         "\"limit\" must be a whole number from 1 to 25."},
        {R"({"tool":"get_top_processes","args":{"limit":{"n":3}}})",
         "\"limit\" must be a whole number from 1 to 25."},
        {R"({"tool":"get_history","args":{"metric":"cpu"},"args":[]})",
         "The request's \"args\" must be a JSON object."},
        {R"({"tool":"get_top_processes","args":{"limit":99},"args":{"limit":2}})", ""},
        {"{\"tool\":\"\xff\xfe\"}", "The request is not a JSON object."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Reply reply(tools.handleRequestLine(c.line));
        EXPECT_EQ(reply.ok, c.expected.empty());
        EXPECT_EQ(reply.error, c.expected);
        // Success or failure, the line sent back must itself be valid JSON, and its "ok" must
        // agree with the result.
        auto parsed = json::parse(reply.line());
        EXPECT_EQ(parsed["ok"], reply.ok);
    }
}

// The bridge's bounds: 100,000 values and 512 levels pass, one more is refused; what the tools
// never read (unnamed members, containers inside arguments) may be as large as the line allows.
TEST_F(ToolsFixture, RequestLinesAreReadWithinTheBridgesBounds) {
    // The four are the outer object, the tool name, the args object and the note array. So 99,996
    // zeros make exactly 100,000 values, and one more zero goes over.
    const auto withZeros = [](std::size_t zeros) {  // 4 values besides the zeros
        std::string line = R"({"tool":"get_cpu","args":{"note":[)";
        for (std::size_t i = 0; i < zeros; ++i) line += i ? ",0" : "0";
        return line + "]}}";
    };
    // The outer object and args are two levels themselves, so 510 arrays reach the limit of 512
    // and 511 arrays make 513.
    const auto nested = [](std::size_t levels) {  // 3 levels besides the arrays
        return R"({"tool":"get_cpu","args":{"note":)" + std::string(levels, '[') + std::string(levels, ']') +
               "}}";
    };
    struct Case {
        const char* name;
        std::string line;
        std::string expected;
    } cases[] = {
        {"100,000 values", withZeros(foundation::kMaxJsonValues - 4), ""},
        {"100,001 values", withZeros(foundation::kMaxJsonValues - 3),
         "The request holds more than 100,000 values."},
        {"512 levels", nested(foundation::kMaxJsonDepth - 2), ""},
        {"513 levels", nested(foundation::kMaxJsonDepth - 1), "The request is nested too deeply."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply(tools.handleRequestLine(c.line));
        EXPECT_EQ(reply.ok, c.expected.empty());
        EXPECT_EQ(reply.error, c.expected);
    }
    // Only what some tool's schema names is kept, and a container there stays empty.
    AgentRequest read =
        readAgentRequest(R"({"id":1,"tool":"x","args":{"limit":[1,[2]],"big":[1,2,3],"rpm":7}})");
    ASSERT_FALSE(read.refusal);
    ASSERT_TRUE(read.args);
    // "big" is dropped because no tool names it, while "rpm" is kept even though tool "x" is
    // unknown: the names are pooled over the tools. "limit" keeps its type but loses its contents,
    // which is enough for the tool to refuse it later as not a number.
    EXPECT_EQ(*read.args, (json{{"limit", json::array()}, {"rpm", 7}}));
}

// The application's own texts say what is true on Linux; the bridge's catalog keeps its words.
TEST_F(ToolsFixture, RepliesNameNothingOfAnotherPlatform) {
    const char* foreign[] = {"this Mac", "macOS", "AirPods", "Screen Recording", "\u203a", "Mac's"};
    // Emptier still than bareReadings: nothing but the time is set, so the wording for missing
    // values is reached in as many replies as possible.
    MachineReadings bare;
    bare.takenAtUnixSeconds = kNow;
    for (const auto& readings : {app::testing::laptopReadings(), bare}) {
        context.readings = readings;
        for (const auto& tool : AgentToolCatalog::tools()) {
            SCOPED_TRACE(std::string(tool.name));
            json args = tool.name == "get_history" ? json{{"metric", "memory"}} : json::object();
            // The second set gives wrong types on purpose, to bring out the argument errors as
            // well as the ordinary answers.
            for (const json& given : {args, json{{"limit", "x"}, {"metric", 1}, {"curve", 2}}}) {
                Reply reply = call(std::string(tool.name), given);
                // Text, error and JSON are searched together, so a tool that fails, or that this
                // table does not hold, has its message checked too.
                const std::string said = reply.text + "\n" + reply.error + "\n" + reply.json.dump();
                for (const char* word : foreign)
                    EXPECT_EQ(said.find(word), std::string::npos) << word << ": " << said;
            }
        }
    }
}

TEST(ReplyLine, FailureAndSuccessLinesHaveExactlyTheirMembers) {
    // Compared as raw text. The JSON library writes object members in alphabetical order, which is
    // why "error" comes before "ok" and "text" comes last below.
    EXPECT_EQ(replyLine(toolError(ErrorKind::InvalidArgument, "bad \"x\"")),
              R"({"error":"bad \"x\"","ok":false})");
    EXPECT_EQ(replyLine(ToolAnswer{"fine", json{{"a", 1}}}), R"({"json":{"a":1},"ok":true,"text":"fine"})");
    // A process name that is not UTF-8 cannot break the reply line.
    auto line = replyLine(ToolAnswer{"name \xff", json{{"name", "\xff"}}});
    // With exceptions turned off, parse returns a discarded value for bad input. The library's
    // plain dump throws on a byte such as ff, so replyLine has to handle such bytes itself.
    EXPECT_FALSE(json::parse(line, nullptr, false).is_discarded());
}

// Each case changes one thing on an otherwise calm laptop and expects exactly one insight from it.
TEST(Insights, ThresholdsGiveTheirSeverities) {
    struct Case {
        const char* name;
        // Gets both the inputs and the readings, since some rules look at recent samples or
        // history and others at the current reading.
        std::function<void(InsightInputs&, MachineReadings&)> change;
        const char* kind;
        InsightSeverity severity;
    } cases[] = {
        {"cpu saturated",
         [](InsightInputs& in, MachineReadings&) {
             // Three samples five seconds apart, at kNow, kNow - 5 and kNow - 10, all at 92
             // percent: sustained load, which is critical.
             for (int i = 0; i < 3; ++i) {
                 RecentSample s{kNow - i * 5, {}};
                 s.values[static_cast<std::size_t>(HistoryMetric::Cpu)] = 92;
                 in.recent.push_back(s);
             }
         },
         "cpu", InsightSeverity::Critical},
        {"cpu spike",
         [](InsightInputs& in, MachineReadings&) {
             // A peak of 99 percent ten minutes ago, with the current load at 42 and no recent
             // samples, is over already and so only worth an Info.
             HistorySeries hour;
             hour.sampleCount = 10;
             hour.max = 99;
             hour.maxAt = kNow - 600;
             in.cpuLastHour = hour;
         },
         "cpu", InsightSeverity::Info},
        {"memory pressure",
         [](InsightInputs&, MachineReadings& r) { r.memory.pressure = MemoryPressure::Warning; }, "memory",
         InsightSeverity::Warning},
        {"throttled", [](InsightInputs&, MachineReadings& r) { r.cpu.throttled = true; }, "thermal",
         InsightSeverity::Critical},
        {"hot cpu", [](InsightInputs&, MachineReadings& r) { r.thermal.cpuTemperatureCelsius = 88; },
         "thermal", InsightSeverity::Warning},
        {"worn battery", [](InsightInputs&, MachineReadings& r) { r.battery.maximumCapacityPercent = 55; },
         "battery", InsightSeverity::Critical},
        {"full disk", [](InsightInputs&, MachineReadings& r) { r.disks.volumes[0].usedPercent = 91; }, "disk",
         InsightSeverity::Warning},
        {"upload burst",
         [](InsightInputs& in, MachineReadings&) {
             // 8 MiB a second is 8,388,608 bytes, about 84 times the day's average of 100,000 set
             // below.
             RecentSample s{kNow, {}};
             s.values[static_cast<std::size_t>(HistoryMetric::Upload)] = 8.0 * 1024 * 1024;
             in.recent.push_back(s);
             HistorySeries day;
             day.sampleCount = 5000;
             day.avg = 100'000;
             in.uploadDay = day;
         },
         "network", InsightSeverity::Info},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so one case's change cannot leak into the next.
        MachineReadings readings = app::testing::laptopReadings();
        InsightInputs inputs;
        c.change(inputs, readings);
        // inputs holds only a pointer, so readings must stay alive until computeInsights returns.
        inputs.now = &readings;
        auto insights = computeInsights(inputs);
        // Exactly one also proves that the unchanged laptop adds nothing: its battery at 80
        // percent of design and its disk at 80 percent full raise no insight.
        ASSERT_EQ(insights.size(), 1u);
        EXPECT_EQ(insights[0].kind, c.kind);
        EXPECT_EQ(insights[0].severity, c.severity);
        EXPECT_FALSE(insights[0].suggestion.empty());
    }
    MachineReadings calm = app::testing::laptopReadings();
    InsightInputs none;
    none.now = &calm;
    // Recent samples and history are both missing here, which must count as nothing to report and
    // not as a problem.
    EXPECT_TRUE(computeInsights(none).empty());
    EXPECT_EQ(insightsReply({}).text.rfind("No problems found", 0), 0u);
}

}  // namespace
}  // namespace tessary::app
