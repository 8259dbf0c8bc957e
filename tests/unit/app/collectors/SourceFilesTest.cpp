#include <gtest/gtest.h>

#include <memory>

#include "app/collectors/SourceFiles.hpp"
#include "platform/log/Logger.hpp"

namespace tessary::app {
namespace {

TEST(SourceFiles, CpuListsAsTheKernelWritesThem) {
    struct Case {
        const char* text;
        std::vector<int> cpus;
    } cases[] = {
        {"0-3", {0, 1, 2, 3}},
        {"0-1,4,6-7\n", {0, 1, 4, 6, 7}},
        {"5", {5}},
        {"", {}},
        {"3-1", {}},
        {"0-x", {}},
        {"-1", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseCpuList(c.text), c.cpus) << c.text;
}

TEST(SourceFiles, NamesSortByTheirNumbers) {
    std::vector<std::string> names = {"hwmon10", "hwmon2", "card1", "hwmon1", "card0-DP-1", "card0"};
    std::sort(names.begin(), names.end(), naturalLess);
    EXPECT_EQ(names,
              (std::vector<std::string>{"card0", "card0-DP-1", "card1", "hwmon1", "hwmon2", "hwmon10"}));
}

TEST(SourceFiles, NumbersRefuseTrailingText) {
    EXPECT_EQ(parseInteger(" 42\n"), 42);
    EXPECT_EQ(parseInteger("-7"), -7);
    EXPECT_FALSE(parseInteger("42 kB"));
    EXPECT_FALSE(parseInteger(""));
    EXPECT_EQ(parseNumber("2400.500"), 2400.5);
    EXPECT_FALSE(parseNumber("n/a"));
}

TEST(SourceFiles, AMissingSourceIsLoggedOnceAtDebugLevel) {
    auto sink = std::make_shared<log::CaptureSink>();
    log::ScopedSink scoped(sink);
    MissingSourceLog log("cpu");
    log.missing("/nowhere/stat");
    log.missing("/nowhere/stat");
    log.missing("/nowhere/other");
    auto entries = sink->entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].subsystem, "com.orvane.Tessary");
    EXPECT_EQ(entries[0].category, "cpu");
    EXPECT_EQ(entries[0].level, log::Level::Debug);
    EXPECT_NE(entries[0].message.find("/nowhere/stat"), std::string::npos);
}

}  // namespace
}  // namespace tessary::app
