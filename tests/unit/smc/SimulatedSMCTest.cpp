/*
 * Drives the simulated SMC through the same records a real client sends and checks its answers,
 * its fan model, its fault injection and its thermal model. A call needs a handle from open();
 * direct access by key name goes round the handle and is used to set up or inspect state. Fan
 * tests write the mode key before the target, because a target counts only in manual mode. The
 * thermal tests move simulated time with advance(), so minutes pass without waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "platform/smc/SimValueCodec.hpp"
#include "platform/smc/SimulatedSMC.hpp"
#include "tests/unit/smc/RecordHelpers.hpp"

namespace tessary::smc {
namespace {

using testing::makeRequest;
using testing::valueBytes;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// A fatal assertion cannot be used in a function that returns a value, so a failed load is
// recorded and an empty profile is returned in its place.
MachineProfile shipped(const char* name) {
    auto loaded = loadShippedProfile(name);
    EXPECT_TRUE(loaded) << loaded.error;
    return loaded ? *loaded.profile : MachineProfile{};
}

/// A small machine built by hand, so every value in the tests below is visible here.
class SimulatedSMCTest : public ::testing::Test {
protected:
    void SetUp() override {
        smc.addKey({"F0Mn", "flt ", kAttributesReadOnly, *simvalue::encode("flt ", 4, 1200)});
        smc.addKey({"F0Mx", "flt ", kAttributesReadOnly, *simvalue::encode("flt ", 4, 6000)});
        smc.addKey({"F0Tg", "flt ", kAttributesReadWrite, *simvalue::encode("flt ", 4, 1200)});
        smc.addKey({"F0Ac", "flt ", kAttributesReadOnly, *simvalue::encode("flt ", 4, 1200)});
        // 0 is automatic mode and 1 is manual, so the fan starts out under the machine's control.
        smc.addKey({"F0md", "ui8 ", kAttributesReadWrite, {0}});
        // Longer than the 32 value bytes a record holds, to exercise partial reads and writes.
        smc.addKey({"LONG", "ch8*", kAttributesReadWrite, Bytes(40, 0xAB)});
        auto opened = smc.open();
        // When this fails, the test body does not run, so no test works with the initial handle 0.
        ASSERT_TRUE(opened);
        handle = *opened;
    }

    // Returns the code unchecked, so a test can also expect a failure.
    ReturnCode send(const Record& input, Record& output) {
        return smc.call(handle, kSMCSelector, input, output);
    }

    SimulatedSMC smc;
    ConnectionHandle handle = 0;
};

TEST_F(SimulatedSMCTest, AnswersInfoReadAndWriteRecords) {
    struct Case {
        const char* what;
        Record input;
        ReturnCode code;
        std::uint32_t dataSize;
        std::string dataType;
        std::uint8_t attributes;
        Bytes bytes;
    };
    // An unknown key is told apart by command: key information succeeds with size 0, while a read
    // or write fails with not found. The F0Mx bytes are 6000 as a 32-bit float, 0x45BB8000, low
    // byte first.
    const Case cases[] = {
        {"info of a fan key",
         makeRequest("F0Tg", kCommandReadKeyInfo),
         kReturnSuccess,
         4,
         "flt ",
         kAttributesReadWrite,
         {}},
        {"info of an unknown key is size 0 and success",
         makeRequest("ZZZZ", kCommandReadKeyInfo),
         kReturnSuccess,
         0,
         std::string(4, '\0'),
         0,
         {}},
        {"read gives the value bytes",
         makeRequest("F0Mx", kCommandReadBytes, 4),
         kReturnSuccess,
         4,
         "flt ",
         kAttributesReadOnly,
         {0x00, 0x80, 0xBB, 0x45}},
        {"read of a 40-byte key gives size 40 and 32 bytes", makeRequest("LONG", kCommandReadBytes, 40),
         kReturnSuccess, 40, "ch8*", kAttributesReadWrite, Bytes(32, 0xAB)},
        {"read of an unknown key fails",
         makeRequest("ZZZZ", kCommandReadBytes, 4),
         kReturnNotFound,
         0,
         std::string(4, '\0'),
         0,
         {}},
        {"write of an unknown key fails",
         makeRequest("ZZZZ", kCommandWriteBytes, 1, "ui8 ", {1}),
         kReturnNotFound,
         0,
         std::string(4, '\0'),
         0,
         {}},
        {"write of a read-only key is refused",
         makeRequest("F0Mx", kCommandWriteBytes, 4, "flt ", {1, 2, 3, 4}),
         kReturnNotPrivileged,
         0,
         std::string(4, '\0'),
         0,
         {}},
        {"an unknown command is a bad argument",
         makeRequest("F0Tg", 7),
         kReturnBadArgument,
         0,
         std::string(4, '\0'),
         0,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Record output;
        // Filled with a pattern, so a field that the call leaves untouched shows up as 0xEE
        // instead of passing as zero.
        output.fill(0xEE);
        EXPECT_EQ(send(c.input, output), c.code);
        EXPECT_EQ(loadField32(output, kDataSizeOffset), c.dataSize);
        EXPECT_EQ(fourCharName(loadField32(output, kDataTypeOffset)), c.dataType);
        EXPECT_EQ(output[kAttributesOffset], c.attributes);
        // Compares as many bytes as the row lists; a row with none checks no value bytes here.
        EXPECT_EQ(valueBytes(output, c.bytes.size()), c.bytes);
        if (c.code != kReturnSuccess) {
            // Stricter than the field checks above: the whole record must be zero after an error,
            // including the bytes that held the pattern.
            EXPECT_EQ(output, Record{}) << "a failed call leaves no stale bytes";
        }
    }
}

TEST_F(SimulatedSMCTest, WriteStoresOnlyTheKeysOwnSize) {
    Record output;
    // Starts from 0xFF, so a byte that a write fails to replace cannot be mistaken for a written
    // zero.
    ASSERT_TRUE(smc.addKey({"Xflt", "flt ", kAttributesReadWrite, Bytes(4, 0xFF)}));
    // The caller claims 8 bytes and sends 8; the key holds 4 and keeps its size.
    ASSERT_EQ(send(makeRequest("Xflt", kCommandWriteBytes, 8, "flt ", {0x00, 0x00, 0x96, 0x44, 9, 9, 9, 9}),
                   output),
              kReturnSuccess);
    EXPECT_EQ(smc.key("Xflt")->bytes, (Bytes{0x00, 0x00, 0x96, 0x44}));
    // One byte sent to a 4-byte key: the rest of the record is zero, and so is the stored rest.
    ASSERT_EQ(send(makeRequest("Xflt", kCommandWriteBytes, 4, "flt ", {0x07}), output), kReturnSuccess);
    EXPECT_EQ(smc.key("Xflt")->bytes, (Bytes{0x07, 0, 0, 0}));
    // A 40-byte key takes the 32 bytes a record carries and keeps the rest.
    ASSERT_EQ(send(makeRequest("LONG", kCommandWriteBytes, 40, "ch8*", Bytes(32, 0x11)), output),
              kReturnSuccess);
    Bytes expected(32, 0x11);
    // resize fills only the eight new bytes, which gives 32 bytes of 0x11 followed by the 0xAB the
    // key held before.
    expected.resize(40, 0xAB);
    EXPECT_EQ(smc.key("LONG")->bytes, expected);
}

// Three separate refusals: a wrong selector on a good handle, a handle that was not given out, and
// a handle that has been closed.
TEST_F(SimulatedSMCTest, RefusesCallsOutsideAnOpenHandleAndOtherSelectors) {
    Record output;
    EXPECT_EQ(smc.call(handle, 3, makeRequest("F0Tg", kCommandReadKeyInfo), output), kReturnBadArgument);
    EXPECT_EQ(smc.call(handle + 1000, kSMCSelector, makeRequest("F0Tg", kCommandReadKeyInfo), output),
              kReturnNotOpen);
    smc.close(handle);
    EXPECT_EQ(send(makeRequest("F0Tg", kCommandReadKeyInfo), output), kReturnNotOpen);
}

TEST_F(SimulatedSMCTest, TargetMovesTheFanInManualModeOnly) {
    Record output;
    const Bytes rpm3000 = *simvalue::encode("flt ", 4, 3000);
    // Automatic: the machine owns the target, so a written target does not move the fan.
    ASSERT_EQ(send(makeRequest("F0Tg", kCommandWriteBytes, 4, "flt ", rpm3000), output), kReturnSuccess);
    EXPECT_FALSE(smc.fans().at(0).manual);
    EXPECT_EQ(smc.fans().at(0).actual, 1200);
    // The write itself succeeded, yet the model's target stays at 1200.
    EXPECT_EQ(smc.fans().at(0).target, 1200);

    ASSERT_EQ(send(makeRequest("F0md", kCommandWriteBytes, 1, "ui8 ", {1}), output), kReturnSuccess);
    // Sent again after the switch to manual, since the first write did not change the model's
    // target.
    ASSERT_EQ(send(makeRequest("F0Tg", kCommandWriteBytes, 4, "flt ", rpm3000), output), kReturnSuccess);
    EXPECT_TRUE(smc.fans().at(0).manual);
    EXPECT_EQ(smc.fans().at(0).target, 3000);
    EXPECT_EQ(smc.fans().at(0).actual, 3000);

    // Beyond the fan's maximum it runs at its maximum.
    ASSERT_EQ(smc.writeKey("F0Tg", *simvalue::encode("flt ", 4, 9000)), kReturnSuccess);
    EXPECT_EQ(smc.fans().at(0).actual, 6000);

    // Back to automatic: the fan returns to its own speed.
    ASSERT_EQ(send(makeRequest("F0md", kCommandWriteBytes, 1, "ui8 ", {0}), output), kReturnSuccess);
    EXPECT_FALSE(smc.fans().at(0).manual);
    // 1200 is the speed from before manual mode, so nothing of the 3000 or 9000 target remains.
    EXPECT_EQ(smc.fans().at(0).actual, 1200);
}

// Key names are case-sensitive, so a client has to find out which spelling a machine has. The test
// uses fan 1 and also checks that fan 0 stays automatic, which shows that each fan has its own
// mode.
TEST(SimulatedSMCProfiles, ModeKeyLetterCaseFollowsTheProfile) {
    struct Case {
        const char* profile;
        const char* modeKey;
        const char* otherModeKey;
        const char* speedType;
    };
    const Case cases[] = {
        {"apple-silicon", "F1md", "F1Md", "flt "},
        {"intel", "F1Md", "F1md", "fpe2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        SimulatedSMC smc(shipped(c.profile));
        auto handle = smc.open();
        ASSERT_TRUE(handle);
        Record output;
        ASSERT_EQ(smc.call(*handle, kSMCSelector, makeRequest(c.otherModeKey, kCommandReadKeyInfo), output),
                  kReturnSuccess);
        // Size 0 with a success code is how a client learns that the key does not exist.
        EXPECT_EQ(loadField32(output, kDataSizeOffset), 0u);
        ASSERT_EQ(smc.call(*handle, kSMCSelector, makeRequest(c.modeKey, kCommandWriteBytes, 1, "ui8 ", {1}),
                           output),
                  kReturnSuccess);
        // Encoded into 4 bytes for both types, while the request below declares the type's natural
        // size.
        const Bytes target = *simvalue::encode(c.speedType, 4, 3100);
        ASSERT_EQ(smc.call(*handle, kSMCSelector,
                           makeRequest("F1Tg", kCommandWriteBytes, *simvalue::naturalSize(c.speedType),
                                       c.speedType, target),
                           output),
                  kReturnSuccess);
        const auto fans = smc.fans();
        // Fatal, because the lines below index both fans.
        ASSERT_EQ(fans.size(), 2u);
        EXPECT_FALSE(fans[0].manual);
        EXPECT_TRUE(fans[1].manual);
        EXPECT_EQ(fans[1].actual, 3100);
    }
}

TEST(SimulatedSMCProfiles, MachinesWithoutModeKeyOrFans) {
    SimulatedSMC noMode(shipped("no-mode-key"));
    EXPECT_EQ(noMode.fans().size(), 2u);
    EXPECT_FALSE(noMode.key("F0md"));
    EXPECT_FALSE(noMode.key("F0Md"));
    // Without a mode key the machine keeps the fan to itself.
    ASSERT_EQ(noMode.writeKey("F0Tg", *simvalue::encode("flt ", 4, 5000)), kReturnSuccess);
    // The write is accepted, but with no way into manual mode the speed stays at 1200 instead of
    // going to 5000.
    EXPECT_EQ(noMode.fans()[0].actual, 1200);

    SimulatedSMC fanless(shipped("fanless"));
    EXPECT_TRUE(fanless.fans().empty());
    EXPECT_FALSE(fanless.key("F0Mx"));
    // The fan count key exists even without fans and holds 0, so a client reads a count instead of
    // hitting an unknown key.
    EXPECT_EQ(fanless.key("FNum")->bytes, Bytes{0});
}

TEST_F(SimulatedSMCTest, InjectedFaultsCountDownPerKeyAndCommand) {
    Record output;
    // Limited to writes, and good for two of them. The read of key information below neither fails
    // nor uses up one of the two, so the third write is the first to succeed.
    smc.failNextCalls("F0md", 2, kReturnNotPrivileged, kCommandWriteBytes);
    smc.failNextCalls("F0Tg", 1, kReturnError);
    const Record writeMode = makeRequest("F0md", kCommandWriteBytes, 1, "ui8 ", {1});
    // The write-only rule leaves key information alone.
    EXPECT_EQ(send(makeRequest("F0md", kCommandReadKeyInfo), output), kReturnSuccess);
    EXPECT_EQ(send(writeMode, output), kReturnNotPrivileged);
    // The injected error has to come before the value is stored, or a client would see a failure
    // that still changed the fan.
    EXPECT_FALSE(smc.fans()[0].manual) << "a failed write does not reach the model";
    EXPECT_EQ(send(writeMode, output), kReturnNotPrivileged);
    EXPECT_EQ(send(writeMode, output), kReturnSuccess);
    EXPECT_TRUE(smc.fans()[0].manual);
    // A rule without a command takes the next call of any kind.
    EXPECT_EQ(send(makeRequest("F0Tg", kCommandReadKeyInfo), output), kReturnError);
    EXPECT_EQ(send(makeRequest("F0Tg", kCommandReadKeyInfo), output), kReturnSuccess);
}

TEST_F(SimulatedSMCTest, RemovedKeyAndUnavailableService) {
    Record output;
    ASSERT_TRUE(smc.removeKey("F0Tg"));
    EXPECT_EQ(send(makeRequest("F0Tg", kCommandReadKeyInfo), output), kReturnSuccess);
    // A removed key answers like one that was never there: success and size 0.
    EXPECT_EQ(loadField32(output, kDataSizeOffset), 0u);

    smc.setServiceAbsent(true);
    EXPECT_FALSE(smc.open());
    // Drops the absent state first, so the refused open below can only come from the second fault.
    smc.clearFaults();
    smc.setOpenRefused(true);
    EXPECT_FALSE(smc.open());
    smc.clearFaults();
    EXPECT_TRUE(smc.open());
}

TEST_F(SimulatedSMCTest, JournalRecordsEveryCallAsSent) {
    Record output;
    // The write is made to fail to show that failed calls are logged as well, with the bytes sent
    // and the code returned.
    smc.failNextCalls("F0Tg", 1, kReturnError, kCommandWriteBytes);
    send(makeRequest("F0Tg", kCommandReadKeyInfo), output);
    send(makeRequest("F0Tg", kCommandReadBytes, 4), output);
    send(makeRequest("F0Tg", kCommandWriteBytes, 4, "flt ", {0x00, 0x00, 0x96, 0x44}), output);
    const auto journal = smc.journal();
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0].command, kCommandReadKeyInfo);
    EXPECT_EQ(journal[0].key, "F0Tg");
    // Journal fields hold what the request carried, not the answer: the key has 4 bytes, but an
    // information request states no size.
    EXPECT_EQ(journal[0].dataSize, 0u);
    EXPECT_TRUE(journal[0].bytes.empty());
    EXPECT_EQ(journal[1].command, kCommandReadBytes);
    EXPECT_EQ(journal[1].dataSize, 4u);
    EXPECT_EQ(journal[1].dataType, std::string(4, '\0')) << "a read carries no type";
    EXPECT_EQ(journal[2].command, kCommandWriteBytes);
    EXPECT_EQ(journal[2].dataType, "flt ");
    EXPECT_EQ(journal[2].bytes, (Bytes{0x00, 0x00, 0x96, 0x44}));
    EXPECT_EQ(journal[2].returnCode, kReturnError);

    smc.clearJournal();
    EXPECT_TRUE(smc.journal().empty());
    smc.setJournalCapacity(2);
    // The keys are unknown on purpose; a call is logged whether or not its key exists. With room
    // for two entries, the third call pushes out AAAA.
    for (const char* key : {"AAAA", "BBBB", "CCCC"}) send(makeRequest(key, kCommandReadKeyInfo), output);
    ASSERT_EQ(smc.journal().size(), 2u);
    EXPECT_EQ(smc.journal().front().key, "BBBB") << "the oldest entries go first";
}

/// The thermal model over the shipped laptop, driven by hand through time.
class ThermalTest : public ::testing::Test {
protected:
    // Works only for flt keys that the profile has, since neither the key nor the decoded value is
    // checked before it is dereferenced.
    double sensor(const char* key) { return *simvalue::decode("flt ", smc.key(key)->bytes); }
    // Mode goes first for each fan, because a target written in automatic mode is ignored. The
    // lower-case mode key fits this profile only. A failed assertion leaves this helper but not
    // the calling test.
    void forceFansToMaximum() {
        for (const auto& fan : smc.fans()) {
            const std::string index = std::to_string(fan.index);
            ASSERT_EQ(smc.writeKey("F" + index + "md", Bytes{1}), kReturnSuccess);
            ASSERT_EQ(smc.writeKey("F" + index + "Tg", *simvalue::encode("flt ", 4, fan.maximum)),
                      kReturnSuccess);
        }
    }
    SimulatedSMC smc{shipped("apple-silicon")};
};

TEST_F(ThermalTest, FullLoadOnAutomaticFansPassesTheWatchdogThreshold) {
    const double idle = smc.cpuTemperature();
    smc.setLoad(100);
    // Long enough to show a rise above idle; the threshold is checked only after five more
    // minutes.
    smc.advance(30s);
    const double warming = smc.cpuTemperature();
    EXPECT_GT(warming, idle);
    smc.advance(5min);
    EXPECT_GT(smc.cpuTemperature(), 95.0);
    // The key stores a 32-bit float while the model works in double, so the model's value is
    // narrowed the same way before the two are compared.
    EXPECT_DOUBLE_EQ(sensor("Tp01"), static_cast<double>(static_cast<float>(smc.cpuTemperature())));
    EXPECT_GT(smc.fans()[0].actual, smc.fans()[0].minimum) << "automatic fans answer the heat";
    EXPECT_FALSE(smc.fans()[0].manual);
}

// Heats up under automatic fans first, so that the drop can be put down to the fans: the load
// stays at 100 throughout.
TEST_F(ThermalTest, FansAtMaximumBringItDown) {
    smc.setLoad(100);
    smc.advance(5min);
    const double hot = smc.cpuTemperature();
    forceFansToMaximum();
    smc.advance(10s);
    // Ten seconds must already show a fall, and the five minutes below then show where full
    // cooling leads.
    EXPECT_LT(smc.cpuTemperature(), hot);
    smc.advance(5min);
    EXPECT_LT(smc.cpuTemperature(), 80.0);
}

TEST_F(ThermalTest, SetTemperaturePinsEverySensorUntilLoadIsSet) {
    // 97.25 has an exact 32-bit float form, so the sensors can be compared for equality below.
    ASSERT_TRUE(smc.pinTemperature(97.25));
    smc.advance(10min);
    for (const char* key : {"Tp01", "Tp05", "Tp0f"}) EXPECT_EQ(sensor(key), 97.25) << key;
    EXPECT_TRUE(smc.temperaturePinned());
    // NaN is refused, as it would spread through every later temperature calculation.
    EXPECT_FALSE(smc.pinTemperature(std::nan("")));

    // Setting any load, even 0, hands the temperature back to the model, which then cools from the
    // pinned value.
    smc.setLoad(0);
    EXPECT_FALSE(smc.temperaturePinned());
    smc.advance(1min);
    EXPECT_LT(sensor("Tp01"), 97.25);
}

TEST(ThermalIntel, TemperatureKeysInSP78FollowTheModel) {
    SimulatedSMC smc(shipped("intel"));
    ASSERT_TRUE(smc.pinTemperature(45.5));
    // The pinned value reaches the key in the key's own type: 45.5 * 256 = 11648 = 0x2D80, high
    // byte first, where the laptop profile would hold a float.
    EXPECT_EQ(smc.key("TC0P")->bytes, (Bytes{0x2D, 0x80}));
}

}  // namespace
}  // namespace tessary::smc
