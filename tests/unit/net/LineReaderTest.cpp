#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/net/LineReader.hpp"
#include "tests/unit/net/NetTestSupport.hpp"

namespace tessary::net {
namespace {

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
    writer.reset();
    LineReader lines(c.maxLine, c.chunk);
    for (const auto& [text, end] : c.lines) {
        LineReader::Line line = lines.next(reader.get());
        EXPECT_EQ(line.text, text);
        EXPECT_EQ(line.end, end);
    }
}

using End = LineReader::End;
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

TEST(LineReaderPendingTest, KeepsWhatFollowsALineForTheNextCall) {
    auto [writer, reader] = testing::streamPair();
    testing::sendText(writer.get(), "first\nsecond");
    LineReader lines(64);
    EXPECT_EQ(lines.next(reader.get()).text, "first");
    EXPECT_EQ(lines.pending(), "second");
}

}  // namespace
}  // namespace tessary::net
