/*
 * Checks the helpers that read and parse the small text files of the kernel. Most tests pass
 * strings straight to a parser or to the name ordering, and the rule they share is that bad text
 * gives an empty result, not a partial or zero one. The last two use a temporary folder to show
 * which files may be opened, and a capturing log sink to count the messages about missing sources.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "app/collectors/SourceFiles.hpp"
#include "platform/log/Logger.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary::app {
namespace {

// A bad part spoils the list: "0-x" gives no CPUs at all, not CPU 0. A range that runs backwards
// is empty, and "-1" is not taken as a negative number.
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

// Runs of digits compare by value, so hwmon2 comes before hwmon10, which plain text order would
// reverse. A name that is the beginning of another goes first, as card0 does before card0-DP-1.
TEST(SourceFiles, NamesSortByTheirNumbers) {
    std::vector<std::string> names = {"hwmon10", "hwmon2", "card1", "hwmon1", "card0-DP-1", "card0"};
    std::sort(names.begin(), names.end(), naturalLess);
    EXPECT_EQ(names,
              (std::vector<std::string>{"card0", "card0-DP-1", "card1", "hwmon1", "hwmon2", "hwmon10"}));
}

TEST(SourceFiles, NumbersRefuseTrailingText) {
    EXPECT_EQ(parseInteger(" 42\n"), 42);
    EXPECT_EQ(parseInteger("-7"), -7);
    // A unit after the number makes the whole text invalid. Space around a number, as in the first
    // case, is accepted.
    EXPECT_FALSE(parseInteger("42 kB"));
    EXPECT_FALSE(parseInteger(""));
    EXPECT_EQ(parseNumber("2400.500"), 2400.5);
    EXPECT_FALSE(parseNumber("n/a"));
}

// The usual C and C++ conversions accept "nan" and "inf" as numbers, so they need a refusal of
// their own. 1e999 is too large for a double and gives nothing, not infinity.
TEST(SourceFiles, NumbersThatAreNoReadingAreNone) {
    for (const char* text : {"nan", "NaN", "-nan", "inf", "-inf", "infinity", "1e999", "-1e999"})
        EXPECT_FALSE(parseNumber(text)) << text;
    EXPECT_EQ(parseNumber("-12.5"), -12.5);
    EXPECT_EQ(parseNumber("1e3"), 1000.0);
}

// A FIFO (or any file that is not a regular one) where a kernel file should be is never read:
// opening it for reading would wait for a writer that never comes.
TEST(SourceFiles, OnlyRegularFilesAreRead) {
    testing::TempDir dir;
    const std::string fifo = (dir.path() / "stat").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // If this opened the FIFO in the ordinary blocking way, the test would hang here and not fail.
    EXPECT_FALSE(readText(fifo));
    EXPECT_FALSE(readInteger(fifo));
    EXPECT_FALSE(readText(dir.path().string()));  // a folder

    const std::string regular = (dir.path() / "temp1_input").string();
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // it is read.
    std::ofstream(regular) << "42000\n";
    EXPECT_EQ(readInteger(regular), 42000);
}

TEST(SourceFiles, AMissingSourceIsLoggedOnceAtDebugLevel) {
    auto sink = std::make_shared<log::CaptureSink>();
    log::ScopedSink scoped(sink);
    MissingSourceLog log("cpu");
    log.missing("/nowhere/stat");
    log.missing("/nowhere/stat");
    log.missing("/nowhere/other");
    auto entries = sink->entries();
    // Three reports for two paths give two entries, so the log remembers each path and not just
    // that something was missing.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].subsystem, "com.orvane.Tessary");
    EXPECT_EQ(entries[0].category, "cpu");
    EXPECT_EQ(entries[0].level, log::Level::Debug);
    EXPECT_NE(entries[0].message.find("/nowhere/stat"), std::string::npos);
}

}  // namespace
}  // namespace tessary::app
