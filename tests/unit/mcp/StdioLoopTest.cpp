/*
 * Drives runLoop over real descriptors and checks which lines reach the handler and which bytes
 * are written back. Most cases go from file to file through the fixture's run(); a packet socket
 * shows the write boundaries and a pipe without a reader shows what happens when replies can't be
 * delivered. The blank-line test and the log writer are checked on their own.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mcp/StdioLoop.hpp"
#include "platform/base/UniqueFd.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary::mcp {
namespace {

/// Runs the loop over `input` (a file) and collects what the handler saw and what was written.
class StdioLoopTest : public ::testing::Test {
protected:
    // The output file is truncated on each call, so the returned text belongs to this run alone,
    // while seen_ keeps growing across runs within one test.
    std::string run(const std::string& input, std::size_t maxLine = kMaxLineBytes) {
        const auto in = dir_.path() / "in";
        const auto out = dir_.path() / "out";
        std::ofstream(in, std::ios::binary) << input;
        UniqueFd inFd(::open(in.c_str(), O_RDONLY));
        UniqueFd outFd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        runLoop(inFd.get(), outFd.get(), handler(), maxLine);
        std::ifstream result(out, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(result)), std::istreambuf_iterator<char>());
    }

    // The returned handler captures this, so it must not outlive the fixture. The line "quiet" is
    // recorded but gets no reply, which lets a test tell "seen" from "answered".
    LineHandler handler() {
        return [this](std::string_view line) -> std::optional<std::string> {
            // Stores a copy, since the view's bytes need not stay valid after the handler returns.
            seen_.emplace_back(line);
            if (line == "quiet") return std::nullopt;
            return "<" + std::string(line) + ">";
        };
    }

    testing::TempDir dir_;
    std::vector<std::string> seen_;
};

TEST(StdioLoopBlank, OnlyTabsAndSpaceSeparatorsAreBlank) {
    for (const char* blank :
         {"", " ", "\t \t", "\xc2\xa0", "\xe3\x80\x80", "\xe2\x80\x8a", "\xe2\x80\xaf \xe1\x9a\x80"})
        EXPECT_TRUE(isBlankLine(blank)) << blank;
    // Line breaks, zero-width space (category Cf) and bytes that are not UTF-8 are content.
    for (const char* content :
         {"{}", " x ", "\r", "\v", "\f", "\xe2\x80\x8b", "\xe2\x80\xa8", "\xff", "\xc2",
          // Overlong forms of space and tab, an encoded surrogate, a value past U+10FFFF.
          "\xc0\xa0", "\xc0\x89", "\xe0\x80\xa0", "\xf0\x80\x80\xa0", "\xed\xa0\x80", "\xf4\x90\x80\x80",
          "\xc1\xa0"})
        EXPECT_FALSE(isBlankLine(content)) << content;
}

TEST_F(StdioLoopTest, LinesRepliesAndBlankLines) {
    // One carriage return before the line feed is dropped with it, but other spaces stay, so " b
    // \r\n" arrives as " b ". The last line counts although no line feed ends it.
    const std::string out = run("a\n\n  \t\n b \r\nquiet\nc\r\n\xe3\x80\x80\nlast-without-newline");
    EXPECT_EQ((std::vector<std::string>{"a", " b ", "quiet", "c", "last-without-newline"}), seen_);
    // "quiet" leaves no trace here, not even an empty line.
    EXPECT_EQ("<a>\n< b >\n<c>\n<last-without-newline>\n", out);
}

TEST_F(StdioLoopTest, EmptyInputWritesNothing) {
    EXPECT_EQ("", run(""));
    EXPECT_EQ("", run("\n\n \n"));
    EXPECT_TRUE(seen_.empty());
}

TEST_F(StdioLoopTest, OverlongLineIsAnsweredOnceAndDropped) {
    // With a limit of 100, each run of 300 bytes reaches the handler once as an empty string, so
    // its reply is "<>". The second one is answered too, although the input ends before any line
    // feed.
    const std::string out = run("first\n" + std::string(300, 'x') + "\nafter\n" + std::string(300, 'y'), 100);
    EXPECT_EQ((std::vector<std::string>{"first", "", "after", ""}), seen_);
    EXPECT_EQ("<first>\n<>\n<after>\n<>\n", out);
}

TEST_F(StdioLoopTest, ReplyAndLineFeedAreTwoWrites) {
    // A packet socket keeps write boundaries, so each write arrives as one packet.
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair));
    UniqueFd reader(pair[0]);
    UniqueFd writer(pair[1]);
    const auto in = dir_.path() / "in";
    std::ofstream(in, std::ios::binary) << "one\ntwo\n";
    UniqueFd inFd(::open(in.c_str(), O_RDONLY));
    runLoop(inFd.get(), writer.get(), handler());
    // Closing the writer makes recv return 0 once the queued packets are drained; otherwise the
    // loop below would block.
    writer.reset();
    std::vector<std::string> packets;
    char buffer[256];
    for (ssize_t n; (n = ::recv(reader.get(), buffer, sizeof buffer, 0)) > 0;)
        packets.emplace_back(buffer, n);
    EXPECT_EQ((std::vector<std::string>{"<one>", "\n", "<two>", "\n"}), packets);
}

TEST_F(StdioLoopTest, ClosedOutputEndsTheLoop) {
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe(pipeFds));
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);
    readEnd.reset();  // nobody reads the replies any more
    const auto in = dir_.path() / "in";
    std::ofstream(in, std::ios::binary) << "one\ntwo\nthree\n";
    UniqueFd inFd(::open(in.c_str(), O_RDONLY));
    // By default SIGPIPE would kill the test process on the first failed write. Ignored, it leaves
    // the write to fail with an error that the loop can act on.
    auto previous = ::signal(SIGPIPE, SIG_IGN);
    runLoop(inFd.get(), writeEnd.get(), handler());
    ::signal(SIGPIPE, previous);
    EXPECT_EQ((std::vector<std::string>{"one"}), seen_)
        << "no further tool call once replies cannot be delivered";
}

TEST(StdioLoopLog, OneLineWithPrefix) {
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair));
    UniqueFd reader(pair[0]);
    UniqueFd writer(pair[1]);
    ASSERT_TRUE(writeLog(writer.get(), "started (id, socket /s)"));
    char buffer[256];
    // A single recv takes one packet, so this passes only if prefix, message and line feed go out
    // in one write.
    const ssize_t n = ::recv(reader.get(), buffer, sizeof buffer, 0);
    EXPECT_EQ("tessary-mcp: started (id, socket /s)\n", std::string(buffer, n > 0 ? n : 0));
}

}  // namespace
}  // namespace tessary::mcp
