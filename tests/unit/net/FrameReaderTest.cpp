/*
 * Exercises FrameReader over connected stream sockets, where each frame is a four-byte length
 * followed by that many bytes. The cases cover how a stream can end, several frames sent at once,
 * idle and per-frame deadlines on a manual clock, and the processes a frame's bytes came from.
 * framed() builds the bytes to send and text() turns a received body back into a string for
 * comparison.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/net/FrameReader.hpp"
#include "platform/net/ListeningSocket.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/unit/net/NetTestSupport.hpp"

namespace tessary::net {
namespace {

using namespace std::chrono_literals;

// The header counts the body only: framed("one") is the bytes 0, 0, 0, 3 and then the three
// letters.
std::string framed(const std::string& body) {
    std::uint8_t header[kFrameHeaderSize];
    encodeFrameHeader(static_cast<std::uint32_t>(body.size()), header);
    return std::string(reinterpret_cast<const char*>(header), kFrameHeaderSize) + body;
}

std::string text(const Frame& frame) { return {frame.body.begin(), frame.body.end()}; }

TEST(FrameReaderTest, HeaderIsABigEndianLength) {
    std::uint8_t header[kFrameHeaderSize];
    // Four different byte values, so any swapped order would show.
    encodeFrameHeader(0x01020304u, header);
    EXPECT_EQ(std::vector<std::uint8_t>(header, header + 4), (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(decodeFrameHeader(header), 0x01020304u);
}

struct EndingCase {
    const char* name;
    std::string bytes;
    FrameStatus status;
};
// Without this, GoogleTest would print the parameter as a dump of its raw bytes.
void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }
class FrameReaderEndingTest : public ::testing::TestWithParam<EndingCase> {};

TEST_P(FrameReaderEndingTest, ReportsHowTheStreamEnded) {
    auto [writer, reader] = testing::streamPair();
    testing::sendText(writer.get(), GetParam().bytes);
    // Closing before the read lets the reader meet the end of the stream instead of blocking for
    // more bytes.
    writer.reset();
    FrameReader frames({16});
    EXPECT_EQ(frames.read(reader.get()).status, GetParam().status);
}

// The limit is 16 body bytes and is inclusive, so 16 pass and 17 do not. Ending before any byte is
// Closed, while ending inside a frame is Truncated: seven bytes of framed("abcdef") are the header
// and three of six body bytes. The two zero bytes need an explicit length, because a string built
// from the bare literal would stop at the first zero.
INSTANTIATE_TEST_SUITE_P(
    Endings, FrameReaderEndingTest,
    ::testing::Values(EndingCase{"Closed", "", FrameStatus::Closed},
                      EndingCase{"CutInHeader", std::string("\0\0", 2), FrameStatus::Truncated},
                      EndingCase{"CutInBody", framed("abcdef").substr(0, 7), FrameStatus::Truncated},
                      EndingCase{"TooLarge", framed(std::string(17, 'x')), FrameStatus::TooLarge},
                      EndingCase{"AtTheLimit", framed(std::string(16, 'x')), FrameStatus::Ok}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameReaderTest, PipelinedFramesComeOutOneByOne) {
    auto [writer, reader] = testing::streamPair();
    // All three frames are sent together and the writer stays open, so each read must stop at its
    // own frame's end. The empty body in the middle is a frame like the others, not an end.
    testing::sendText(writer.get(), framed("one") + framed("") + framed("three"));
    FrameReader frames({1024});
    EXPECT_EQ(text(frames.read(reader.get())), "one");
    EXPECT_EQ(text(frames.read(reader.get())), "");
    EXPECT_EQ(text(frames.read(reader.get())), "three");
}

class FrameDeadlineTest : public ::testing::Test {
protected:
    // The reader keeps pointers to the fixture's clock and waiter, so it must not outlive the
    // test.
    FrameReader reader() { return FrameReader({1024, false, &clock_, &waiter_}); }
    testing::ManualClock clock_;
    // Built from clock_, which therefore has to be declared first.
    testing::ManualWaiter waiter_{clock_};
    // The first bound limits the wait for a frame to begin, the second the time a begun frame may
    // take.
    FrameDeadlines deadlines_{60s, 10s};
};

TEST_F(FrameDeadlineTest, AFrameBegunAndNotFinishedInTimeEndsTheRead) {
    auto [writer, socket] = testing::streamPair();
    // Six bytes are the whole header and two of the six body bytes. The writer stays open, so only
    // time can end this read.
    testing::sendText(writer.get(), framed("abcdef").substr(0, 6));
    FrameReader frames = reader();
    EXPECT_EQ(frames.read(socket.get(), deadlines_).status, FrameStatus::TimedOut);
    // The frame's own 10 s counted, not the idle minute.
    ASSERT_FALSE(waiter_.waits.empty());
    EXPECT_EQ(waiter_.waits.back(), 10s);
}

TEST_F(FrameDeadlineTest, AnIdleConnectionEndsAtTheIdleBound) {
    auto [writer, socket] = testing::streamPair();
    FrameReader frames = reader();
    EXPECT_EQ(frames.read(socket.get(), deadlines_).status, FrameStatus::TimedOut);
    // One wait for the full idle bound: nothing arrived, so the shorter frame bound never came
    // into play.
    ASSERT_EQ(waiter_.waits.size(), 1u);
    EXPECT_EQ(waiter_.waits[0], 60s);
}

TEST_F(FrameDeadlineTest, AFrameInTimeIsRead) {
    auto [writer, socket] = testing::streamPair();
    testing::sendText(writer.get(), framed("in time"));
    FrameReader frames = reader();
    Frame frame = frames.read(socket.get(), deadlines_);
    EXPECT_EQ(frame.status, FrameStatus::Ok);
    EXPECT_EQ(text(frame), "in time");
}

TEST(FrameReaderCredentialsTest, NamesEverySenderOfAFrame) {
    auto [writer, socket] = testing::streamPair();
    // Must come before the first send, as bytes sent earlier carry no sender.
    ASSERT_TRUE(enableSenderCredentials(socket.get()).ok());
    const std::string whole = framed("from two processes") + framed("second");
    // A child sends the first half of the first frame, this process the rest.
    const std::size_t split = 10;
    // Four header bytes and six of the body come from the child. It leaves through _exit so that
    // it doesn't run the parent's test teardown and exit handlers.
    pid_t child = ::fork();
    if (child == 0) {
        testing::sendText(writer.get(), whole.substr(0, split));
        ::_exit(0);
    }
    int status = 0;
    // Waiting for the child puts its bytes first in the stream, which fixes the order of senders
    // checked below.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    testing::sendText(writer.get(), whole.substr(split));

    FrameReader frames({1024, true});
    Frame first = frames.read(socket.get());
    ASSERT_EQ(first.status, FrameStatus::Ok);
    EXPECT_EQ(text(first), "from two processes");
    ASSERT_EQ(first.senders.size(), 2u);
    EXPECT_EQ(first.senders[0]->pid, child);
    EXPECT_EQ(first.senders[1]->pid, ::getpid());
    // Checked for this process only; the child has already been reaped by now.
    EXPECT_TRUE(first.senders[1]->pidfd.valid());
    EXPECT_FALSE(first.unknownSender);

    // The second frame came in the same receive as the end of the first: same sender.
    Frame second = frames.read(socket.get());
    ASSERT_EQ(second.status, FrameStatus::Ok);
    ASSERT_EQ(second.senders.size(), 1u);
    EXPECT_EQ(second.senders[0]->pid, ::getpid());
}

TEST(FrameReaderCredentialsTest, BytesSentBeforeTheOptionWasOnHaveNoSender) {
    auto [writer, socket] = testing::streamPair();
    // Sent on purpose before the option is turned on: the frame still reads as Ok, but is marked
    // as having an unknown sender.
    testing::sendText(writer.get(), framed("early"));
    ASSERT_TRUE(enableSenderCredentials(socket.get()).ok());
    FrameReader frames({1024, true});
    Frame frame = frames.read(socket.get());
    ASSERT_EQ(frame.status, FrameStatus::Ok);
    EXPECT_TRUE(frame.unknownSender);
    EXPECT_TRUE(frame.senders.empty());
}

TEST(FrameReaderCredentialsTest, TheListeningSocketsOptionCoversBytesSentBeforeAccept) {
    testing::TempDir dir;
    auto address = UnixAddress::make((dir.path() / "s.sock").string());
    auto listening = ListeningSocket::bind(*address, ListenOptions{});
    ASSERT_TRUE(listening.ok());
    // Set on the listening socket before the client connects, because the client sends its frame
    // before accept returns a socket to set it on.
    ASSERT_TRUE(enableSenderCredentials(listening->fd()).ok());
    auto client = connectTo(*address);
    ASSERT_TRUE(client.ok());
    testing::sendText(client->get(), framed("before accept"));
    auto accepted = listening->accept();
    ASSERT_TRUE(accepted.ok());
    ASSERT_TRUE(enableSenderCredentials(accepted->get()).ok());
    FrameReader frames({1024, true});
    Frame frame = frames.read(accepted->get());
    ASSERT_EQ(frame.status, FrameStatus::Ok);
    // Without a recorded sender there is nothing left to compare, so the test is skipped, not
    // failed.
    if (frame.unknownSender) GTEST_SKIP() << "this kernel records senders only from accept on";
    ASSERT_EQ(frame.senders.size(), 1u);
    EXPECT_EQ(frame.senders[0]->pid, ::getpid());
}

}  // namespace
}  // namespace tessary::net
