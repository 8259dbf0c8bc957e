/*
 * Checks the printf-style formatter and the path of a log entry from `Logger` to the current sink.
 * The formatter tests compare finished strings, including annotations in braces and malformed
 * formats. The logger tests install a `CaptureSink` through a `ScopedSink` and read back what
 * arrived, so the scope object must stay alive while messages are logged.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/log/Logger.hpp"

namespace tessary::log {
namespace {

struct FormatCase {
    std::string expected;
    std::string actual;
};

TEST(FormatMessage, UnderstandsUnifiedLoggingAnnotations) {
    // The strings are formatted while this table is built; the loop only compares. An annotation
    // such as `bool` changes the output, so 1 prints as `true`, while `public` and `private` leave
    // the text as it is. 0xE00002C1 does not fit a positive 32-bit int and prints as -536870207.
    const FormatCase cases[] = {
        {"F0md write: OK (manual=true, attempt 4)",
         formatMessagef("%{public}s write: OK (manual=%{bool,public}d, attempt %{public}ld)", "F0md", 1, 4L)},
        {"flag=false", formatMessagef("flag=%{bool}d", 0)},
        {"F1Tg write: OK — 3100 RPM (attempt 1)",
         formatMessagef("%{public}s write: OK — %{public}ld RPM (attempt %{public}ld)", "F1Tg", 3100L, 1L)},
        {"Write F0Tg: IOKit error -536870207 (0xe00002c1)",
         formatMessagef("Write %s: IOKit error %d (0x%s)", "F0Tg", static_cast<int>(0xE00002C1), "e00002c1")},
        {"size=4, attrs=0xd4", formatMessagef("size=%u, attrs=0x%x", 4u, 0xd4u)},
        {"100% at 95.5", formatMessagef("100%% at %.1f", 95.5)},
        {"private x", formatMessagef("%{private}s", "private x")},
        {"padded [  7]", formatMessagef("padded [%3d]", 7)},
        {"null (null)", formatMessagef("null %s", static_cast<const char*>(nullptr))},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, c.actual);
}

TEST(FormatMessage, KeepsMalformedFormatsAsText) {
    // No arguments are passed, so a bad specifier has to be copied out without reading one.
    EXPECT_EQ("open %{brace", formatMessagef("open %{brace"));
    EXPECT_EQ("trailing %", formatMessagef("trailing %"));
    EXPECT_EQ("odd %y", formatMessagef("odd %y"));
}

TEST(FormatMessage, LongArgumentsAreNotCut) {
    std::string longText(5000, 'x');
    EXPECT_EQ("<" + longText + ">", formatMessagef("<%{public}s>", longText.c_str()));
}

TEST(Logger, CaptureSinkRecordsSubsystemCategoryAndLevel) {
    auto capture = std::make_shared<CaptureSink>();
    ScopedSink scope(capture);
    Logger log("com.tessary.app", "SMC");
    log.debug("Write %s: type=%s", "F0Tg", "flt ");
    log.info("Write %s: OK", "F0Tg");
    log.error("Write %s: key has 0 data size", "ZZZZ");
    auto entries = capture->entries();
    // Stops here on a wrong count, since the lines below index the entries.
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ(Level::Debug, entries[0].level);
    EXPECT_EQ(Level::Info, entries[1].level);
    EXPECT_EQ("Write F0Tg: OK", entries[1].message);
    EXPECT_EQ(Level::Error, entries[2].level);
    EXPECT_EQ("com.tessary.app", entries[2].subsystem);
    EXPECT_EQ("SMC", entries[2].category);
}

TEST(Logger, ScopedSinkRestoresThePreviousSink) {
    auto outer = std::make_shared<CaptureSink>();
    ScopedSink outerScope(outer);
    {
        auto inner = std::make_shared<CaptureSink>();
        ScopedSink innerScope(inner);
        Logger("s", "c").info("inner");
        EXPECT_EQ(1u, inner->messages().size());
    }
    Logger("s", "c").info("outer");
    // Comparing the whole list also proves that the inner message did not reach the outer sink.
    EXPECT_EQ(std::vector<std::string>{"outer"}, outer->messages());
}

}  // namespace
}  // namespace tessary::log
