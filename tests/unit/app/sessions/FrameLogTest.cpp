/*
 * Checks how the text of a MangoHud CSV log becomes frames, each an end time and a frame time in
 * milliseconds. The text goes in whole through parseMangoHudLog, in pieces through the parser's
 * feed() and finish(), or from a path through readMangoHudLog. Accepted logs come back packed, so
 * the tests unpack them with scanOf and unpackFrames before comparing. Refusals are checked by
 * kind and by message, and the line number is part of what the message must get right.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/sessions/FrameLog.hpp"
#include "platform/base/UniqueFd.hpp"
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

// With the 60 s a log may run over its session, frames ending up to 70 s after the log's start are
// accepted: 70000000000 ns passes below, 70000000001 is refused.
constexpr std::int64_t kSessionSeconds = 10;

// A refused log fails the test here and yields no frames, so the caller's own comparison goes on
// without touching a missing value.
std::vector<Frame> parsed(std::string_view text, std::int64_t sessionSeconds = kSessionSeconds) {
    auto frames = parseMangoHudLog(text, sessionSeconds);
    EXPECT_TRUE(frames.ok()) << frames.error().message;
    if (!frames.ok()) return {};
    return unpackFrames(scanOf(*frames)).value();
}

TEST(FrameLog, ReadsMangoHudLogs) {
    auto frames = parsed(kLog);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_FLOAT_EQ(frames[0].frameTimeMs, 16.64);
    // The elapsed column counts nanoseconds, so 83360000 is an end at 83.36 ms.
    EXPECT_NEAR(frames[2].endMs, 83.36, 1e-5);
    EXPECT_FLOAT_EQ(frames[2].frameTimeMs, 50);

    // Without an elapsed column the frames follow one another.
    EXPECT_EQ(parsed("frametime\n10\n\n20.5\n"), (std::vector<Frame>{{10, 10}, {30.5, 20.5}}));
    // A byte-order mark before the header, as some editors save UTF-8.
    EXPECT_EQ(parsed("\xEF\xBB\xBF"
                     "frametime,elapsed\r\n10,10000000\r\n"),
              (std::vector<Frame>{{10, 10}}));
    // A log may run a little past its session (the capture stopped late), and may lack a last LF.
    EXPECT_EQ(parsed("frametime,elapsed\n16,1000000000\n16,70000000000", 10).size(), 2u);
}

TEST(FrameLog, PiecesOfAnySizeGiveTheSameFrames) {
    // Pieces of 1 and 2 bytes split the three-byte mark, the CR LF pairs and the numbers, so the
    // parser has to carry an unfinished line from one feed() to the next.
    for (std::size_t size : {1u, 2u, 3u, 7u, 64u}) {
        MangoHudParser parser(kSessionSeconds);
        const std::string_view text =
            "\xEF\xBB\xBF"
            "fps,frametime,elapsed\r\n60,16.5,16500000\r\n30,33,49500000";
        for (std::size_t at = 0; at < text.size(); at += size)
            ASSERT_TRUE(parser.feed(text.substr(at, size)).ok()) << size;
        // The last line has no LF, so its frame can only be completed here.
        auto frames = parser.finish();
        ASSERT_TRUE(frames.ok()) << frames.error().message;
        EXPECT_EQ(unpackFrames(scanOf(*frames)).value(), (std::vector<Frame>{{16.5, 16.5}, {49.5, 33}}))
            << size;
    }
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
        {header + "60,0.001,16600000\n",
         "line 2: frametime \"0.001\" is not a number of milliseconds from 0.01"},
        {header + "60,-5,16600000\n", "line 2: frametime \"-5\""},
        {header + "60,70000,16600000\n", "line 2: frametime \"70000\""},
        {header + "60,inf,16600000\n", "line 2: frametime \"inf\""},
        {header + "60,16.6,nan\n", "line 2: elapsed \"nan\""},
        {header + "60,16.6,1e400\n", "line 2: elapsed \"1e400\""},
        {header + "60,16.6,33200000\n60,16.6,16600000\n", "line 3: elapsed goes back in time"},
        {header + std::string("60,16.6,1\0\n", 11), "line 2: binary data"},
        // Far past the end of a 10-second session: another recording, or not a log at all.
        {header + "60,16,0\n60,16,1e18\n",
         "line 3: the frame ends 11574.1 days after the log's start, past "
         "the end of its session (10 s long; a log may run at most 60 s longer)"},
        {header + "60,16,0\n60,16,1e300\n", "line 3: the frame ends"},
        {header + "60,16,0\n60,16,70000000001\n", "line 3: the frame ends 70 s after"},
        {"frametime\n16\n" + std::string(80'000, '5'), "line 3: longer than 65536 bytes"},
    };
    for (const auto& c : cases) {
        auto frames = parseMangoHudLog(c.text, kSessionSeconds);
        // Cut to 80 characters, since the last case is over 80,000 long.
        ASSERT_FALSE(frames.ok()) << c.text.substr(0, 80);
        EXPECT_EQ(frames.error().kind, ErrorKind::InvalidArgument);
        // rfind from position 0 matches only at the start, so a case may give just the beginning
        // of its message.
        EXPECT_EQ(frames.error().message.rfind(c.message, 0), 0u) << frames.error().message;
    }
}

TEST(FrameLog, ALogHoldsAtMostTheDocumentedNumberOfFrames) {
    // 1 ms frames: the cap is reached after three hours of a session long enough for them.
    MangoHudParser parser(4 * 3600);
    ASSERT_TRUE(parser.feed("frametime\n").ok());
    std::string block;
    for (int i = 0; i < 100'000; ++i) block += "1\n";
    // Starts out as success, so the loop is entered. The loop ends at the first refusal or, if
    // none comes, once more frames than the cap have been fed.
    Status fed;
    std::size_t lines = 1;
    while (fed.ok() && lines <= kMaxFrameLogFrames + 1) {
        fed = parser.feed(block);
        lines += 100'000;
    }
    ASSERT_FALSE(fed.ok());
    EXPECT_EQ(fed.error().message, "line " + std::to_string(kMaxFrameLogFrames + 2) + ": more than " +
                                       std::to_string(kMaxFrameLogFrames) +
                                       " frames (three hours at 1,000 FPS), the most a log may hold");
}

TEST(FrameLog, OnlyRegularFilesAreRead) {
    testing::TempDir dir;
    auto missing = readMangoHudLog(dir.path() / "none.csv", kSessionSeconds);
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message.find("none.csv"), std::string::npos);

    const auto bad = dir.path() / "bad.csv";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read.
    std::ofstream(bad) << "frametime\n12\nx\n";
    auto refused = readMangoHudLog(bad, kSessionSeconds);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message,
              bad.string() + ": line 3: frametime \"x\" is not a number of milliseconds from 0.01 to 60000");

    // A FIFO nobody writes to would wait for ever, /dev/zero would never end: both are refused
    // before a byte is read.
    const auto fifo = dir.path() / "fifo.csv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& path : {fifo, std::filesystem::path("/dev/zero"), dir.path()}) {
        auto frames = readMangoHudLog(path, kSessionSeconds);
        ASSERT_FALSE(frames.ok()) << path;
        EXPECT_EQ(frames.error().kind, ErrorKind::InvalidArgument) << path;
        EXPECT_NE(frames.error().message.find(path.string() + ": not a regular file"), std::string::npos)
            << frames.error().message;
    }
}

TEST(FrameLog, DashReadsStandardInput) {
    testing::TempDir dir;
    const auto log = dir.path() / "log.csv";
    std::ofstream(log) << "frametime\n10\n20\n";
    // Standard input belongs to the whole process, so the original is kept and put back for the
    // tests that follow.
    UniqueFd saved(::dup(STDIN_FILENO));
    UniqueFd input(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(saved && input);
    ASSERT_EQ(::dup2(input.get(), STDIN_FILENO), STDIN_FILENO);
    auto frames = readMangoHudLog("-", kSessionSeconds);
    // Put back before the result is checked: a failing ASSERT returns from the test at once and
    // would leave standard input on the log.
    ASSERT_EQ(::dup2(saved.get(), STDIN_FILENO), STDIN_FILENO);
    ASSERT_TRUE(frames.ok()) << frames.error().message;
    EXPECT_EQ(frames->size(), 2u);
}

}  // namespace
}  // namespace tessary::app
