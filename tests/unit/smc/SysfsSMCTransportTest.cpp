// The SMC transports over the kernel's applesmc and macsmc-hwmon drivers, on copies of the
// fixture trees in tests/fixtures/smc-sysfs/.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Services/Collectors/SMCConnection.hpp"
#include "platform/smc/AppleSMCSysfsTransport.hpp"
#include "platform/smc/MacSMCHwmonTransport.hpp"
#include "tests/support/SysfsFixture.hpp"
#include "tests/unit/smc/RecordHelpers.hpp"
#include "tests/unit/smc/SysfsFakes.hpp"

namespace tessary::smc {
namespace {

using tessary::testing::SysfsFixture;
using testing::KeyCursorAttributes;
using testing::makeRequest;
using testing::RefusingAttributes;
using testing::valueBytes;

constexpr std::string_view kIntel = "intel-two-fans";
constexpr std::string_view kFanControlOff = "apple-silicon-fan-control-off";
constexpr std::string_view kFanControlOn = "apple-silicon-fan-control-on";
// The directory prefixes end in a slash so that an attribute's file name can be appended directly.
constexpr std::string_view kApple = "devices/platform/applesmc.768/";
constexpr std::string_view kChip = "class/hwmon/hwmon1/";

// What one call gave back: the return code and the raw record, with accessors that decode the
// record's fields on demand.
struct Answer {
    ReturnCode code = kReturnSuccess;
    Record record{};
    std::uint32_t size() const { return loadField32(record, kDataSizeOffset); }
    std::string type() const { return fourCharName(loadField32(record, kDataTypeOffset)); }
    std::uint8_t attributes() const { return record[kAttributesOffset]; }
    // The length comes from the size field of the reply, so a reply without a size yields no
    // bytes.
    std::vector<std::uint8_t> bytes() const { return valueBytes(record, size()); }
};

// Sends one request and keeps the outcome without checking it. The request's size is that of the
// given bytes, so a read asks with size 0 and the size seen in the answer has to come from the
// transport.
Answer ask(SMCTransport& transport, ConnectionHandle handle, std::string_view key, std::uint8_t command,
           const std::vector<std::uint8_t>& bytes = {}, std::uint32_t selector = kSMCSelector) {
    Answer answer;
    // The fill makes an untouched record visible: a transport that leaves the output alone fails
    // both the field checks and the check that an error gives a zeroed record.
    answer.record.fill(0xAA);
    answer.code = transport.call(
        handle, selector, makeRequest(key, command, static_cast<std::uint32_t>(bytes.size()), {}, bytes),
        answer.record);
    return answer;
}

// Gives the two value bytes for a speed; 2000 RPM is 2000 * 4 = 8000, stored as 0x1F 0x40.
std::vector<std::uint8_t> fpe2(std::int64_t rpm) { return encodeRPMValue(rpm, fourCharCode("fpe2"), 2); }

class AppleSMCTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tree.ok());
        // Opening here means that each test starts with a valid handle; a fatal failure keeps the
        // test body from running.
        auto opened = transport.open();
        ASSERT_TRUE(opened.has_value());
        handle = *opened;
    }
    // The tree comes first because the transport is built from its root.
    SysfsFixture tree{kIntel};
    AppleSMCSysfsTransport transport{tree.root()};
    ConnectionHandle handle = 0;
};

