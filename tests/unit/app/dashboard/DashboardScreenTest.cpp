#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>

#include "app/dashboard/DashboardScreen.hpp"

namespace tessary::app {
namespace {

using nlohmann::json;

// A frame as the tools reply on a machine with `cpus` CPUs, a fan, a volume and an interface.
DashboardFrame sampleFrame(int cpus, const char* sortBy) {
    DashboardFrame frame;
    frame.fromService = true;
    frame.host = "bench";
    frame.clock = "12:00:00";
    json cores = json::array();
    // The load repeats every 11 CPUs, from 0 to 100 in tens, so a cell can be predicted: 63 % 11
    // is 8, which gives the "cpu63 80%" searched for below.
    for (int i = 0; i < cpus; ++i) cores.push_back({{"id", i}, {"percent", 10.0 * (i % 11)}});
    frame.cpu = {{"totalPercent", 42.5}, {"cores", cores}, {"frequencyMHz", 3400}, {"throttled", true}};
    frame.memory = {{"usedPercent", 50.0},
                    {"totalBytes", 16.0 * (1ull << 30)},
                    {"usedBytes", 8.0 * (1ull << 30)},
                    {"swapTotalBytes", 0},
                    {"pressure", "nominal"}};
    // The empty list here and hasBattery false further down describe absent hardware, whose areas
    // must not appear at all.
    frame.gpu = {{"gpus", json::array()}};
    frame.thermals = {{"hottestCelsius", 71.0},
                      {"sensors", {{{"chip", "k10temp"}, {"label", "Tctl"}, {"celsius", 71.0}}}},
                      {"fans",
                       {{{"id", "fan1"},
                         {"name", "CPU fan"},
                         {"rpm", 1200},
                         {"minRpm", 600},
                         {"maxRpm", 3000},
                         {"manual", false}}}}};
    frame.disks = {{"readBytesPerSec", 1024},
                   {"writeBytesPerSec", 0},
                   {"volumes", {{{"mountPoint", "/"}, {"usedPercent", 30.0}, {"totalBytes", 1e12}}}}};
    frame.network = {{"downloadBytesPerSec", 2048},
                     {"uploadBytesPerSec", 512},
                     {"publicIP", "203.0.113.9"},
                     {"interfaces", {{{"name", "eth0"}, {"up", true}, {"downloadBytesPerSec", 2048}}}}};
    frame.battery = {{"hasBattery", false}, {"devices", json::array()}};
    json processes = json::array();
    // Thirty processes are more than a 24-line screen can hold, so the list has to be cut to fit.
    for (int i = 0; i < 30; ++i)
        processes.push_back({{"pid", 100 + i},
                             {"name", "proc" + std::to_string(i)},
                             {"cpuPercent", 1.0},
                             {"memoryBytes", 4096}});
    frame.processes = {{"sortBy", sortBy}, {"grouped", false}, {"processes", processes}};
    frame.history["cpu"] = {0, 50, 100};
    return frame;
}

std::string joined(const std::vector<ScreenLine>& lines) {
    std::string text;
    // The line break keeps a search from matching text that runs over from one line into the next.
    for (const auto& line : lines) text += line.text + "\n";
    return text;
}

// Counts characters by skipping UTF-8 continuation bytes, those whose top two bits are 10. The
// degree sign is the bytes C2 B0: C2 is counted, B0 is not, so it adds one.
std::size_t characters(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

TEST(DashboardScreenTest, SmallerScreensLoseTheLowerAreasFirstAndNeverOverflow) {
    struct Case {
        int width, height, cpus;
        std::vector<const char*> shown, hidden;
    };
    // The space after a CPU name keeps "cpu3 " from matching cpu30. With 64 CPUs every cell still
    // fits, so no "more" may appear; with 200 the rest is summed up as "+N more" and cpu199 is
    // gone.
    const std::vector<Case> cases = {
        {80,
         24,
         4,
         {"CPU 42.5%", "THROTTLED", "cpu3 ", "Memory 50.0%", "Temperatures hottest", "fan CPU fan",
          "Disks read", "Network ", "public 203.0.113.9", "Processes by CPU"},
         {"GPU", "Battery"}},
        {60, 20, 4, {"CPU", "Memory", "Temperatures", "Processes by CPU"}, {}},
        {80, 12, 4, {"CPU", "Memory", "Processes by CPU"}, {"Disks", "Network"}},
        {80, 24, 64, {"CPU", "cpu0 0%", "cpu63 80%", "Network ", "Processes by CPU"}, {"more"}},
        {80, 24, 200, {"cpu0 ", "+", " more", "Processes by CPU"}, {"cpu199 "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " cpus " +
                     std::to_string(c.cpus));
        ScreenOptions options;
        options.width = c.width;
        options.height = c.height;
        const auto lines = layoutScreen(sampleFrame(c.cpus, "cpu"), options);
        const std::string text = joined(lines);
        EXPECT_LE(lines.size(), static_cast<std::size_t>(c.height));
        for (const auto& line : lines)
            EXPECT_LE(characters(line.text), static_cast<std::size_t>(c.width)) << line.text;
        for (const char* wanted : c.shown)
            EXPECT_NE(text.find(wanted), std::string::npos) << wanted << "\n" << text;
        for (const char* unwanted : c.hidden)
            EXPECT_EQ(text.find(unwanted), std::string::npos) << unwanted << "\n" << text;
    }
}

TEST(DashboardScreenTest, ProcessTitleFollowsTheSortAndScrollingMovesTheRows) {
    ScreenOptions options;
    EXPECT_NE(joined(layoutScreen(sampleFrame(2, "memory"), options)).find("Processes by memory"),
              std::string::npos);
    options.processScroll = 5;
    const std::string text = joined(layoutScreen(sampleFrame(2, "cpu"), options));
    EXPECT_EQ(text.find(" proc4\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" proc5\n"), std::string::npos) << text;
}

// The header's machine facts and the process columns come from the service's replies: load,
// uptime and tasks from get_cpu; user, state and command line per process; the kernel's own
// threads hidden until asked for; the fans' modes and the watchdog from get_fan_status.
TEST(DashboardScreenTest, MachineFactsProcessColumnsAndTheFanWatchdog) {
    DashboardFrame frame = sampleFrame(2, "cpu");
    frame.cpu["loadAverages"] = {0.52, 1.5, 2.0};
    frame.cpu["uptimeSeconds"] = 90061;
    frame.cpu["tasks"] = {{"total", 345}, {"runnable", 2}};
    json& list = frame.processes["processes"];
    list.insert(list.begin(), json{{"pid", 2},
                                   {"name", "kthreadd"},
                                   {"cpuPercent", 9.0},
                                   {"memoryBytes", 0},
                                   {"user", "root"},
                                   {"state", "S"},
                                   {"commandLine", ""},
                                   {"kernelThread", true}});
    list.insert(list.begin(), json{{"pid", 4242},
                                   {"name", "firefox"},
                                   {"cpuPercent", 12.0},
                                   {"memoryBytes", 1 << 20},
                                   {"user", "ann"},
                                   {"state", "R"},
                                   {"commandLine", "/usr/lib/firefox/firefox -P work"},
                                   {"kernelThread", false}});
    frame.fans = {{"fans", {{{"id", 0}, {"name", "Fan 0"}, {"rpm", 2100}, {"mode", "manual"}}}},
                  {"activeCurve", "Balanced"},
                  {"watchdog", {{"state", "on"}, {"celsius", 95}}}};
    ScreenOptions options;
    std::string text = joined(layoutScreen(frame, options));
    for (const char* wanted :
         {"12:00:00  up 1d 1h  load 0.52 1.50 2.00\n", "THROTTLED  345 tasks, 2 running",
          "PID USER      S   CPU%", "4242 ann       R   12.0", "firefox  /usr/lib/firefox/firefox -P work",
          "fan curve Balanced", "watchdog on (max above 95.0", "fan Fan 0 2100 RPM  manual"})
        EXPECT_NE(text.find(wanted), std::string::npos) << wanted << "\n" << text;
    EXPECT_EQ(text.find("kthreadd"), std::string::npos) << "kernel threads hidden by default\n" << text;

    options.kernelThreads = true;
    text = joined(layoutScreen(frame, options));
    EXPECT_NE(text.find("      2 root      S    9.0"), std::string::npos) << text;
    EXPECT_NE(text.find("[kthreadd]"), std::string::npos) << text;
    EXPECT_NE(text.find("kernel threads shown"), std::string::npos) << text;
}

TEST(DashboardScreenTest, AsciiScreenHasNoOtherBytes) {
    ScreenOptions options;
    options.unicode = false;
    const std::string text = joined(layoutScreen(sampleFrame(4, "cpu"), options));
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, a byte such as C2 is negative and would pass the comparison
        // without the cast.
        return static_cast<unsigned char>(c) < 0x80;
    })) << text;
    // The unit keeps its letter but loses the degree sign, which is not ASCII.
    EXPECT_NE(text.find("71.0 C"), std::string::npos) << text;
}

TEST(DashboardScreenTest, BarsAndSparklinesScaleTheirValues) {
    // Half of four cells is two. The next two calls show values outside 0 to 100 clamped, not
    // drawn past the bar's width.
    EXPECT_EQ(percentBar(50, 4, false), "##..");
    EXPECT_EQ(percentBar(150, 2, false), "##");
    EXPECT_EQ(percentBar(-5, 2, false), "..");
    EXPECT_EQ(percentBar(50, 2, true), "\u2588 ");
    // With 100 as the top, 0, 50 and 100 take the lowest, middle and highest mark. Three values
    // give three cells: the width of 8 is a limit and nothing is padded.
    EXPECT_EQ(sparkline({0, 50, 100}, 8, false, 100), "_=@");
    EXPECT_EQ(sparkline({1, 2, 3, 4}, 2, false), "*@");  // the last cells only, scaled to their top
    EXPECT_EQ(sparkline({0, 100}, 2, true, 100), "\u2581\u2588");
    // The limit counts characters: three of them take four bytes here, and the two-byte sign is
    // not split.
    EXPECT_EQ(fitText("ab\u00b0cd", 3), "ab\u00b0");
    EXPECT_EQ(fitText("ab", 4, true), "ab  ");
}

// The replies come over a socket: a member of another type than the tools give, or an area that
// is no object, leaves that value out rather than throwing out of the layout (which would end
// the dashboard with the terminal still raw).
TEST(DashboardScreenTest, RepliesOfTheWrongShapeAreLaidOutWithoutThem) {
    using Area = json DashboardFrame::*;
    const std::vector<std::pair<Area, json>> odd = {
        {&DashboardFrame::cpu,
         {{"throttled", 1}, {"tasks", 7}, {"cores", {{{"id", "0"}}, 3}}, {"uptimeSeconds", 1e300}}},
        {&DashboardFrame::cpu, {{"loadAverages", {1, "2", 3}}, {"tasks", {{"total", "many"}}}}},
        {&DashboardFrame::processes,
         {{"grouped", "yes"}, {"processes", {42, {{"kernelThread", 1}, {"pid", "7"}}}}}},
        {&DashboardFrame::processes, {{"processes", {{{"pid", 1e20}, {"name", 5}, {"cpuPercent", "lots"}}}}}},
        {&DashboardFrame::thermals, {{"sensors", {{{"celsius", "hot"}}, 1}}, {"fans", {{{"manual", "no"}}}}}},
        {&DashboardFrame::fans, {{"fans", json::array()}, {"watchdog", "on"}}},
        {&DashboardFrame::fans, {{"fans", json::array()}}},
        {&DashboardFrame::network, {{"interfaces", {{{"up", "yes"}, {"name", "eth0"}}}}}},
        {&DashboardFrame::battery, {{"hasBattery", "true"}, {"charging", 1}, {"devices", {{{"name", 3}}}}}},
        {&DashboardFrame::memory, json::array({1, 2})},
        {&DashboardFrame::insights, {{"insights", {"not an object"}}}},
    };
    for (const auto& [area, value] : odd) {
        DashboardFrame frame = sampleFrame(2, "cpu");
        frame.*area = value;
        ScreenOptions options;
        std::vector<ScreenLine> lines;
        EXPECT_NO_THROW(lines = layoutScreen(frame, options)) << value;
        EXPECT_NO_THROW((void)listedProcesses(frame, options)) << value;
        ASSERT_FALSE(lines.empty()) << value;
        EXPECT_EQ(lines.front().text.find("up "), std::string::npos) << "no uptime from 1e300 s";
    }
}

// Wide characters (CJK in a command line) take two columns, so a line is cut by columns and a
// row never spills onto the next.
TEST(DashboardScreenTest, TextIsFittedByColumnsNotCharacters) {
    const char* before = std::setlocale(LC_CTYPE, nullptr);
    const std::string saved = before ? before : "C";
    if (!std::setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
    const std::string wide = "\u6587\u4ef6";  // two wide characters, four columns
    EXPECT_EQ(textColumns(wide), 4);
    EXPECT_EQ(textColumns("e\u0301"), 1) << "a combining accent takes no column";
    EXPECT_EQ(fitText("a" + wide, 4), "a\u6587") << "the second wide character would need a fifth column";
    EXPECT_EQ(fitText(wide, 3, true), "\u6587 ");
    EXPECT_EQ(fitText("\xff\xfeok", 3), "\xff\xfeo") << "a byte that is no UTF-8 is a column of its own";

    DashboardFrame frame = sampleFrame(2, "cpu");
    std::string name;
    for (int i = 0; i < 60; ++i) name += "\u6587";
    frame.processes["processes"][0]["name"] = name;
    ScreenOptions options;
    for (const auto& line : layoutScreen(frame, options))
        EXPECT_LE(textColumns(line.text), options.width) << line.text;
    std::setlocale(LC_CTYPE, saved.c_str());
}

TEST(DashboardScreenTest, TheListScrollsToItsLastProcessAtMost) {
    DashboardFrame frame = sampleFrame(2, "cpu");
    ScreenOptions options;
    EXPECT_EQ(listedProcesses(frame, options), 30);
    frame.processes["processes"][3]["kernelThread"] = true;
    EXPECT_EQ(listedProcesses(frame, options), 29) << "a hidden kernel thread is not in the list";
    options.kernelThreads = true;
    EXPECT_EQ(listedProcesses(frame, options), 30);
}

}  // namespace
}  // namespace tessary::app
