/*
 * Drives the fan and temperature handler against a simulated SMC and checks three things: the
 * reply, the keys written, and what the handler remembers and logs. Most tests build a HandlerRig,
 * add fan or sensor keys to its simulator, call the handler and then read the simulator's journal,
 * the captured log lines and the recorded sleeps. The journal and log grow across calls within a
 * rig, so table tests either clear the journal or build a new rig per case. Injected failures are
 * queued just before the call meant to meet them, since earlier calls on the same key would use
 * them up.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <set>

#include "helper/SMCHelperHandler.hpp"
#include "tests/unit/helper/HandlerTestSupport.hpp"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using testing::addFloatFan;
using testing::addFpe2Fan;
using testing::addReadOnly;
using testing::addWritable;
using testing::Bytes;
using testing::CapturedReply;
using testing::floatBytes;
using testing::HandlerRig;
using testing::writesTo;
using testing::writtenKeys;

// The mode key holds a single byte: 1 puts the fan under manual control and 0 hands it back. Tests
// compare whole byte vectors, so the length is checked along with the value.
const Bytes kManual{1};
const Bytes kAutomatic{0};

// GoogleTest builds a new fixture for each test, so remembered fans, journal and log start empty
// every time. Tests that loop over cases with their own local rig leave this one unused.
class FanOperationsTest : public ::testing::Test {
protected:
    // Both fans get "flt " speeds and a lowercase mode key, but no FNum key. Tests that need the
    // SMC to report a fan count must add FNum themselves.
    FanOperationsTest() {
        addFloatFan(*rig.sim, 0, 1200, 6000);
        addFloatFan(*rig.sim, 1, 1300, 6400);
    }
    HandlerRig rig;
};

// The upper bound is applied first and the lower bound last, so the lower one wins when they
// contradict each other: 9000 with bounds 7000 and 6000 drops to 6000, then rises to 7000. The
// INT64 extremes show that clamping happens on the full integer, before conversion to float.
TEST_F(FanOperationsTest, SetFanSpeedClampsToTheCallersBounds) {
    struct Case {
        std::int64_t rpm, minRPM, maxRPM;
        float written;
    } cases[] = {
        {9000, 1200, 6000, 6000}, {9000, 7000, 6000, 7000},      {500, 1200, 6000, 1200},
        {3000, 1200, 6000, 3000}, {INT64_MIN, 1200, 6000, 1200}, {INT64_MAX, 1200, 6000, 6000},
    };
    for (const auto& c : cases) {
        // The checks below expect exactly one write per key, so writes of earlier cases must be
        // dropped. This clears only the journal; the log lines and the set of manual fans carry on
        // through the loop.
        rig.sim->clearJournal();
        CapturedReply reply;
        rig.handler->setFanSpeed(0, c.rpm, c.minRPM, c.maxRPM, reply.block());
        EXPECT_EQ(reply.calls, 1);
        EXPECT_TRUE(reply.success) << c.rpm;
        EXPECT_FALSE(reply.message);
        EXPECT_EQ(writesTo(*rig.sim, "F0md"), std::vector<Bytes>{kManual});
        EXPECT_EQ(writesTo(*rig.sim, "F0Tg"), std::vector<Bytes>{floatBytes(c.written)}) << c.rpm;
    }
    EXPECT_EQ(rig.handler->manualFanIds(), (std::set<std::int64_t>{0}));
    // Only one of the six cases ends at 3000 RPM, hence one such line, whereas the mode line
    // appears once per case and adds up to six.
    EXPECT_EQ(rig.countLines("F0Tg write: OK \u2014 3000 RPM (attempt 1)"), 1u);
    EXPECT_EQ(rig.countLines("F0md write: OK (manual=true, attempt 1)"), 6u);
    // Pauses belong to failed attempts, so six writes that succeed at once must not sleep.
    EXPECT_TRUE(rig.sleeper.sleeps().empty());
}

TEST_F(FanOperationsTest, TargetIsEncodedInTheKeysOwnType) {
    // Replaces the fixture's "flt " keys of fan 0 with "fpe2" ones, so the handler has to take the
    // encoding from the key's reported type.
    addFpe2Fan(*rig.sim, 0, 1200, 5000, "md");
    CapturedReply reply;
    rig.handler->setFanSpeed(0, 2317, 0, 9000, reply.block());
    EXPECT_TRUE(reply.success);
    // fpe2 keeps two fraction bits and is stored high byte first: 2317 * 4 = 9268 = 0x2434, giving
    // the bytes 0x24 and 0x34.
    EXPECT_EQ(writesTo(*rig.sim, "F0Tg"), (std::vector<Bytes>{{0x24, 0x34}}));
}

// The probe looks at fan 0's keys only, and its answer then serves each fan index. Lowercase wins
// when both spellings exist, and uppercase is the fallback when neither does.
TEST(ModeKeyProbeTest, PicksTheLetterCaseOnceAndLogsOnce) {
    struct Case {
        const char* what;
        bool lowercase, uppercase;
        const char* modeKey0;
        const char* modeKey1;
        const char* line;
    } cases[] = {
        {"lowercase", true, false, "F0md", "F1md", "Fan mode key probe: using lowercase F{n}md (M5+ style)"},
        {"both present", true, true, "F0md", "F1md",
         "Fan mode key probe: using lowercase F{n}md (M5+ style)"},
        {"uppercase", false, true, "F0Md", "F1Md",
         "Fan mode key probe: using uppercase F{n}Md (legacy style)"},
        {"neither", false, false, "F0Md", "F1Md",
         "Fan mode key probe: neither F0md nor F0Md present \u2014 defaulting to uppercase"},
    };
    for (const auto& c : cases) {
        // The handler keeps the probe's result, so a rig shared between cases would go on
        // answering with the first case's letter case.
        HandlerRig rig;
        // The empty suffix leaves out the mode key, so the two conditional additions below alone
        // decide what the probe finds.
        addFloatFan(*rig.sim, 0, 1200, 6000, "");
        addFloatFan(*rig.sim, 1, 1200, 6000, "");
        if (c.lowercase) addWritable(*rig.sim, "F0md", "ui8 ", {0});
        if (c.uppercase) addWritable(*rig.sim, "F0Md", "ui8 ", {0});
        const auto connection = rig.connection();
        EXPECT_EQ(rig.handler->fanModeKey(connection, 0), c.modeKey0) << c.what;
        EXPECT_EQ(rig.handler->fanModeKey(connection, 1), c.modeKey1) << c.what;
        // Replacing the index digit turns "F0md" into "F12md". The full five-character name is
        // expected here; cutting it to the SMC's four characters happens later, when the key is
        // accessed.
        EXPECT_EQ(rig.handler->fanModeKey(connection, 12), std::string(c.modeKey0).replace(1, 1, "12"))
            << c.what;

        // Both probe keys are read, each once, whatever the first one answered.
        std::vector<std::string> infoReads;
        for (const auto& entry : rig.sim->journal()) {
            if (entry.command == smc::kCommandReadKeyInfo) infoReads.push_back(entry.key);
        }
        // Three fanModeKey calls precede this check, yet each probe key shows up once, which
        // proves that the later calls reuse the first result.
        EXPECT_EQ(infoReads, (std::vector<std::string>{"F0md", "F0Md"})) << c.what;
        EXPECT_EQ(rig.handlerLines(), std::vector<std::string>{c.line}) << c.what;
    }
}

// The uppercase fallback is only a guess at a name, so setFanSpeed must still fail cleanly: the
// mode write uses up its ten attempts and the target is never written.
TEST(ModeKeyProbeTest, NeitherKeyMeansModeWritesFailAgainstUppercase) {
    HandlerRig rig;
    addFloatFan(*rig.sim, 0, 1200, 6000, "");
    CapturedReply reply;
    rig.handler->setFanSpeed(0, 3000, 1200, 6000, reply.block());
    EXPECT_FALSE(reply.success);
    EXPECT_EQ(reply.message, "Cannot put fan 0 into manual mode (mode key write rejected)");
    // Each attempt stops at the key information: the SMC does not know F0Md.
    EXPECT_TRUE(writtenKeys(*rig.sim).empty());
    EXPECT_EQ(rig.countLines("F0Md write: FAILED after 10 attempts"), 1u);
}

TEST_F(FanOperationsTest, ModeWriteRetriesWithPauses) {
    // The failures are limited to the write command, so the probe and key information reads of
    // F0md still succeed and only the mode writes are rejected.
    rig.sim->failNextCalls("F0md", 3, smc::kReturnError, smc::kCommandWriteBytes);
    CapturedReply reply;
    rig.handler->setFanSpeed(0, 3000, 1200, 6000, reply.block());
    EXPECT_TRUE(reply.success);
    // Rejected writes are journaled too: three failures plus the success make four entries. A
    // pause of 50 ms follows each failure, so the total is 3 * 50 = 150 ms.
    EXPECT_EQ(writesTo(*rig.sim, "F0md").size(), 4u);
    EXPECT_EQ(rig.countLines("F0md write: OK (manual=true, attempt 4)"), 1u);
    EXPECT_EQ(rig.sleeper.sleeps(), std::vector<std::chrono::microseconds>(3, 50000us));
    EXPECT_EQ(rig.sleeper.total(), 150ms);
}

// Walks through the points where setFanSpeed can stop: mode write, target key information, target
// write. Writes are tried ten times with a 50 ms pause after each failure, the last included,
// which gives 500 ms. A failed read of the target's key information is not retried, so one
// injected failure is enough and nothing is slept.
TEST_F(FanOperationsTest, FailuresOfSetFanSpeed) {
    struct Case {
        const char* what;
        const char* failKey;
        int failures;
        std::uint8_t command;
        bool removeTarget;
        const char* message;
        const char* logLine;
        std::chrono::microseconds slept;
        // Whether the simulated fan itself is in manual mode afterwards, as opposed to whether the
        // handler remembers it as manual.
        bool leftManual;
    } cases[] = {
        {"mode write rejected ten times", "F0md", 10, smc::kCommandWriteBytes, false,
         "Cannot put fan 0 into manual mode (mode key write rejected)",
         "F0md write: FAILED after 10 attempts", 500ms, false},
        {"target unreadable", "F0Tg", 1, smc::kCommandReadKeyInfo, false,
         "Cannot read F0Tg for encoding info", "F0md write: OK (manual=true, attempt 1)", 0us, true},
        {"target key absent", "", 0, 0, true, "Cannot read F0Tg for encoding info",
         "F0md write: OK (manual=true, attempt 1)", 0us, true},
        {"target write rejected ten times", "F0Tg", 10, smc::kCommandWriteBytes, false,
         "Failed to write F0Tg after 10 attempts",
         "F0Tg write: FAILED after 10 attempts \u2014 target 3000 RPM", 500ms, true},
    };
    for (const auto& c : cases) {
        HandlerRig local;
        addFloatFan(*local.sim, 0, 1200, 6000);
        if (c.removeTarget) local.sim->removeKey("F0Tg");
        // The case with the removed key injects nothing and has no key name to pass, so it must
        // skip the call.
        if (c.failures > 0)
            local.sim->failNextCalls(c.failKey, c.failures, smc::kReturnNotPrivileged, c.command);
        CapturedReply reply;
        local.handler->setFanSpeed(0, 3000, 1200, 6000, reply.block());
        EXPECT_EQ(reply.calls, 1) << c.what;
        EXPECT_FALSE(reply.success) << c.what;
        EXPECT_EQ(reply.message, c.message) << c.what;
        EXPECT_EQ(local.countLines(c.logLine), 1u) << c.what;
        EXPECT_EQ(local.sleeper.total(), c.slept) << c.what;
        // A fan is recorded only once its target write has succeeded, so none of these failures
        // may leave an entry, even where the mode switch went through.
        EXPECT_TRUE(local.handler->manualFanIds().empty()) << c.what;
        // A failure after the mode switch leaves the fan manual, unrecorded.
        EXPECT_EQ(local.sim->fans()[0].manual, c.leftManual) << c.what;
    }
}

// With the service absent, each operation must still reply exactly once, or its caller would wait
// forever. The empty journal shows that no key access was attempted.
TEST(SMCUnavailableTest, ReplyTakingOperationsSayTheSMCCannotBeOpened) {
    HandlerRig rig;
    rig.sim->setServiceAbsent(true);
    CapturedReply speed, reset, resetAll, stop;
    rig.handler->setFanSpeed(0, 3000, 1200, 6000, speed.block());
    rig.handler->resetFan(0, reset.block());
    rig.handler->resetAllFans(resetAll.block());
    rig.handler->stopCurve(stop.block());
    for (auto* reply : {&speed, &reset, &resetAll, &stop}) {
        EXPECT_EQ(reply->calls, 1);
        EXPECT_FALSE(reply->success);
        EXPECT_EQ(reply->message, "Cannot open SMC connection");
    }
    EXPECT_TRUE(rig.sim->journal().empty());
}

// SMC key names have four characters, so "F12md" becomes "F12m" and "F12Tg" becomes "F12T". Log
// lines keep the uncut name. No speed bound keys are needed because setFanSpeed takes its bounds
// from the caller.
TEST(FanKeyNameTest, TwoDigitIndicesAreCutToFourCharacters) {
    HandlerRig rig;
    // The probe asks about fan 0 even though fan 12 is the one being set. Without this key it
    // would fall back to uppercase and try "F12M", which this machine does not have.
    addWritable(*rig.sim, "F0md", "ui8 ", {0});
    addWritable(*rig.sim, "F12m", "ui8 ", {0});
    addWritable(*rig.sim, "F12T", "flt ", floatBytes(0));
    CapturedReply reply;
    rig.handler->setFanSpeed(12, 2500, 1000, 5000, reply.block());
    EXPECT_TRUE(reply.success);
    EXPECT_EQ(writtenKeys(*rig.sim), (std::vector<std::string>{"F12m", "F12T"}));
    EXPECT_EQ(writesTo(*rig.sim, "F12T"), std::vector<Bytes>{floatBytes(2500)});
    EXPECT_EQ(rig.countLines("F12Tg write: OK \u2014 2500 RPM (attempt 1)"), 1u);
    EXPECT_EQ(rig.handler->manualFanIds(), (std::set<std::int64_t>{12}));
}

// resetFan forgets a fan only after its mode write succeeded. Unknown and negative indices go
// through the same ten attempts and report the same kind of failure, while the fans already
// remembered stay as they were.
TEST_F(FanOperationsTest, ResetFanRepliesFalseWhenTheFanStaysManual) {
    struct Case {
        const char* what;
        std::int64_t fan;
        int modeFailures;  // injected failures of F0md writes
        bool success;
        std::optional<std::string> message;
        std::set<std::int64_t> remembered;  // manualFanIds afterwards
        bool fan0Manual;
    } cases[] = {
        {"handed back", 0, 0, true, std::nullopt, {1}, false},
        {"one failure, then handed back", 0, 1, true, std::nullopt, {1}, false},
        {"mode write rejected ten times",
         0,
         10,
         false,
         "Cannot return fan 0 to automatic mode (mode key write rejected)",
         {0, 1},
         true},
        {"a fan the machine lacks",
         99,
         0,
         false,
         "Cannot return fan 99 to automatic mode (mode key write rejected)",
         {0, 1},
         true},
        {"a negative fan",
         -5,
         0,
         false,
         "Cannot return fan -5 to automatic mode (mode key write rejected)",
         {0, 1},
         true},
    };
    for (const auto& c : cases) {
        HandlerRig local;
        addFloatFan(*local.sim, 0, 1200, 6000);
        addFloatFan(*local.sim, 1, 1300, 6400);
        CapturedReply set0, set1, reset;
        local.handler->setFanSpeed(0, 2500, 1200, 6000, set0.block());
        local.handler->setFanSpeed(1, 3000, 1300, 6400, set1.block());
        // Queued after both setFanSpeed calls; any earlier and the mode writes of fan 0's set
        // would consume the failures instead of the reset. One failure is absorbed by a retry, ten
        // exhaust the attempts.
        if (c.modeFailures > 0)
            local.sim->failNextCalls("F0md", c.modeFailures, smc::kReturnError, smc::kCommandWriteBytes);
        local.handler->resetFan(c.fan, reset.block());
        EXPECT_EQ(reset.calls, 1) << c.what;
        EXPECT_EQ(reset.success, c.success) << c.what;
        EXPECT_EQ(reset.message, c.message) << c.what;
        // A fan that stayed manual stays known, so the next reset tries it again.
        EXPECT_EQ(local.handler->manualFanIds(), c.remembered) << c.what;
        EXPECT_EQ(local.sim->fans()[0].manual, c.fan0Manual) << c.what;
        if (!c.success) {
            // The log carries the name before it is cut, so fan 99 is looked for as "F99md" and
            // fan -5 as "F-5md".
            const std::string key = std::string("F") + std::to_string(c.fan) + "md";
            EXPECT_EQ(local.countLines(key + " write: FAILED after 10 attempts"), 1u) << c.what;
        }
    }
}

// Without an FNum key the handler has only its own memory to go by, so fan 2, which it never set,
// must receive no write.
TEST_F(FanOperationsTest, ResetAllFansHandsBackExactlyTheManualFans) {
    addFloatFan(*rig.sim, 2, 1000, 3000);
    CapturedReply set0, set1, resetAll;
    rig.handler->setFanSpeed(0, 3000, 1200, 6000, set0.block());
    rig.handler->setFanSpeed(1, 3000, 1300, 6400, set1.block());
    // Drops the manual mode and target writes of the setup, so that the exact key list below
    // covers the reset alone.
    rig.sim->clearJournal();
    rig.handler->resetAllFans(resetAll.block());
    EXPECT_TRUE(resetAll.success);
    EXPECT_FALSE(resetAll.message);
    EXPECT_EQ(writtenKeys(*rig.sim), (std::vector<std::string>{"F0md", "F1md"}));
    EXPECT_EQ(writesTo(*rig.sim, "F0md"), std::vector<Bytes>{kAutomatic});
    EXPECT_EQ(writesTo(*rig.sim, "F1md"), std::vector<Bytes>{kAutomatic});
    EXPECT_TRUE(rig.handler->manualFanIds().empty());
    EXPECT_EQ(rig.countLines("All fans reset to auto"), 1u);
    for (const auto& fan : rig.sim->fans()) EXPECT_FALSE(fan.manual) << fan.index;
}

// The fans to hand back are those remembered plus those counted by FNum. Fan 0 is therefore
// written although it is already automatic, and a counted fan without a mode key is passed over
// without making the reset fail.
TEST_F(FanOperationsTest, ResetAllFansAlsoHandsBackTheFansTheSMCReports) {
    // Fan 1 was left manual by an earlier helper process; this one never touched it. Fan 2
    // has no mode key, so it has no manual mode to leave.
    addFloatFan(*rig.sim, 2, 1000, 3000, "");
    addReadOnly(*rig.sim, "FNum", "ui8 ", {3});
    // Writes through the simulator directly, so the handler does not learn of it. The key list
    // checked below also relies on this write not appearing in the journal.
    ASSERT_EQ(rig.sim->writeKey("F1md", Bytes{1}), smc::kReturnSuccess);
    ASSERT_TRUE(rig.sim->fans()[1].manual);
    CapturedReply resetAll;
    rig.handler->resetAllFans(resetAll.block());
    EXPECT_TRUE(resetAll.success) << resetAll.message.value_or("");
    EXPECT_EQ(writtenKeys(*rig.sim), (std::vector<std::string>{"F0md", "F1md"}));
    for (const auto& fan : rig.sim->fans()) EXPECT_FALSE(fan.manual) << fan.index;
    EXPECT_EQ(rig.countLines("All fans reset to auto"), 1u);
}

// One stubborn fan must not keep the others manual: in the first case fan 1 is handed back
// although fan 0 fails before it. The message switches from "fan 0" to "fans 0, 1" with the number
// of failures.
TEST_F(FanOperationsTest, ResetAllFansNamesTheFansThatStayedManualAndRetriesThem) {
    struct Case {
        const char* what;
        std::vector<const char*> failingKeys;
        const char* message;
        std::set<std::int64_t> remembered;
    } cases[] = {
        {"one fan", {"F0md"}, "Cannot return fan 0 to automatic mode (mode key write rejected)", {0}},
        {"both fans",
         {"F0md", "F1md"},
         "Cannot return fans 0, 1 to automatic mode (mode key write rejected)",
         {0, 1}},
    };
    for (const auto& c : cases) {
        HandlerRig local;
        addFloatFan(*local.sim, 0, 1200, 6000);
        addFloatFan(*local.sim, 1, 1300, 6400);
        addReadOnly(*local.sim, "FNum", "ui8 ", {2});
        CapturedReply set0, set1, first, second;
        local.handler->setFanSpeed(0, 2500, 1200, 6000, set0.block());
        local.handler->setFanSpeed(1, 3000, 1300, 6400, set1.block());
        // Ten failures per key are exactly what one reset consumes, so the second reset further
        // down meets a working SMC.
        for (const char* key : c.failingKeys)
            local.sim->failNextCalls(key, 10, smc::kReturnError, smc::kCommandWriteBytes);

        local.handler->resetAllFans(first.block());
        EXPECT_FALSE(first.success) << c.what;
        EXPECT_EQ(first.message, c.message) << c.what;
        EXPECT_EQ(local.handler->manualFanIds(), c.remembered) << c.what;
        // The line announces complete success, so a partial reset must not log it.
        EXPECT_EQ(local.countLines("All fans reset to auto"), 0u) << c.what;
        for (const char* key : c.failingKeys)
            EXPECT_EQ(local.countLines(std::string(key) + " write: FAILED after 10 attempts"), 1u) << c.what;

        // The next reset tries them again and, the SMC taking writes once more, succeeds.
        local.handler->resetAllFans(second.block());
        EXPECT_TRUE(second.success) << c.what;
        EXPECT_TRUE(local.handler->manualFanIds().empty()) << c.what;
        for (const auto& fan : local.sim->fans()) EXPECT_FALSE(fan.manual) << c.what << " fan " << fan.index;
    }
}

// Byte order matters here: {0x00, 0x03} is 3 read high byte first, but 768 the other way round,
// which the cap would turn into 10. Four 0xFF bytes must count as a huge unsigned number and be
// held at 10, not become -1.
TEST(FanCountTest, ReadsTheCountBigEndianAndHoldsItAtTen) {
    struct Case {
        const char* what;
        const char* type;
        Bytes bytes;
        std::optional<std::int64_t> count;
    } cases[] = {
        {"ui8", "ui8 ", {2}, 2},
        {"none", "ui8 ", {0}, 0},
        {"ui16", "ui16", {0x00, 0x03}, 3},
        {"ui32", "ui32", {0x00, 0x00, 0x00, 0x04}, 4},
        {"more than the loops try", "ui8 ", {200}, 10},
        {"huge", "ui32", {0xFF, 0xFF, 0xFF, 0xFF}, 10},
    };
    for (const auto& c : cases) {
        HandlerRig rig;
        addReadOnly(*rig.sim, "FNum", c.type, c.bytes);
        EXPECT_EQ(rig.handler->readFanCount(rig.connection()), c.count) << c.what;
    }
    // A missing FNum gives no value at all, which callers can tell apart from a machine that
    // reports zero fans.
    HandlerRig absent;
    EXPECT_EQ(absent.handler->readFanCount(absent.connection()), std::nullopt);
}

// The walk runs from index 0 until a fan's keys are missing and does not need FNum. Each fan is
// switched to manual before its target is written, with the target taken from its own maximum key.
TEST_F(FanOperationsTest, ForceAllFansMaxStopsAtTheFirstGap) {
    addFloatFan(*rig.sim, 3, 1000, 3000);  // beyond the missing fan 2: never reached
    rig.handler->forceAllFansMax(rig.connection());
    EXPECT_EQ(writtenKeys(*rig.sim), (std::vector<std::string>{"F0md", "F0Tg", "F1md", "F1Tg"}));
    EXPECT_EQ(writesTo(*rig.sim, "F0Tg"), std::vector<Bytes>{floatBytes(6000)});
    EXPECT_EQ(writesTo(*rig.sim, "F1Tg"), std::vector<Bytes>{floatBytes(6400)});
    EXPECT_EQ(rig.handler->manualFanIds(), (std::set<std::int64_t>{0, 1}));
}

// A failed write is different from a missing fan: the loop moves on. Fan 0 uses up its ten target
// attempts and stays unrecorded, while fan 1 still gets its maximum.
TEST_F(FanOperationsTest, ForceAllFansMaxGoesOnAfterAFailedFan) {
    rig.sim->failNextCalls("F0Tg", 10, smc::kReturnError, smc::kCommandWriteBytes);
    rig.handler->forceAllFansMax(rig.connection());
    EXPECT_EQ(writesTo(*rig.sim, "F1Tg"), std::vector<Bytes>{floatBytes(6400)});
    EXPECT_EQ(rig.handler->manualFanIds(), (std::set<std::int64_t>{1}));
}

// The speed is the minimum plus the truncated share of the range, held within the bounds: 50
// percent gives 1200 + 1900 = 3100, while 150 percent gives 6900 and is cut to 5000. NaN ends at
// the maximum. Values such as 1e300 fit no integer type, and converting them unchecked would be
// undefined behaviour, so they have to be bounded while still floating point.
TEST(ApplyPercentTest, LandsWithinEachFansBounds) {
    struct Case {
        double percent;
        float written;
    } cases[] = {
        {50, 3100},
        {0, 1200},
        {100, 5000},
        {150, 5000},
        {-10, 1200},
        {33.333, 2466},  // 1200 + trunc(1266.654)
        {std::numeric_limits<double>::quiet_NaN(), 5000},
        {std::numeric_limits<double>::infinity(), 5000},
        {-std::numeric_limits<double>::infinity(), 1200},
        {1e300, 5000},
        {-1e300, 1200},
        {1e17, 5000},
    };
    for (const auto& c : cases) {
        HandlerRig rig;
        addFloatFan(*rig.sim, 0, 1200, 5000);
        rig.handler->applyPercentToAllFans(rig.connection(), c.percent);
        EXPECT_EQ(writesTo(*rig.sim, "F0Tg"), std::vector<Bytes>{floatBytes(c.written)}) << c.percent;
        EXPECT_EQ(rig.handler->manualFanIds(), (std::set<std::int64_t>{0})) << c.percent;
    }
}

// An empty or inverted range skips just that fan, whereas a missing bound key ends the loop. So
// fan 2 is written after two skips, and fan 4 is never reached.
TEST(ApplyPercentTest, SkipsEmptyRangesAndStopsAtAGap) {
    HandlerRig rig;
    addFloatFan(*rig.sim, 0, 2000, 2000);  // no range: skipped
    addFloatFan(*rig.sim, 1, 3000, 2000);  // inverted: skipped
    addFpe2Fan(*rig.sim, 2, 1000, 3000, "md");
    addReadOnly(*rig.sim, "F3Mn", "flt ", floatBytes(1000));  // F3Mx missing: the loop ends
    addFloatFan(*rig.sim, 4, 1000, 3000);
    addWritable(*rig.sim, "F0md", "ui8 ", {0});
    rig.handler->applyPercentToAllFans(rig.connection(), 50);
    EXPECT_EQ(writtenKeys(*rig.sim), (std::vector<std::string>{"F2md", "F2Tg"}));
    // Half of the range 1000 to 3000 is 2000, encoded in fan 2's own fpe2 type as 0x1F, 0x40.
    EXPECT_EQ(writesTo(*rig.sim, "F2Tg"), (std::vector<Bytes>{testing::fpe2Bytes(2000)}));
    EXPECT_EQ(rig.handler->manualFanIds(), (std::set<std::int64_t>{2}));
}

// Keys are tried in the handler's fixed order, and the first reading strictly between 0.5 and 150
// is returned. "flt " values are little-endian floats; sp78 is a signed big-endian number in 1/256
// degrees, so 0x3080 = 12416 gives 48.5. For other types the size picks the rule: two bytes as
// sp78, four as float.
TEST(CPUTemperatureTest, FirstPlausibleKeyWins) {
    struct Sensor {
        const char* key;
        const char* type;
        Bytes bytes;
    };
    struct Case {
        const char* what;
        std::vector<Sensor> sensors;
        std::optional<double> celsius;
    } cases[] = {
        {"none", {}, std::nullopt},
        {"skips 0.0 and 150.0",
         {{"Tp01", "flt ", floatBytes(0.0f)},
          {"Tp05", "flt ", floatBytes(150.0f)},
          {"Tp09", "flt ", floatBytes(45.5f)}},
         45.5},
        {"sp78 big-endian", {{"TC0P", "sp78", testing::sp78Bytes(61.25)}}, 61.25},
        {"sp78 negative is implausible",
         {{"TC0P", "sp78", testing::sp78Bytes(-20.0)}, {"TC0H", "sp78", testing::sp78Bytes(70)}},
         70.0},
        {"flt too short", {{"Tp01", "flt ", {0x00, 0x00}}, {"Tcal", "flt ", floatBytes(52.0f)}}, 52.0},
        {"other type, size 2: sp78 rule", {{"TCAD", "ioft", {0x30, 0x80}}}, 48.5},
        {"other type, size 4: float rule", {{"TCAD", "ioft", floatBytes(66.5f)}}, 66.5},
        {"order of the table, not of the machine",
         {{"TC0H", "flt ", floatBytes(90)}, {"Tp1x", "flt ", floatBytes(40)}},
         40.0},
        {"just above 0.5", {{"Tp01", "flt ", floatBytes(0.5f)}, {"Tp05", "flt ", floatBytes(0.75f)}}, 0.75},
        {"NaN is skipped",
         {{"Tp01", "flt ", {0x00, 0x00, 0xC0, 0x7F}}, {"Tp05", "flt ", floatBytes(41)}},
         41.0},
        {"one byte is too short", {{"Tp01", "ui8 ", {60}}, {"Tp05", "flt ", floatBytes(42)}}, 42.0},
    };
    for (const auto& c : cases) {
        HandlerRig rig;
        // Sensors are added in the order listed, so the case that adds TC0H before Tp1x shows that
        // insertion order does not affect the choice.
        for (const auto& sensor : c.sensors) addReadOnly(*rig.sim, sensor.key, sensor.type, sensor.bytes);
        EXPECT_EQ(rig.handler->readCPUTemperature(rig.connection()), c.celsius) << c.what;
    }
}

// Tp09 holds a plausible value as well, so it would show up in the journal if the search went on.
// Tp05 appears twice because its key information is fetched before its value.
TEST(CPUTemperatureTest, StopsReadingAtTheFirstPlausibleKey) {
    HandlerRig rig;
    testing::setSensor(*rig.sim, "Tp05", 45.0f);
    testing::setSensor(*rig.sim, "Tp09", 46.0f);
    rig.handler->readCPUTemperature(rig.connection());
    std::vector<std::string> read;
    for (const auto& entry : rig.sim->journal()) read.push_back(entry.key);
    // Tp01 is unknown (one key-information call), Tp05 answers: nothing after it.
    EXPECT_EQ(read, (std::vector<std::string>{"Tp01", "Tp05", "Tp05"}));
}

// The version must be available even when the SMC cannot be opened. The callback has to run before
// getVersion returns, since its results are checked straight afterwards. The expected text is a
// literal and must be changed together with the handler's version.
TEST(VersionTest, AnswersWithoutTheSMC) {
    HandlerRig rig;
    rig.sim->setServiceAbsent(true);
    std::string version;
    int calls = 0;
    rig.handler->getVersion([&](std::string text) {
        ++calls;
        version = std::move(text);
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(version, "1.0.3");
}

}  // namespace
}  // namespace tessary