TEST_F(AppleSMCTest, KeyInformationGivesTheTypesAndSizesOfTheDriversValues) {
    struct Case {
        const char* key;
        std::uint32_t size;
        const char* type;
        std::uint8_t attributes;
    };
    const Case cases[] = {
        {"F0Ac", 2, "fpe2", kAttributesReadOnly},
        {"F0Mn", 2, "fpe2", kAttributesReadWrite},
        {"F0Mx", 2, "fpe2", kAttributesReadOnly},
        {"F1Tg", 2, "fpe2", kAttributesReadWrite},
        {"F0Md", 1, "ui8 ", kAttributesReadWrite},
        {"F1md", 1, "ui8 ", kAttributesReadWrite},
        {"FNum", 1, "ui8 ", kAttributesReadOnly},
        {"FS! ", 2, "ui16", kAttributesReadWrite},
        {"TC0P", 2, "sp78", kAttributesReadOnly},
        {"TB0T", 2, "sp78", kAttributesReadOnly},
        {"RPlt", 8, "ch8*", kAttributesReadOnly},
        // Unknown keys: no third fan, a sensor this machine lacks, a suffix nobody maps.
        {"F2Ac", 0, "\0\0\0\0", 0},
        {"Tp01", 0, "\0\0\0\0", 0},
        {"F0Sx", 0, "\0\0\0\0", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        Answer info = ask(transport, handle, c.key, kCommandReadKeyInfo);
        // An unknown key is no error for a key-info request: the call succeeds and size 0 tells
        // that the key is absent. Reading or writing such a key does fail, with kReturnNotFound.
        EXPECT_EQ(info.code, kReturnSuccess);
        EXPECT_EQ(loadField32(info.record, kKeyOffset), fourCharCode(c.key));
        EXPECT_EQ(info.size(), c.size);
        // The length of 4 is needed for the unknown keys, whose type is four NUL characters and
        // would otherwise become an empty string.
        EXPECT_EQ(info.type(), std::string(c.type, 4));
        EXPECT_EQ(info.attributes(), c.attributes);
    }
}

TEST_F(AppleSMCTest, ReadsEncodeTheAttributesSoTheHelpersCodecsGetThemBack) {
    // Keys count fans from 0 and the driver's files count from 1, so fan2_manual shows up as F1Md,
    // and as bit 1 of the FS! mask, which then reads 0x0002.
    tree.set(std::string(kApple) + "fan2_manual", "1");
    struct Case {
        const char* key;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"F0Ac", fpe2(2000)},
        {"F0Mx", fpe2(6156)},
        {"F1Mx", fpe2(5700)},
        {"TC0P", {0x34, 0x40}},  // 52.25 °C
        {"FNum", {2}},
        {"F0Md", {0}},
        {"F1Md", {1}},
        {"FS! ", {0x00, 0x02}},
        {"RPlt", {'j', '1', '3', '7', 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        Answer read = ask(transport, handle, c.key, kCommandReadBytes);
        ASSERT_EQ(read.code, kReturnSuccess);
        EXPECT_EQ(read.bytes(), c.bytes);
    }
    Answer maximum = ask(transport, handle, "F0Mx", kCommandReadBytes);
    // Decodes with the type and size from the reply, closing the round trip: 6156 * 4 = 24624 goes
    // out as 0x6030 and comes back as 6156.
    EXPECT_EQ(parseRPMValue(maximum.bytes(), maximum.size(), fourCharCode(maximum.type())), 6156);
}

TEST_F(AppleSMCTest, WritesLandInTheMappedAttributes) {
    struct Case {
        const char* key;
        std::vector<std::uint8_t> bytes;
        const char* attribute;
        const char* written;
    };
    // The cases share one tree and their order matters: after the last one fan1_manual is 0 and
    // fan2_manual is 1, which is where the mask writes below start.
    const Case cases[] = {
        {"F0Tg", fpe2(3000), "fan1_output", "3000"}, {"F1Tg", fpe2(5700), "fan2_output", "5700"},
        {"F1Mn", fpe2(2500), "fan2_min", "2500"},    {"F0Md", {1}, "fan1_manual", "1"},
        {"F1md", {1}, "fan2_manual", "1"},           {"F0md", {0}, "fan1_manual", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(ask(transport, handle, c.key, kCommandWriteBytes, c.bytes).code, kReturnSuccess);
        EXPECT_EQ(tree.value(std::string(kApple) + c.attribute), c.written);
    }
    // Mask 0x0003 has the bits of both fans set, so fan 1 turns manual and fan 2 stays so.
    EXPECT_EQ(ask(transport, handle, "FS! ", kCommandWriteBytes, {0x00, 0x03}).code, kReturnSuccess);
    EXPECT_EQ(tree.value(std::string(kApple) + "fan1_manual"), "1");
    EXPECT_EQ(tree.value(std::string(kApple) + "fan2_manual"), "1");
    // Mask 0x0002 clears bit 0. The write covers both fans, so a cleared bit returns its fan to
    // automatic instead of leaving it as it was.
    EXPECT_EQ(ask(transport, handle, "FS! ", kCommandWriteBytes, {0x00, 0x02}).code, kReturnSuccess);
    EXPECT_EQ(tree.value(std::string(kApple) + "fan1_manual"), "0");
    EXPECT_EQ(tree.value(std::string(kApple) + "fan2_manual"), "1");
}

TEST_F(AppleSMCTest, KeysTheDriverCannotTakeAnswerTheSMCsOwnCodes) {
    struct Case {
        const char* key;
        std::uint8_t command;
        ReturnCode code;
    };
    // Keys that exist but take no write differ from keys that do not exist: the first answer
    // kReturnNotPrivileged, the second kReturnNotFound for reads and writes alike.
    const Case cases[] = {
        {"F0Ac", kCommandWriteBytes, kReturnNotPrivileged},
        {"F0Mx", kCommandWriteBytes, kReturnNotPrivileged},
        {"TC0P", kCommandWriteBytes, kReturnNotPrivileged},
        {"FNum", kCommandWriteBytes, kReturnNotPrivileged},
        {"RPlt", kCommandWriteBytes, kReturnNotPrivileged},
        {"F2Tg", kCommandWriteBytes, kReturnNotFound},
        {"F2Tg", kCommandReadBytes, kReturnNotFound},
        {"Tp01", kCommandReadBytes, kReturnNotFound},
        {"F0Tg", 7, kReturnBadArgument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        Answer answer = ask(transport, handle, c.key, c.command, fpe2(3000));
        EXPECT_EQ(answer.code, c.code);
        // An error must clear the whole record, which ask() filled with 0xAA, so that no stale
        // bytes can pass for a value.
        EXPECT_EQ(answer.record, Record{});
    }
    // The refused write carried 3000 RPM, and the file still holds its 2000.
    EXPECT_EQ(tree.value(std::string(kApple) + "fan1_input"), "2000");
    EXPECT_EQ(ask(transport, handle, "F0Ac", kCommandReadBytes, {}, kSMCSelector + 1).code,
              kReturnBadArgument);
    // A handle that was not given out and one that has been closed get the same code.
    EXPECT_EQ(ask(transport, handle + 1, "F0Ac", kCommandReadBytes).code, kReturnNotOpen);
    transport.close(handle);
    EXPECT_EQ(ask(transport, handle, "F0Ac", kCommandReadKeyInfo).code, kReturnNotOpen);
}

TEST_F(AppleSMCTest, AnAttributeThatCannotBeReadIsAnErrorNotAZero) {
    // The file exists but does not parse, so the failure arises while reading the value and not
    // while looking up the key.
    tree.set(std::string(kApple) + "fan1_input", "not a number");
    EXPECT_EQ(ask(transport, handle, "F0Ac", kCommandReadBytes).code, kReturnError);
}

TEST(SysfsRefusedWriteTest, AWriteTheKernelRefusesIsAnSMCErrorAndChangesNothing) {
    struct Case {
        int err;
        ReturnCode code;
    };
    // Permission errors become kReturnNotPrivileged and the other errno values kReturnError, so a
    // caller can tell a lack of rights from a rejected value.
    for (const Case c : {Case{EINVAL, kReturnError}, Case{EIO, kReturnError},
                         Case{EACCES, kReturnNotPrivileged}, Case{EPERM, kReturnNotPrivileged}}) {
        SCOPED_TRACE(c.err);
        SysfsFixture tree(kIntel);
        // The fake overrides write() alone, so opening and looking up keys still work on the
        // fixture's files and the refusal arises at the write itself.
        AppleSMCSysfsTransport transport(tree.root(), std::make_shared<RefusingAttributes>(c.err));
        auto handle = transport.open();
        ASSERT_TRUE(handle);
        EXPECT_EQ(ask(transport, *handle, "F0Tg", kCommandWriteBytes, fpe2(4000)).code, c.code);
        EXPECT_EQ(ask(transport, *handle, "F0Md", kCommandWriteBytes, {1}).code, c.code);
        // The mask is one key for several fans, yet it has to report a refusal just as a single
        // fan's key does.
        EXPECT_EQ(ask(transport, *handle, "FS! ", kCommandWriteBytes, {0, 3}).code, c.code);
        EXPECT_EQ(tree.value(std::string(kApple) + "fan1_output"), "2000");
    }
}

TEST(SysfsRefusedWriteTest, AFailingDeviceFileIsRefusedWithoutAnySeam) {
    SysfsFixture tree(kIntel);
    const auto output = tree.path(std::string(kApple) + "fan1_output");
    std::filesystem::remove(output);
    // Opening /dev/full succeeds and writing to it fails, so this covers the real write path,
    // where the error shows up only once the data is written out.
    std::filesystem::create_symlink("/dev/full", output);  // every write: ENOSPC
    AppleSMCSysfsTransport transport(tree.root());
    auto handle = transport.open();
    ASSERT_TRUE(handle);
    EXPECT_EQ(ask(transport, *handle, "F0Tg", kCommandWriteBytes, fpe2(4000)).code, kReturnError);
}

TEST(SysfsSMCConnectionTest, TheHelpersAccessLayerReadsAndWritesFanSpeeds) {
    SysfsFixture tree(kIntel);
    // From here on the requests go through the access layer the helper uses, not through hand-made
    // records.
    SMCConnection smc(std::make_shared<AppleSMCSysfsTransport>(tree.root()));
    auto connection = smc.getConnection();
    ASSERT_TRUE(connection);
    auto maximum = smc.readSMCBytes(*connection, "F1Mx");
    ASSERT_TRUE(maximum);
    EXPECT_EQ(parseRPMValue(maximum->bytes, maximum->dataSize, maximum->dataType), 5700);
    // The target is read first to learn its type and size, which the write then uses for encoding
    // instead of assuming fpe2.
    auto target = smc.readSMCBytes(*connection, "F1Tg");
    ASSERT_TRUE(target);
    EXPECT_TRUE(
        smc.writeSMCBytes(*connection, "F1Tg", encodeRPMValue(4321, target->dataType, target->dataSize)));
    // fpe2 keeps quarter RPMs; 4321 is whole, so it comes back exactly.
    EXPECT_EQ(tree.value(std::string(kApple) + "fan2_output"), "4321");
    // The machine has two fans, so a sixth one gives an empty result.
    EXPECT_FALSE(smc.readSMCBytes(*connection, "F5Ac"));
}

TEST(SysfsOpenTest, TheServiceIsAbsentWhereTheDriverIs) {
    SysfsFixture neither("neither");
    SysfsFixture intel(kIntel);
    SysfsFixture apple(kFanControlOn);
    // Each transport must recognise its own driver and refuse the other's tree, since open() is
    // how a caller learns which driver is there.
    EXPECT_FALSE(AppleSMCSysfsTransport(neither.root()).open());
    EXPECT_FALSE(MacSMCHwmonTransport(neither.root()).open());
    EXPECT_FALSE(MacSMCHwmonTransport(intel.root()).open());
    EXPECT_FALSE(AppleSMCSysfsTransport(apple.root()).open());
    MacSMCHwmonTransport mac(apple.root());
    EXPECT_TRUE(mac.open());
    // kChip ends in a slash, and parent_path() strips it to give the directory itself.
    EXPECT_EQ(mac.device(), apple.path(kChip).parent_path());
}

TEST(MacSMCHwmonTest, FanControlOffRefusesEveryFanWriteAsNotWritable) {
    SysfsFixture tree(kFanControlOff);
    MacSMCHwmonTransport transport(tree.root());
    auto handle = transport.open();
    ASSERT_TRUE(handle);
    for (const char* key : {"F0Tg", "F0Mn", "F1Tg", "F0md", "F0Md"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(ask(transport, *handle, key, kCommandReadKeyInfo).attributes(), kAttributesReadOnly);
        // 0x12C0 is 4800, or 1200 RPM as fpe2. The mode keys get the same two bytes although they
        // hold one, and must give the same refusal.
        EXPECT_EQ(ask(transport, *handle, key, kCommandWriteBytes, {0x12, 0xC0}).code, kReturnNotPrivileged);
    }
    // Setting a fan automatic is refused too, and the mode still reads automatic, so a helper
    // handing back a fan it never took sees it automatic.
    EXPECT_EQ(ask(transport, *handle, "F0md", kCommandWriteBytes, {0}).code, kReturnNotPrivileged);
    EXPECT_EQ(ask(transport, *handle, "F0md", kCommandReadBytes).bytes(), std::vector<std::uint8_t>{0});
    EXPECT_EQ(tree.value(std::string(kChip) + "fan1_target"), "1200");
    // Reading is unaffected when fan control is off.
    EXPECT_EQ(ask(transport, *handle, "F1Ac", kCommandReadBytes).bytes(), fpe2(1300));
}

TEST(MacSMCHwmonTest, KeysMapOntoTheDriversFanAttributesOnly) {
    SysfsFixture tree(kFanControlOn);
    MacSMCHwmonTransport transport(tree.root());
    auto handle = transport.open();
    ASSERT_TRUE(handle);
    struct Case {
        const char* key;
        std::uint32_t size;
        const char* type;
        std::uint8_t attributes;
        std::vector<std::uint8_t> bytes;
    };
    // Unlike with the applesmc driver, the minimum is read-only here. Tp01 is sp78: 0x2D80 is
    // 11648, and 11648 / 256 is 45.5 degrees.
    const Case cases[] = {
        {"F0Ac", 2, "fpe2", kAttributesReadOnly, fpe2(1200)},
        {"F1Mn", 2, "fpe2", kAttributesReadOnly, fpe2(1300)},  // the driver never writes a minimum
        {"F1Mx", 2, "fpe2", kAttributesReadOnly, fpe2(6400)},
        {"F1Tg", 2, "fpe2", kAttributesReadWrite, fpe2(1300)},
        {"F0md", 1, "ui8 ", kAttributesReadWrite, {0}},  // automatic after a start
        {"F1Md", 1, "ui8 ", kAttributesReadWrite, {0}},
        {"FNum", 1, "ui8 ", kAttributesReadOnly, {2}},
        {"Tp01", 2, "sp78", kAttributesReadOnly, {0x2D, 0x80}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        Answer info = ask(transport, *handle, c.key, kCommandReadKeyInfo);
        EXPECT_EQ(info.size(), c.size);
        EXPECT_EQ(info.type(), c.type);
        EXPECT_EQ(info.attributes(), c.attributes);
        EXPECT_EQ(ask(transport, *handle, c.key, kCommandReadBytes).bytes(), c.bytes);
    }
    // No manual switch per fan, so no mask of them; the other chip's sensor is not the SMC's.
    for (const char* key : {"FS! ", "Comp", "F2md"}) {
        SCOPED_TRACE(key);
        // Size 0 is how a key-info reply says that a key does not exist.
        EXPECT_EQ(ask(transport, *handle, key, kCommandReadKeyInfo).size(), 0u);
    }
    // Turning fan control on opens the target and mode keys to writes, but not the measured speed.
    EXPECT_EQ(ask(transport, *handle, "F0Ac", kCommandWriteBytes, fpe2(100)).code, kReturnNotPrivileged);
}

TEST(MacSMCHwmonTest, TheModeKeyActsThroughTheTargetAsTheDriverDoes) {
    SysfsFixture tree(kFanControlOn);
    // The fake driver outlives each transport and is shared with the second one below, as a kernel
    // driver is across restarts of a helper.
    auto driver = std::make_shared<testing::MacSMCFanDriver>();
    MacSMCHwmonTransport transport(tree.root(), driver);
    auto handle = transport.open();
    ASSERT_TRUE(handle);
    auto mode = [&](const char* key) { return ask(transport, *handle, key, kCommandReadBytes).bytes(); };
    const std::vector<std::uint8_t> manual{1}, automatic{0};

    // Manual is remembered; the driver hears of it only with the target.
    EXPECT_EQ(ask(transport, *handle, "F1md", kCommandWriteBytes, {1}).code, kReturnSuccess);
    EXPECT_EQ(mode("F1md"), manual);
    // The driver has no switch of its own for the mode, so a mode write of 1 has nothing to send
    // yet and stays in the transport.
    EXPECT_EQ(driver->targetWrites(), 0);
    // The fake counts fans from 1, so its fan 2 is the F1 of the keys.
    EXPECT_FALSE(driver->manual(2));
    // 4800 lies within the fan's range of 1300 to 6400, so the fake takes it and marks the fan
    // manual.
    EXPECT_EQ(ask(transport, *handle, "F1Tg", kCommandWriteBytes, fpe2(4800)).code, kReturnSuccess);
    EXPECT_TRUE(driver->manual(2));
    EXPECT_EQ(tree.value(std::string(kChip) + "fan2_target"), "4800");

    // A speed outside the fan's range is refused by the driver and reported, not swallowed.
    EXPECT_EQ(ask(transport, *handle, "F1Tg", kCommandWriteBytes, fpe2(9000)).code, kReturnError);
    // 9000 is above the maximum of 6400. The refused write changes neither the target nor the
    // mode.
    EXPECT_EQ(tree.value(std::string(kChip) + "fan2_target"), "4800");
    EXPECT_EQ(mode("F1Md"), manual);

    // Automatic writes 0, which hands the fan back; both letter cases are the same switch.
    EXPECT_EQ(ask(transport, *handle, "F1Md", kCommandWriteBytes, {0}).code, kReturnSuccess);
    // The fake clears its flag only on a written 0, so this shows that the mode write reached the
    // driver.
    EXPECT_FALSE(driver->manual(2));
    EXPECT_EQ(mode("F1md"), automatic);

    // A target write the driver takes makes the fan manual, whichever way it came.
    EXPECT_EQ(ask(transport, *handle, "F0Tg", kCommandWriteBytes, fpe2(3000)).code, kReturnSuccess);
    EXPECT_TRUE(driver->manual(1));
    // No mode key of this fan was written before; the accepted target alone turned the mode the
    // transport reports to manual.
    EXPECT_EQ(mode("F0md"), manual);

    // A new transport (a restarted helper) starts automatic, and its hand-back of a fan an
    // earlier one left manual still reaches the driver; 0 on an automatic fan is harmless.
    MacSMCHwmonTransport restarted(tree.root(), driver);
    auto again = restarted.open();
    ASSERT_TRUE(again);
    // The mode read comes from the transport's own memory, so it says automatic while the driver
    // still holds the fan manual.
    EXPECT_EQ(ask(restarted, *again, "F0md", kCommandReadBytes).bytes(), automatic);
    // The 0 has to be sent although the transport already takes the fan for automatic; skipping it
    // as no change would leave the fan manual.
    EXPECT_EQ(ask(restarted, *again, "F0md", kCommandWriteBytes, {0}).code, kReturnSuccess);
    EXPECT_FALSE(driver->manual(1));
    EXPECT_EQ(ask(restarted, *again, "F1md", kCommandWriteBytes, {0}).code, kReturnSuccess);
    EXPECT_FALSE(driver->manual(2));
}

TEST(MacSMCHwmonTest, TheHelpersAccessLayerPutsAFanUnderManualControl) {
    SysfsFixture tree(kFanControlOn);
    auto driver = std::make_shared<testing::MacSMCFanDriver>();
    SMCConnection smc(std::make_shared<MacSMCHwmonTransport>(tree.root(), driver));
    auto connection = smc.getConnection();
    ASSERT_TRUE(connection);
    const std::uint8_t manual = 1;
    // This is remembered but does not reach the driver by itself; the target write below is what
    // makes the fan manual there.
    EXPECT_TRUE(smc.writeSMCBytes(*connection, "F0md", std::span<const std::uint8_t>(&manual, 1)));
    auto target = smc.readSMCBytes(*connection, "F0Tg");
    ASSERT_TRUE(target);
    // The order is the one a helper uses: mode first, then a speed encoded with the type and size
    // that the target key reported.
    EXPECT_TRUE(
        smc.writeSMCBytes(*connection, "F0Tg", encodeRPMValue(3600, target->dataType, target->dataSize)));
    EXPECT_TRUE(driver->manual(1));
    EXPECT_EQ(tree.value(std::string(kChip) + "fan1_target"), "3600");
}

TEST(AppleSMCKeyIndexTest, OtherKeysAreReadThroughTheDriversKeyCursorWalkedOnce) {
    SysfsFixture tree(kIntel);
    // The explicit lengths keep the NUL bytes that a plain C string would stop at. The #KEY value
    // is 0x0000012C, or 300, in big-endian order.
    auto cursor = std::make_shared<KeyCursorAttributes>(std::vector<KeyCursorAttributes::Key>{
        {"#KEY", "ui32", std::string("\0\0\x01\x2c", 4)},
        {"MSSD", "si8 ", std::string("\x05", 1)},
        {"RPlt", "ch8*", std::string("j137\0\0\0\0", 8)},
    });
    AppleSMCSysfsTransport transport(tree.root(), cursor);
    auto handle = transport.open();
    ASSERT_TRUE(handle);
    Answer info = ask(transport, *handle, "MSSD", kCommandReadKeyInfo);
    EXPECT_EQ(info.size(), 1u);
    EXPECT_EQ(info.type(), "si8 ");
    EXPECT_EQ(ask(transport, *handle, "#KEY", kCommandReadBytes).bytes(),
              (std::vector<std::uint8_t>{0, 0, 1, 0x2c}));
    EXPECT_EQ(ask(transport, *handle, "MSSD", kCommandReadBytes).bytes(), std::vector<std::uint8_t>{5});
    // A key missing from the list is reported as unknown without walking the list again.
    EXPECT_EQ(ask(transport, *handle, "ZZZZ", kCommandReadKeyInfo).size(), 0u);
    // Four requests, one of them for a missing key, cost three name reads in total, one per key.
    EXPECT_EQ(cursor->nameReads(), 3);
}

}  // namespace
}  // namespace tessary::smc
