#include <gtest/gtest.h>

#include <fstream>

#include "app/sessions/FrameLog.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary::app {
namespace {

// What MangoHud writes: two lines of system details, the header, one line per frame.
constexpr const char* kLog =
    "os,cpu,gpu,ram,kernel,driver,cpuscheduler\r\n"
    "Debian GNU/Linux 12,AMD Ryzen 5 5600X,AMD Radeon RX 6600,16G,6.1.0-13-amd64,Mesa 22.3.6,\r\n"
    "fps,frametime,cpu_load,gpu_load,cpu_temp,gpu_temp,gpu_core_clock,gpu_mem_clock,gpu_vram_used,gpu_power,"
    "ram_used,elapsed\r\n"
    "60.1,16.64,22,80,55,61,2400,875,2.1,90,5.2,16640000\r\n"
    "59.8,16.72,23,81,55,61,2400,875,2.1,90,5.2,33360000\r\n"
    "20.0,50,23,99,56,62,2400,875,2.1,90,5.2,83360000\r\n";

TEST(FrameLog, ReadsMangoHudLogs) {
    auto frames = parseMangoHudLog(kLog);
    ASSERT_TRUE(frames.ok()) << frames.error().message;
    ASSERT_EQ(frames->size(), 3u);
    EXPECT_DOUBLE_EQ((*frames)[0].frameTimeMs, 16.64);
    EXPECT_DOUBLE_EQ((*frames)[2].endMs, 83.36);
    EXPECT_DOUBLE_EQ((*frames)[2].frameTimeMs, 50);

    // Without an elapsed column the frames follow one another.
    auto bare = parseMangoHudLog("frametime\n10\n\n20.5\n");
    ASSERT_TRUE(bare.ok()) << bare.error().message;
    EXPECT_EQ(bare.value(), (std::vector<Frame>{{10, 10}, {30.5, 20.5}}));
}

TEST(FrameLog, BadFilesAreRefusedWithTheLineAtFault) {
    struct Case {
        std::string text;
        const char* message;
    };
    const std::string header = "fps,frametime,elapsed\n";
    const Case cases[] = {
        {"", "line 1: no header line"},
        {"a,b\n1,2\n", "line 2: no header line"},
        {std::string(12, '\n') + header,
         "line 10: no header line with a \"frametime\" column in the first 10 lines"},
        {header, "line 1: the log holds no frames"},
        {header + "60,16.6,16600000\n60,16.6\n", "line 3: 2 fields where the header has 3"},
        {header + "60,abc,16600000\n", "line 2: frametime \"abc\" is not a number"},
        {header + "60,0,16600000\n", "line 2: frametime \"0\""},
        {header + "60,-5,16600000\n", "line 2: frametime \"-5\""},
        {header + "60,70000,16600000\n", "line 2: frametime \"70000\""},
        {header + "60,16.6,nan\n", "line 2: elapsed \"nan\""},
        {header + "60,16.6,33200000\n60,16.6,16600000\n", "line 3: elapsed goes back in time"},
        {header + std::string("60,16.6,1\0\n", 11), "line 2: binary data"},
    };
    for (const auto& c : cases) {
        auto frames = parseMangoHudLog(c.text);
        ASSERT_FALSE(frames.ok()) << c.text;
        EXPECT_EQ(frames.error().kind, ErrorKind::InvalidArgument);
        EXPECT_EQ(frames.error().message.rfind(c.message, 0), 0u) << frames.error().message;
    }
}

TEST(FrameLog, FileErrorsNameTheFile) {
    testing::TempDir dir;
    auto missing = readMangoHudLog(dir.path() / "none.csv");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message.find("none.csv"), std::string::npos);

    const auto bad = dir.path() / "bad.csv";
    std::ofstream(bad) << "frametime\n12\nx\n";
    auto refused = readMangoHudLog(bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(
        refused.error().message,
        bad.string() + ": line 3: frametime \"x\" is not a number of milliseconds above 0 and at most 60000");
}

}  // namespace
}  // namespace tessary::app
