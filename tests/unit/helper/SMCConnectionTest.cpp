/*
 * Checks SMC access from the bottom up: packing key names into integers, converting fan speeds to
 * and from key bytes, and the exact records a connection sends. The connection tests queue replies
 * in a fake transport in the order the calls will take them, then compare what was sent with
 * records built at fixed offsets. A read or a write takes two calls, where the size and type
 * answered to the first steer the second. A capture sink receives the log, through which writes
 * report their outcome.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Services/Collectors/SMCConnection.hpp"
#include "platform/log/Logger.hpp"
#include "tests/unit/helper/RecordingTransport.hpp"

namespace tessary {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::RecordingTransport;

// Builds the record a call is expected to send, byte by byte at the documented offsets.
smc::Record expectedRecord(const char* key, std::uint8_t command, std::uint32_t dataSize = 0,
                           std::uint32_t dataType = 0, const Bytes& bytes = {}) {
    // Starts as all zeros, so comparing whole records also catches stray data in fields a call
    // should leave alone.
    smc::Record record{};
    const std::uint32_t code = stringToFourCharCode(key);
    // Stored with the low byte first: "F0Tg" is 0x46305467 and lies in bytes 0 to 3 as 67 54 30
    // 46.
    RecordingTransport::store32(record, 0, code);
    RecordingTransport::store32(record, 28, dataSize);
    RecordingTransport::store32(record, 32, dataType);
    record[42] = command;
    // There is no bound here, so callers must pass at most 32 bytes, the length of the value
    // field.
    for (std::size_t i = 0; i < bytes.size(); ++i) record[48 + i] = bytes[i];
    return record;
}

// The first character is the highest byte, and the trailing space counts: 66 6C 74 20 is "flt ".
constexpr std::uint32_t kFlt = 0x666C7420;
constexpr std::uint32_t kFpe2 = 0x66706532;
constexpr std::uint32_t kUi8 = 0x75693820;
constexpr std::uint32_t kOther = 0x75693332;  // "ui32": neither float nor fpe2

TEST(FourCharCodeTest, PacksTheFirstFourBytesLeftAligned) {
    struct Case {
        std::string name;
        std::uint32_t code;
    } cases[] = {
        {"", 0},
        {"ab", 0x61620000},
        {"F0Tg", 0x46305467},
        {"F0TgX", 0x46305467},
        {"F12Tg", stringToFourCharCode("F12T")},
        {"flt ", kFlt},
        {"\xC3\xA9", 0xC3A90000},  // é contributes its two UTF-8 bytes
    };
    // Short names are filled with zeros on the right, and bytes past the fourth are dropped, so
    // F12Tg and F12T share one code.
    for (const auto& c : cases) EXPECT_EQ(stringToFourCharCode(c.name), c.code) << c.name;
}

TEST(FourCharCodeTest, UnpacksAsciiAndRejectsHighBytes) {
    EXPECT_EQ(fourCharCodeToString(kFlt), "flt ");
    EXPECT_EQ(fourCharCodeToString(0x46305467), "F0Tg");
    // The length is given because a plain literal would end at the first zero byte; unpacking
    // keeps both zeros.
    EXPECT_EQ(fourCharCodeToString(0x61620000), std::string("ab\0\0", 4));
    EXPECT_EQ(fourCharCodeToString(0x80000000), "");
    // One byte of 0x80 or above empties the whole result, even after three good letters.
    EXPECT_EQ(fourCharCodeToString(0x414243FF), "");
}

TEST(RPMCodecTest, ParsesEachTypeByItsRule) {
    struct Case {
        const char* what;
        Bytes bytes;
        // The size the key claims, apart from the number of bytes that arrived. For flt both must
        // reach 4, or the result is 0.
        std::uint32_t size;
        std::uint32_t type;
        // Fractions are cut off, not rounded. Unusable input mostly gives 0, so a caller cannot
        // tell it from a fan that stands still.
        std::int64_t rpm;
    } cases[] = {
        {"fpe2 all ones", {0xFF, 0xFF}, 2, kFpe2, 16383},
        {"fpe2 one byte", {0x12}, 1, kFpe2, 0},
        {"fpe2 1200", {0x12, 0xC0}, 2, kFpe2, 1200},
        {"flt 1200", {0x00, 0x00, 0x96, 0x44}, 4, kFlt, 1200},
        {"flt fraction truncated", {0x66, 0x16, 0x96, 0x44}, 4, kFlt, 1200},
        {"flt negative", {0x00, 0x00, 0x96, 0xC4}, 4, kFlt, 0},
        {"flt size below 4", {0x00, 0x00, 0x96, 0x44}, 2, kFlt, 0},
        {"flt fewer than 4 bytes", {0x00, 0x00, 0x96}, 4, kFlt, 0},
        {"flt NaN", {0x00, 0x00, 0xC0, 0x7F}, 4, kFlt, 0},
        {"flt infinity", {0x00, 0x00, 0x80, 0x7F}, 4, kFlt, 0},
        {"flt 2^63 beyond int64", {0x00, 0x00, 0x00, 0x5F}, 4, kFlt, 0},
        {"flt 1e19 beyond int64", {0x23, 0xC7, 0x0A, 0x5F}, 4, kFlt, 0},
        {"flt 9e18 still fits", {0xD9, 0xCC, 0xF9, 0x5E}, 4, kFlt, 9000000202358128640LL},
        {"other size 4 plausible float", {0x00, 0x00, 0x96, 0x44}, 4, kOther, 1200},
        {"other 20000.0 falls back to 14.2", {0x00, 0x40, 0x9C, 0x46}, 4, kOther, 16},
        {"other 19999.9 is plausible", {0xCD, 0x3F, 0x9C, 0x46}, 4, kOther, 19999},
        {"other 0.5 falls back to 14.2", {0x00, 0x00, 0x00, 0x3F}, 4, kOther, 0},
        {"other NaN falls back to 14.2", {0x00, 0x00, 0xC0, 0x7F}, 4, kOther, 0},
        {"other infinity falls back to 14.2", {0xD9, 0xCC, 0x80, 0x7F}, 4, kOther, 13939},
        {"other size 2", {0x12, 0xC0}, 2, kOther, 1200},
        {"other one byte", {0x12}, 1, kOther, 0},
        {"no type at all", {0x12, 0xC0}, 2, 0, 1200},
    };
    // fpe2 holds quarters with the high byte first: 0x12C0 is 4800, and 4800 / 4 = 1200. With an
    // unknown type, four bytes are tried as a float first: 19999.9 is accepted, but 20000.0 is
    // not, so its first two bytes, 0x0040 = 64, are read as quarters and give 16.
    for (const auto& c : cases) EXPECT_EQ(parseRPMValue(c.bytes, c.size, c.type), c.rpm) << c.what;
}

TEST(RPMCodecTest, EncodesInTheKeysOwnType) {
    EXPECT_EQ(encodeRPMValue(1200, kFlt, 4), (Bytes{0x00, 0x00, 0x96, 0x44}));
    EXPECT_EQ(encodeRPMValue(1200, kFpe2, 2), (Bytes{0x12, 0xC0}));
    // For flt and fpe2 the type alone decides the length: size 4 still gives two bytes here, and
    // flt with size 2 gives four.
    EXPECT_EQ(encodeRPMValue(1200, kFpe2, 4), (Bytes{0x12, 0xC0}));
    // For another type the size decides: 2 selects the fixed-point form and 4 the float.
    EXPECT_EQ(encodeRPMValue(1200, kOther, 2), (Bytes{0x12, 0xC0}));
    EXPECT_EQ(encodeRPMValue(1200, kOther, 4), (Bytes{0x00, 0x00, 0x96, 0x44}));
    EXPECT_EQ(encodeRPMValue(1200, kFlt, 2), (Bytes{0x00, 0x00, 0x96, 0x44}));
    EXPECT_EQ(encodeRPMValue(20000, kFpe2, 2), (Bytes{0xFF, 0xFC}));
}

TEST(RPMCodecTest, NegativeSpeedsAreWrittenAsZero) {
    for (std::uint32_t type : {kFlt, kOther}) {
        // The comparison is by bytes, so a negative zero, which ends in 0x80, would not pass.
        EXPECT_EQ(encodeRPMValue(-1200, type, 4), (Bytes{0x00, 0x00, 0x00, 0x00})) << type;
        // INT64_MIN has no positive counterpart in 64 bits, so the clamp must not depend on
        // negating the value.
        EXPECT_EQ(encodeRPMValue(INT64_MIN, type, 4), (Bytes{0x00, 0x00, 0x00, 0x00})) << type;
    }
    EXPECT_EQ(encodeRPMValue(-1200, kFpe2, 2), (Bytes{0x00, 0x00}));
}

TEST(RPMCodecTest, FPE2SaturatesOutsideItsRange) {
    struct Case {
        std::int64_t value;
        std::array<std::uint8_t, 2> bytes;
    } cases[] = {
        {-5, {0x00, 0x00}},
        {0, {0x00, 0x00}},
        {1200, {0x12, 0xC0}},
        {2317, {0x24, 0x34}},
        {16383, {0xFF, 0xFC}},
        {65535, {0xFF, 0xFC}},
        {70000, {0xFF, 0xFC}},
        {INT64_MIN, {0x00, 0x00}},
        {INT64_MAX, {0xFF, 0xFC}},
        // Past 16383.75 a faster speed must never wrap round to a slower one.
        {16384, {0xFF, 0xFC}},
        {20000, {0xFF, 0xFC}},
        {32768, {0xFF, 0xFC}},
    };
    // The top is 16383 * 4 = 65532 = 0xFFFC. Without the limit, 20000 * 4 = 80000 would keep only
    // 14464 in 16 bits, which reads as 3616 RPM.
    for (const auto& c : cases) EXPECT_EQ(encodeFPE2(c.value), c.bytes) << c.value;
}

class SMCConnectionTest : public ::testing::Test {
protected:
    std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
    std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
    // Declared after the sink it takes, and as the last member it is also the first to be
    // destroyed.
    log::ScopedSink scopedSink{sink};
};

TEST_F(SMCConnectionTest, OpensOnceAndClosesOnDestruction) {
    {
        // The inner scope ends the connection's life so that closing can be checked; the transport
        // is shared and outlives it.
        SMCConnection smc(transport);
        EXPECT_EQ(smc.getConnection(), 0x1234u);
        EXPECT_EQ(smc.getConnection(), 0x1234u);
        EXPECT_EQ(transport->opens, 1);
        EXPECT_TRUE(transport->closed.empty());
    }
    EXPECT_EQ(transport->closed, std::vector<smc::ConnectionHandle>{0x1234});
}

TEST_F(SMCConnectionTest, RefusedOpenTriesAgainLaterAndNeverCloses) {
    {
        SMCConnection smc(transport);
        transport->refuseOpen = true;
        EXPECT_FALSE(smc.getConnection());
        transport->refuseOpen = false;
        EXPECT_EQ(smc.getConnection(), 0x1234u);
        // Refused attempts are counted too, so 2 means one refused and one granted, and none made
        // by the constructor.
        EXPECT_EQ(transport->opens, 2);
    }
    SMCConnection neverOpened(transport);
    transport->refuseOpen = true;
    EXPECT_FALSE(neverOpened.getConnection());
    EXPECT_TRUE(sink->entries().empty());
}

TEST_F(SMCConnectionTest, NoTransportIsAnAbsentService) {
    SMCConnection smc(nullptr);
    EXPECT_FALSE(smc.getConnection());
}

TEST_F(SMCConnectionTest, CallUsesSelectorTwoAndFailsOnNonzeroCode) {
    SMCConnection smc(transport);
    SMCKeyData input;
    input.key = stringToFourCharCode("TC0P");
    input.command = kSMCCommandReadKeyInfo;
    // Has to be queued before the call: with an empty script the fake answers success with an
    // all-zero record.
    transport->replyKeyInfo(2, 0x73703738, 0x90);
    // Handle 7 is passed on as given; callSMC does not open or look up a connection of its own.
    auto reply = smc.callSMC(7, input);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->dataSize, 2u);
    EXPECT_EQ(reply->attributes, 0x90);
    EXPECT_EQ(transport->selectors, std::vector<std::uint32_t>{2});
    EXPECT_EQ(transport->connections, std::vector<smc::ConnectionHandle>{7});
    EXPECT_EQ(transport->sent[0], expectedRecord("TC0P", 9));

    transport->replyCode(smc::kReturnNotPrivileged);
    EXPECT_FALSE(smc.callSMC(7, input));
}

TEST_F(SMCConnectionTest, ReadSendsKeyInfoThenReadWithTheReportedSize) {
    SMCConnection smc(transport);
    transport->replyKeyInfo(4, kFlt, 0xd4);
    // The fifth byte, 0xAA, lies past the reported size of 4 and must not appear in the value.
    transport->replyBytes({0x00, 0x00, 0x96, 0x44, 0xAA});
    auto value = smc.readSMCBytes(1, "F0Tg");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->bytes, (Bytes{0x00, 0x00, 0x96, 0x44}));
    EXPECT_EQ(value->dataSize, 4u);
    EXPECT_EQ(value->dataType, kFlt);
    ASSERT_EQ(transport->sent.size(), 2u);
    EXPECT_EQ(transport->sent[0], expectedRecord("F0Tg", 9));
    EXPECT_EQ(transport->sent[1], expectedRecord("F0Tg", 5, 4));  // dataType stays 0
    EXPECT_TRUE(sink->entries().empty());
}

TEST_F(SMCConnectionTest, ReadOfALongKeyReturnsItsFullSizeAnd32Bytes) {
    SMCConnection smc(transport);
    Bytes full(32);
    // Each byte differs, so a shifted, reordered or shortened copy would show.
    for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint8_t>(i + 1);
    transport->replyKeyInfo(40, stringToFourCharCode("ch8*"));
    transport->replyBytes(full);
    auto value = smc.readSMCBytes(1, "RPlt");
    ASSERT_TRUE(value);
    // The key says 40 but a record carries 32 value bytes, so code that uses the value must not
    // index bytes up to dataSize.
    EXPECT_EQ(value->dataSize, 40u);
    EXPECT_EQ(value->bytes, full);
}

TEST_F(SMCConnectionTest, ReadGivesNothingForUnknownKeysAndFailedCalls) {
    SMCConnection smc(transport);
    // An unknown key shows as a successful call that reports size 0, not as an error code.
    transport->replyKeyInfo(0, 0);
    EXPECT_FALSE(smc.readSMCBytes(1, "F9Mx"));
    EXPECT_EQ(transport->sent.size(), 1u);  // no read after a zero size

    transport->replyCode(smc::kReturnError);
    EXPECT_FALSE(smc.readSMCBytes(1, "F0Mx"));

    transport->replyKeyInfo(4, kFlt);
    transport->replyCode(smc::kReturnError);
    EXPECT_FALSE(smc.readSMCBytes(1, "F0Mx"));
    EXPECT_TRUE(sink->entries().empty());
}

TEST_F(SMCConnectionTest, WriteSendsTheKeysOwnSizeAndTypeWithZeroPadding) {
    SMCConnection smc(transport);
    transport->replyKeyInfo(4, kUi8, 0xd4);
    const Bytes one{0x01};
    EXPECT_TRUE(smc.writeSMCBytes(1, "F0md", one));
    ASSERT_EQ(transport->sent.size(), 2u);
    EXPECT_EQ(transport->sent[0], expectedRecord("F0md", 9));
    // One byte was given for a key of size 4: the record carries the key's own size and type, and
    // zeros fill the rest.
    EXPECT_EQ(transport->sent[1], expectedRecord("F0md", 6, 4, kUi8, {0x01, 0x00, 0x00, 0x00}));

    const auto entries = sink->entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].subsystem, "com.tessary.app");
    EXPECT_EQ(entries[0].category, "SMC");
    EXPECT_EQ(entries[0].level, log::Level::Debug);
    // The log lists the value as the caller gave it, without the padding that is sent.
    EXPECT_EQ(entries[0].message, "Write F0md: type=ui8 , size=4, attrs=0xd4, bytes=[1]");
    EXPECT_EQ(entries[1].level, log::Level::Info);
    EXPECT_EQ(entries[1].message, "Write F0md: OK");
}

TEST_F(SMCConnectionTest, WriteSendsAtMost32ValueBytes) {
    SMCConnection smc(transport);
    transport->replyKeyInfo(40, stringToFourCharCode("ch8*"), 0);
    Bytes many(40, 0x07);
    EXPECT_TRUE(smc.writeSMCBytes(1, "RPlt", many));
    // The size field still says 40 although eight of the bytes given are left out. The parentheses
    // in Bytes(32, 0x07) matter: braces would make a list of two bytes.
    EXPECT_EQ(transport->sent[1],
              expectedRecord("RPlt", 6, 40, stringToFourCharCode("ch8*"), Bytes(32, 0x07)));
    const auto messages = sink->messages();
    EXPECT_EQ(
        messages[0], "Write RPlt: type=ch8*, size=40, attrs=0x0, bytes=[" + [] {
            std::string list;
            for (int i = 0; i < 32; ++i) list += i == 0 ? "7" : ", 7";
            return list;
        }() + "]");
}

TEST_F(SMCConnectionTest, WriteFailuresAreLoggedAndReportedFalse) {
    struct Case {
        const char* what;
        std::vector<RecordingTransport::Reply> script;
        // The code is shown twice from the same 32 bits: 0xe00002c1 read as a signed number is
        // -536870207.
        std::string lastLine;
        // A count of 1 shows that no write follows a key-information call that failed or reported
        // size 0.
        std::size_t calls;
    };
    // A good first answer, size 4 and type flt, for the cases that must get as far as the write.
    RecordingTransport::Reply info;
    RecordingTransport::store32(info.output, 28, 4);
    RecordingTransport::store32(info.output, 32, kFlt);
    const Case cases[] = {
        {"key info fails", {{smc::kReturnError, {}}}, "Write F0Tg: key info read failed", 1},
        {"unknown key", {{}}, "Write F0Tg: key has 0 data size", 1},
        {"write refused",
         {info, {smc::kReturnNotPrivileged, {}}},
         "Write F0Tg: IOKit error -536870207 (0xe00002c1)",
         2},
        {"small positive code", {info, {5, {}}}, "Write F0Tg: IOKit error 5 (0x5)", 2},
    };
    for (const auto& c : cases) {
        auto fake = std::make_shared<RecordingTransport>();
        fake->script.assign(c.script.begin(), c.script.end());
        // The sink is shared by all cases, so old lines have to go before the last entry can be
        // checked.
        sink->clear();
        SMCConnection smc(fake);
        const Bytes value{0x00, 0x00, 0x96, 0x44};
        EXPECT_FALSE(smc.writeSMCBytes(1, "F0Tg", value)) << c.what;
        EXPECT_EQ(fake->sent.size(), c.calls) << c.what;
        const auto entries = sink->entries();
        ASSERT_FALSE(entries.empty()) << c.what;
        EXPECT_EQ(entries.back().level, log::Level::Error) << c.what;
        EXPECT_EQ(entries.back().message, c.lastLine) << c.what;
    }
}

TEST_F(SMCConnectionTest, EmptyWriteListsNoBytes) {
    SMCConnection smc(transport);
    transport->replyKeyInfo(2, kFpe2, 0xd4);
    // An empty value is not refused: the key's full size goes out with every value byte zero.
    EXPECT_TRUE(smc.writeSMCBytes(1, "F0Tg", Bytes{}));
    EXPECT_EQ(sink->messages()[0], "Write F0Tg: type=fpe2, size=2, attrs=0xd4, bytes=[]");
    EXPECT_EQ(transport->sent[1], expectedRecord("F0Tg", 6, 2, kFpe2));
}

}  // namespace
}  // namespace tessary
