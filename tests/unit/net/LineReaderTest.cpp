/*
 * Feeds byte streams to LineReader and checks the text of each line together with how it ended.
 * Two table-driven suites share LineCase: one uses sockets and cuts overlong lines into pieces,
 * the other uses pipes and drops them. The remaining tests look at bytes held back for the next
 * call and at deadlines, which run on a manual clock so that the expected waits are exact.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/UniqueFd.hpp"
#include "platform/net/LineReader.hpp"
#include "tests/unit/net/NetTestSupport.hpp"

namespace tessary::net {
namespace {

// The chunk sizes are mostly smaller than the data, so that lines and line feeds fall across
// several reads. The limit doesn't count the line feed: "abcd\n" fits a limit of 4.
struct LineCase {
    const char* name;
    std::vector<std::string> writes;  // each one send; then the writer closes
    std::size_t maxLine;
    std::size_t chunk;
    std::vector<std::pair<std::string, LineReader::End>> lines;  // up to and including the end
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LineReaderTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineReaderTest, SplitsTheStreamIntoBoundedLines) {
    const LineCase& c = GetParam();
    auto [writer, reader] = testing::streamPair();
    for (const std::string& piece : c.writes) testing::sendText(writer.get(), piece);
    // The pieces are already queued, so after the close the reader gets them all and then the end
    // of the stream, without blocking.
    writer.reset();
    LineReader lines(c.maxLine, c.chunk);
    for (const auto& [text, end] : c.lines) {
        LineReader::Line line = lines.next(reader.get());
        EXPECT_EQ(line.text, text);
        // Closed can come with text: an unterminated last line such as "ccc" is returned together
        // with the end, not before it.
        EXPECT_EQ(line.end, end);
    }
}

using End = LineReader::End;
// In the cutting mode nothing is lost. With a limit of 4, "abcdefgh\n" comes out as "abcd" marked
// TooLong, then "efgh" ended by its line feed, and "z" follows as usual.
INSTANTIATE_TEST_SUITE_P(
    Streams, LineReaderTest,
    ::testing::Values(
        LineCase{"OneLine", {"hello\n"}, 64, 16, {{"hello", End::LineFeed}, {"", End::Closed}}},
        LineCase{"PipelinedInOneWrite",
                 {"a\nbb\n\nccc"},
                 64,
                 16,
                 {{"a", End::LineFeed}, {"bb", End::LineFeed}, {"", End::LineFeed}, {"ccc", End::Closed}}},
        LineCase{"SplitAcrossChunks",
                 {"abcdefghij", "klmnop\nq\n"},
                 64,
                 3,
                 {{"abcdefghijklmnop", End::LineFeed}, {"q", End::LineFeed}, {"", End::Closed}}},
        LineCase{"LineOfExactlyTheLimit", {"abcd\n"}, 4, 2, {{"abcd", End::LineFeed}}},
        LineCase{"TooLongIsCutAtTheLimit",
                 {"abcdefgh\nz\n"},
                 4,
                 3,
                 {{"abcd", End::TooLong}, {"efgh", End::LineFeed}, {"z", End::LineFeed}}},
        LineCase{"NoLineFeedBeforeTheEnd", {"{\"ok\":true}"}, 64, 16, {{"{\"ok\":true}", End::Closed}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Over a pipe (read(2): recv would refuse it), an overlong line is read to its line feed and
// reported once without its bytes, and the stream goes on with the line after it.
class LineReaderDropTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineReaderDropTest, DropsOverlongLinesWholeAndGoesOn) {
    const LineCase& c = GetParam();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd reader(fds[0]);
    {
        // Scoped so that the write end closes before reading starts; an open write end would leave
        // the last read waiting. Nobody reads during the writes, so the pieces must fit in the
        // pipe's buffer.
        UniqueFd writer(fds[1]);
        for (const std::string& piece : c.writes)
            ASSERT_EQ(::write(writer.get(), piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    }
    LineReader lines(c.maxLine,
                     LineReader::Options{c.chunk, LineReader::Source::Stream, LineReader::Overlong::Drop});
    for (const auto& [text, end] : c.lines) {
        LineReader::Line line = lines.next(reader.get());
        EXPECT_EQ(line.text, text);
        EXPECT_EQ(line.end, end);
    }
}

// Each overlong line gives one empty TooLong result, however many chunks it spans: the twelve x's
// come from two writes and are reported once, before "c". If the stream ends inside such a line,
// TooLong is still reported first and Closed only by the next call.
INSTANTIATE_TEST_SUITE_P(
    Pipes, LineReaderDropTest,
    ::testing::Values(
        LineCase{"OverlongAcrossChunks",
                 {"ab\n", "xxxxxxxxxx", "xx\nc\n"},
                 4,
                 3,
                 {{"ab", End::LineFeed}, {"", End::TooLong}, {"c", End::LineFeed}, {"", End::Closed}}},
        LineCase{"OverlongWithItsLineFeedInOneChunk",
                 {"abcdefgh\nz"},
                 4,
                 64,
                 {{"", End::TooLong}, {"z", End::Closed}}},
        LineCase{"TwoOverlongInARow",
                 {"abcdefgh\nijklmnop\nq\n"},
                 4,
                 5,
                 {{"", End::TooLong}, {"", End::TooLong}, {"q", End::LineFeed}}},
        LineCase{
            "LineOfExactlyTheLimitIsKept", {"abcd\n"}, 4, 2, {{"abcd", End::LineFeed}, {"", End::Closed}}},
        LineCase{"EndInsideAnOverlongLine", {"xxxxxxxx"}, 4, 3, {{"", End::TooLong}, {"", End::Closed}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineReaderPendingTest, KeepsWhatFollowsALineForTheNextCall) {
    auto [writer, reader] = testing::streamPair();
    testing::sendText(writer.get(), "first\nsecond");
    // The writer stays open and "second" has no line feed, so next() must return "first" without
    // waiting for the rest.
    LineReader lines(64);
    EXPECT_EQ(lines.next(reader.get()).text, "first");
    EXPECT_EQ(lines.pending(), "second");
}

// A peer that sends one byte every 40 ms: each byte comes well within any per-receive
// time-out, so only a deadline for the whole line ends it.
class TricklingWaiter final : public ReadWaiter {
public:
    // Holds a reference to the clock and borrows the descriptor, so both must outlive the waiter.
    TricklingWaiter(testing::ManualClock& clock, int writer) : clock_(clock), writer_(writer) {}
    // Plays both the clock and the peer. If less than 40 ms remain, it uses up that time and
    // reports nothing to read; otherwise it moves on 40 ms and sends one byte, so the receive that
    // follows finds data.
    Result<bool> waitReadable(int, std::chrono::milliseconds timeout) override {
        waits.push_back(timeout);
        constexpr std::chrono::milliseconds kGap{40};
        if (timeout < kGap) {
            clock_.advance(timeout);
            return false;
        }
        clock_.advance(kGap);
        testing::sendText(writer_, "x");
        return true;
    }
    // The time-outs asked for, in order, so a test can see whether the remaining time shrinks.
    std::vector<std::chrono::milliseconds> waits;

private:
    testing::ManualClock& clock_;
    int writer_;
};

TEST(LineReaderDeadlineTest, ATricklingPeerCannotStretchALinePastItsDeadline) {
    using namespace std::chrono_literals;
    auto [writer, reader] = testing::streamPair();
    testing::ManualClock clock;
    TricklingWaiter waiter(clock, writer.get());
    LineReader lines(64, 1);
    // The deadline is a point in time for the whole line. The waits are 100, 60 and 20 ms; the
    // first two bring a byte each, and the third is shorter than the gap, so the read fails at
    // exactly 100 ms.
    LineReader::Line line = lines.next(reader.get(), {clock.now() + 100ms, clock, waiter});
    EXPECT_EQ(line.end, LineReader::End::Failed);
    EXPECT_EQ(line.error.kind, ErrorKind::Timeout);
    // The bytes received before the time-out are returned along with the error.
    EXPECT_EQ(line.text, "xx");
    EXPECT_EQ(waiter.waits, (std::vector<std::chrono::milliseconds>{100ms, 60ms, 20ms}));
}

TEST(LineReaderDeadlineTest, ALineThatArrivesInTimeIsReturnedAndAFullBufferNeedsNoWait) {
    using namespace std::chrono_literals;
    auto [writer, reader] = testing::streamPair();
    testing::ManualClock clock;
    testing::ManualWaiter waiter(clock);
    testing::sendText(writer.get(), "one\ntwo\n");
    LineReader lines(64);
    // Used for both calls, so the second one starts with a deadline that has already passed.
    const LineReader::Deadline deadline{clock.now() + 100ms, clock, waiter};
    EXPECT_EQ(lines.next(reader.get(), deadline).text, "one");
    clock.advance(200ms);  // past the deadline, but the second line is held already
    LineReader::Line second = lines.next(reader.get(), deadline);
    EXPECT_EQ(second.text, "two");
    EXPECT_EQ(second.end, LineReader::End::LineFeed);
    // The only wait was for "one"; the same receive brought "two", which was then returned without
    // asking the waiter.
    EXPECT_EQ(waiter.waits.size(), 1u);
}

}  // namespace
}  // namespace tessary::net
