/*
 * Checks the length-prefixed framing over a connected socket pair. Each test works on one thread:
 * it writes a few small frames or raw bytes, which the socket buffer holds, and reads them back
 * afterwards. Raw bytes stand in for a writer that breaks off or announces too much, which
 * FramedSocket's own writeFrame would not produce. The last two tests look at the writing side.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/xpc/FramedSocket.hpp"
#include "tests/unit/xpc/XpcTestSupport.hpp"

namespace tessary::xpc {
namespace {

using testing::bytes;
using testing::socketPair;
using testing::text;

void sendRaw(int fd, const std::vector<std::uint8_t>& raw) {
    ASSERT_EQ(::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw.size()));
}

// A header with no body behind it, so a test can announce a length it does not deliver.
std::vector<std::uint8_t> header(std::uint32_t size) {
    std::vector<std::uint8_t> out(kFrameHeaderSize);
    encodeFrameHeader(size, out.data());
    return out;
}

TEST(FramedSocketTest, CarriesFramesBothWaysIncludingEmptyAndPipelined) {
    auto [a, b] = socketPair();
    FramedSocket left(std::move(a));
    FramedSocket right(std::move(b));
    ASSERT_TRUE(left.writeFrame(bytes("first")));
    // An empty body still travels as a frame of its own: the reader must report Ok with no bytes,
    // not Closed, and must not run on into the third frame.
    ASSERT_TRUE(left.writeFrame({}));
    ASSERT_TRUE(left.writeFrame(bytes("third")));

    FrameResult one = right.readFrame();
    FrameResult two = right.readFrame();
    FrameResult three = right.readFrame();
    ASSERT_EQ(one.status, FrameStatus::Ok);
    EXPECT_EQ(text(one.body), "first");
    ASSERT_EQ(two.status, FrameStatus::Ok);
    EXPECT_TRUE(two.body.empty());
    ASSERT_EQ(three.status, FrameStatus::Ok);
    EXPECT_EQ(text(three.body), "third");
}

TEST(FramedSocketTest, HeaderIsBigEndianLength) {
    std::uint8_t raw[kFrameHeaderSize];
    // Four different bytes make the order visible: the wire holds 1, 2, 3, 4, where a
    // little-endian header would start with 4.
    encodeFrameHeader(0x01020304u, raw);
    EXPECT_EQ(raw[0], 1);
    EXPECT_EQ(raw[3], 4);
    EXPECT_EQ(decodeFrameHeader(raw), 0x01020304u);
}

struct EndingCase {
    const char* name;
    std::vector<std::uint8_t> raw;  // sent before the writer closes
    FrameStatus expected;
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class FramedSocketEndingTest : public ::testing::TestWithParam<EndingCase> {};

TEST_P(FramedSocketEndingTest, ReportsHowTheStreamEnded) {
    auto [a, b] = socketPair();
    if (!GetParam().raw.empty()) sendRaw(a.get(), GetParam().raw);
    // Bytes already sent stay readable after the close, and the end of the stream follows them.
    // With the writer still open, the cut cases would leave readFrame waiting for the rest.
    a.reset();
    FramedSocket reader(std::move(b), 16);
    EXPECT_EQ(reader.readFrame().status, GetParam().expected);
}

std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The reader's limit is 16, so a 16-byte body passes and 17 is refused from the header alone, as
// no body follows it. BodyCut announces 10 bytes and delivers 3.
INSTANTIATE_TEST_SUITE_P(
    Endings, FramedSocketEndingTest,
    ::testing::Values(EndingCase{"CleanClose", {}, FrameStatus::Closed},
                      EndingCase{"HeaderCut", {0, 0}, FrameStatus::Truncated},
                      EndingCase{"BodyCut", concat(header(10), bytes("abc")), FrameStatus::Truncated},
                      EndingCase{"AtLimit", concat(header(16), std::vector<std::uint8_t>(16, 'x')),
                                 FrameStatus::Ok},
                      EndingCase{"OverLimit", header(17), FrameStatus::TooLarge},
                      EndingCase{"HugeLength", {0xff, 0xff, 0xff, 0xff}, FrameStatus::TooLarge}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FramedSocketTest, RefusesToSendOversizedBody) {
    auto [a, b] = socketPair();
    FramedSocket writer(std::move(a), 4);
    EXPECT_FALSE(writer.writeFrame(bytes("12345")));
    // A refused body must leave the writer usable: four bytes, exactly the limit, still go out.
    EXPECT_TRUE(writer.writeFrame(bytes("1234")));
}

TEST(FramedSocketTest, WritingToAVanishedPeerFailsWithoutSignal) {
    auto [a, b] = socketPair();
    b.reset();
    FramedSocket writer(std::move(a));
    // An ordinary write to a closed peer raises SIGPIPE, which by default would end the whole test
    // process.
    EXPECT_FALSE(writer.writeFrame(bytes("anyone there?")));
}

}  // namespace
}  // namespace tessary::xpc
