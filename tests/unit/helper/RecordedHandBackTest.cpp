// The record of the fans the helper takes, and the one hand-back routine every path follows:
// resetFan, resetAllFans, the exit, the start of a helper after one that died, --hand-back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "helper/HandBackCommand.hpp"
#include "helper/HelperOptions.hpp"
#include "helper/HelperShutdown.hpp"
#include "platform/smc/MachineProfile.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/unit/helper/HandlerTestSupport.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::addFloatFan;
using testing::addReadOnly;
using testing::Bytes;
using testing::CapturedReply;
using testing::HandlerRig;
using testing::writesTo;
using testing::writtenKeys;

// Far longer than a test runs, so the time limit plays no part in the outcomes checked here.
constexpr auto kNoDeadline = std::chrono::hours(1);
// The transport name these records are bound to. Entries under another name, such as applesmc or
// macsmc, count as foreign.
constexpr const char* kTransport = "sim";

// Keeps the messages of the "Front" category in the order they were logged, so tests can compare
// whole lists of lines without entries from other categories getting in.
std::vector<std::string> frontLines(const log::CaptureSink& sink) {
    std::vector<std::string> lines;
    for (const auto& entry : sink.entries())
        if (entry.category == "Front") lines.push_back(entry.message);
    return lines;
}

// Replaces the whole file. The temporary stream is destroyed at the semicolon, so the text is on
// disk when this returns.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
}

// Passes calls through and, at the first write that puts fan 0 under manual control, takes down
// what the record said at that moment.
class RecordWatchingTransport final : public smc::SMCTransport {
public:
    RecordWatchingTransport(std::shared_ptr<smc::SMCTransport> inner, const ManualFanRecord& record)
        : inner_(std::move(inner)), record_(record) {}
    std::optional<smc::ConnectionHandle> open() override { return inner_->open(); }
    smc::ReturnCode call(smc::ConnectionHandle connection, std::uint32_t selector, const smc::Record& input,
                         smc::Record& output) override {
        // Decoded only to look at the key, the command and the value; the raw input is what gets
        // passed on, unchanged.
        auto data = SMCKeyData::fromRecord(input);
        if (!seen && data.command == kSMCCommandWriteBytes && fourCharCodeToString(data.key) == "F0md" &&
            data.bytes[0] == 1) {
            // Set before the callback runs, so calls that the callback makes through this same
            // transport cannot start this block a second time.
            seen = true;
            // A record that cannot be read leaves recordedBefore empty, so a test that expects an
            // entry fails instead of passing by accident.
            if (auto entries = record_.read()) recordedBefore = *entries;
            if (atFirstManualWrite) atFirstManualWrite();
        }
        // Reached after the record was read and the callback has returned, so both see the state
        // just before the write takes effect.
        return inner_->call(connection, selector, input, output);
    }
    void close(smc::ConnectionHandle connection) override { inner_->close(connection); }

    bool seen = false;
    std::vector<RecordedFan> recordedBefore;
    std::function<void()> atFirstManualWrite;  // runs before that write goes through

private:
    std::shared_ptr<smc::SMCTransport> inner_;
    // A plain reference without ownership: the record has to outlive this transport.
    const ManualFanRecord& record_;
};

// Two fans with mode keys and FNum 2. Fan 1 stands for a fan another program drives (or, where
// a test records it, one a helper that died left manual).
class RecordedHandBackTest : public ::testing::Test {
protected:
    // The rig is a member, so its simulator exists by the time this body runs.
    RecordedHandBackTest() { addFans(*rig.sim); }
    // Static and given the simulator as an argument, so that tests which build their own simulator
    // can set up the same two fans.
    static void addFans(smc::SimulatedSMC& sim) {
        addFloatFan(sim, 0, 1200, 5000);
        addFloatFan(sim, 1, 1000, 3000);
        addReadOnly(sim, "FNum", "ui8 ", {2});
    }
    // Goes straight to the simulator and not through the handler, so neither the handler's set of
    // manual fans nor the record learns of fan 1.
    void otherProgramTakesFan1() { ASSERT_EQ(rig.sim->writeKey("F1md", Bytes{1}), smc::kReturnSuccess); }
    bool manual(int fan) const { return rig.sim->fans()[static_cast<std::size_t>(fan)].manual; }

    testing::TempDir dir;
    // The order of these three members matters: the record takes its path from dir, and the rig
    // takes the record. It is shared so that the test and the handler look at the same object.
    std::shared_ptr<ManualFanRecord> record = std::make_shared<ManualFanRecord>(dir.path(), kTransport);
    // With a null transport the rig answers from its own simulator, rig.sim. Tests that wrap or
    // prepare a simulator pass it in and inspect their own pointer.
    HandlerRig rig{nullptr, record};
};

TEST_F(RecordedHandBackTest, AFanIsRecordedBeforeItIsTakenAndForgottenOnceHandedBack) {
    auto sim = std::make_shared<smc::SimulatedSMC>();
    addFans(*sim);
    // The watcher sits between the handler and the simulator, while the test keeps sim to look at
    // the fans directly.
    auto transport = std::make_shared<RecordWatchingTransport>(sim, *record);
    HandlerRig local(transport, record);
    CapturedReply set, reset;
    local.handler->setFanSpeed(0, 3000, 1200, 5000, set.block());
    ASSERT_TRUE(set.success) << set.message.value_or("");
    // Tells a set that never sent a manual write apart from one that sent it before recording the
    // fan.
    ASSERT_TRUE(transport->seen);
    // The entry must be on disk before the write goes through. In the reverse order, a helper that
    // died between the two steps would leave a manual fan that no record names.
    EXPECT_EQ(transport->recordedBefore, (std::vector<RecordedFan>{{0, kTransport}}));

    local.handler->resetFan(0, reset.block());
    EXPECT_TRUE(reset.success);
    // Fan 0 was the only entry, so forgetting it removes the file and does not leave an empty list
    // behind.
    EXPECT_FALSE(fs::exists(record->file()));
}

// A reset on another connection that runs between a set's record and its writes forgets the
// fan; the set then takes it all the same, and must leave it recorded.
TEST_F(RecordedHandBackTest, AFanTakenWhileAResetForgetsItStaysRecorded) {
    auto sim = std::make_shared<smc::SimulatedSMC>();
    addFans(*sim);
    auto transport = std::make_shared<RecordWatchingTransport>(sim, *record);
    HandlerRig local(transport, record);
    CapturedReply set, reset;
    // The callback runs inside the set's own write call, which fixes the interleaving: the set
    // records fan 0, the reset forgets it, then the pending write of 1 goes through. The handler
    // must therefore let resetFan be entered while another request's write is under way.
    transport->atFirstManualWrite = [&] { local.handler->resetFan(0, reset.block()); };
    local.handler->setFanSpeed(0, 3000, 1200, 5000, set.block());
    // Makes sure the nested reset really ran and answered once; without it the checks below would
    // say nothing about the interleaving.
    ASSERT_EQ(reset.calls, 1);
    EXPECT_TRUE(reset.success);
    ASSERT_TRUE(set.success) << set.message.value_or("");
    // The set's write lands after everything the reset did, so the fan ends up manual although the
    // reset reported success.
    EXPECT_TRUE(sim->fans()[0].manual);
    // Read from the file and not from fans(), because a later helper process has only the file to
    // go by.
    auto entries = record->read();
    ASSERT_TRUE(entries) << entries.error().message;
    EXPECT_EQ(*entries, (std::vector<RecordedFan>{{0, kTransport}}));
}

TEST_F(RecordedHandBackTest, AFanThatCannotBeRecordedIsNotTaken) {
    // The folder "gone" is never created, so adding a fan to this record fails.
    auto lost = std::make_shared<ManualFanRecord>(dir.path() / "gone", kTransport);
    HandlerRig local(nullptr, lost);
    addFans(*local.sim);
    CapturedReply set;
    local.handler->setFanSpeed(0, 3000, 1200, 5000, set.block());
    EXPECT_FALSE(set.success);
    ASSERT_TRUE(set.message);
    // rfind with position 0 can match only at the start, so this is a prefix test. The reason that
    // follows the colon is left unchecked.
    EXPECT_EQ(set.message->rfind("Cannot put fan 0 into manual mode (cannot record it: ", 0), 0u)
        << *set.message;
    // No write to the mode key at all is expected, which also rules out taking the fan and then
    // undoing it.
    EXPECT_TRUE(writesTo(*local.sim, "F0md").empty());
    EXPECT_TRUE(local.handler->manualFanIds().empty());
    EXPECT_FALSE(local.sim->fans()[0].manual);
}

TEST(ResetRulesTest, ResetFanHandsBackAsResetAllDoes) {
    struct Case {
        const char* what;
        const char* profile;
        const char* refusedKey;            // every mode write to it refused, or none
        std::chrono::microseconds paused;  // the pauses of one `reset 0`
    } cases[] = {
        // A driver may refuse every mode write while it drives the fan itself: the fan never
        // left automatic control, so there is nothing to fail at.
        {"intel, F0Md writes refused on an automatic fan", "intel", "F0Md", 500ms},
        // No mode key: no manual mode to leave, and no ten refused writes to wait for.
        {"no mode key", "no-mode-key", nullptr, 0ms},
        {"intel", "intel", nullptr, 0ms},
    };
    for (const auto& c : cases) {
        auto profile = smc::loadShippedProfile(c.profile);
        ASSERT_TRUE(profile.profile) << c.profile;
        // A new simulator for each case, so that refusals and fan states do not carry over from
        // the one before.
        auto sim = std::make_shared<smc::SimulatedSMC>(*profile.profile);
        HandlerRig local(sim);
        // A count of 1000 stands for "every time", being far more than these resets send. Only
        // write commands are refused; the mode key can still be read, and that is what shows the
        // fan to be automatic.
        if (c.refusedKey != nullptr)
            sim->failNextCalls(c.refusedKey, 1000, smc::kReturnError, smc::kCommandWriteBytes);
        CapturedReply reset, resetAll;
        local.handler->resetFan(0, reset.block());
        EXPECT_TRUE(reset.success) << c.what << ": " << reset.message.value_or("");
        // Taken before resetAllFans runs, because pauses of that call would be added to the same
        // total.
        EXPECT_EQ(local.sleeper.total(), c.paused) << c.what;
        local.handler->resetAllFans(resetAll.block());
        EXPECT_TRUE(resetAll.success) << c.what << ": " << resetAll.message.value_or("");
        for (const auto& fan : sim->fans()) EXPECT_FALSE(fan.manual) << c.what << " fan " << fan.index;
    }
}

TEST_F(RecordedHandBackTest, TheExitHandsBackWhatTheHelperHoldsAndNothingElse) {
    // Fan 1 is now manual but neither recorded nor held by the handler, so the exit has no ground
    // to touch it.
    otherProgramTakesFan1();
    CapturedReply set;
    rig.handler->setFanSpeed(0, 3000, 1200, 5000, set.block());
    ASSERT_TRUE(set.success);
    EXPECT_EQ(handBackFansForExit(rig.handler, kNoDeadline), ExitHandBack::AllAutomatic);
    EXPECT_FALSE(manual(0));
    EXPECT_TRUE(manual(1)) << "a fan another program drives was taken back";
    // The setup's own writeKey call does not show up in this list, so an empty list means the
    // helper sent nothing to fan 1.
    EXPECT_TRUE(writesTo(*rig.sim, "F1md").empty());
    EXPECT_FALSE(fs::exists(record->file()));
    EXPECT_EQ(frontLines(*rig.sink),
              std::vector<std::string>{"Exiting: fan 0 handed back to automatic control"});
}

TEST_F(RecordedHandBackTest, WithoutAReadableRecordEveryEndHandsBackEveryCountedFan) {
    otherProgramTakesFan1();
    CapturedReply set;
    rig.handler->setFanSpeed(0, 3000, 1200, 5000, set.block());
    ASSERT_TRUE(set.success);
    // Spoils the file after the set has recorded fan 0. The handler still holds that fan in
    // memory, but with no readable record nobody can say whether fan 1 was left by a helper or
    // belongs to another program, so both are handed back.
    writeText(record->file(), "{garbage");
    EXPECT_EQ(handBackFansForExit(rig.handler, kNoDeadline), ExitHandBack::AllAutomatic);
    EXPECT_FALSE(manual(0));
    EXPECT_FALSE(manual(1));
    const auto lines = frontLines(*rig.sink);
    ASSERT_EQ(lines.size(), 2u);
    // Only the start is compared, since the reason in the parentheses comes from whatever failed
    // while reading.
    EXPECT_EQ(lines[0].rfind("Exiting: the record of manual fans cannot be read (", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "Exiting: fans 0, 1 handed back to automatic control");
}

TEST_F(RecordedHandBackTest, AStartingHelperHandsBackTheFansARecordNames) {
    struct Case {
        const char* what;
        std::string record;      // file text before the start; empty: no file
        const char* refusedKey;  // every mode write refused, or none
        bool fan0ManualBefore;   // fan 0 left manual by the earlier helper
        // Speaks only of fans this helper can act on: in the case of another transport's fan it is
        // AllAutomatic although fan 0 stays manual.
        ExitHandBack outcome;
        // Fan 1 is manual at the start of each case, so false in fan1Manual means that the helper
        // took it back.
        bool fan0Manual, fan1Manual;
        std::string recordAfter;  // file text afterwards; empty: no file
        // Expected in this order and in full, except for the line about an unreadable record,
        // which is matched by its start.
        std::vector<std::string> lines;
    } cases[] = {
        {"a fan left manual",
         R"({"fans":[{"fan":0,"transport":"sim"}]})",
         nullptr,
         true,
         ExitHandBack::AllAutomatic,
         false,
         true,
         "",
         {"Starting: fan 0 left manual by an earlier helper handed back to automatic control"}},
        {"a fan that refuses",
         R"({"fans":[{"fan":0,"transport":"sim"}]})",
         "F0md",
         true,
         ExitHandBack::SomeStayedManual,
         true,
         true,
         "{\"fans\":[{\"fan\":0,\"transport\":\"sim\"}]}",
         {"Starting: Cannot return fan 0 to automatic mode (mode key write rejected)"}},
        {"another transport's fan",
         R"({"fans":[{"fan":0,"transport":"applesmc"}]})",
         nullptr,
         true,
         ExitHandBack::AllAutomatic,
         true,
         true,
         R"({"fans":[{"fan":0,"transport":"applesmc"}]})",
         {"Starting: fan 0 was recorded under the applesmc transport, which this helper does not use; left "
          "in the "
          "record",
          "Starting: no fan was left under manual control"}},
        {"no record",
         "",
         nullptr,
         false,
         ExitHandBack::AllAutomatic,
         false,
         true,
         "",
         {"Starting: no fan was left under manual control"}},
        {"an unreadable record",
         "[1,2",
         nullptr,
         true,
         ExitHandBack::AllAutomatic,
         false,
         false,
         "",
         {"Starting: the record of manual fans cannot be read (",
          "Starting: fans 0, 1 left manual by an earlier helper handed back to automatic control"}},
    };
    for (const auto& c : cases) {
        testing::TempDir folder;
        auto local = std::make_shared<ManualFanRecord>(folder.path(), kTransport);
        HandlerRig start(nullptr, local);
        addFans(*start.sim);
        // Done in each case, so that every row also shows whether an unrecorded fan is left alone.
        ASSERT_EQ(start.sim->writeKey("F1md", Bytes{1}), smc::kReturnSuccess);
        if (c.fan0ManualBefore) {
            ASSERT_EQ(start.sim->writeKey("F0md", Bytes{1}), smc::kReturnSuccess);
        }
        // Nothing was added to the record object itself, so what the starting helper can learn
        // about earlier fans has to come from this file.
        if (!c.record.empty()) writeText(local->file(), c.record);
        // Armed after the setup has put fan 0 under manual control, so the refusals meet only the
        // helper's own writes.
        if (c.refusedKey != nullptr)
            start.sim->failNextCalls(c.refusedKey, 1000, smc::kReturnError, smc::kCommandWriteBytes);

        EXPECT_EQ(handBackOrphanedFans(start.handler, kNoDeadline), c.outcome) << c.what;
        EXPECT_EQ(start.sim->fans()[0].manual, c.fan0Manual) << c.what;
        EXPECT_EQ(start.sim->fans()[1].manual, c.fan1Manual) << c.what;
        if (c.recordAfter.empty()) {
            EXPECT_FALSE(fs::exists(local->file())) << c.what;
        } else {
            std::ifstream in(local->file());
            std::string text(std::istreambuf_iterator<char>(in), {});
            // Trailing newlines are cut so that text written here without one and text saved by
            // the record with one compare alike. For "[]\n" the last other character is at index
            // 1, so 2 characters are kept; a text of newlines alone gives npos + 1, which is 0,
            // and so an empty string.
            EXPECT_EQ(text.substr(0, text.find_last_not_of('\n') + 1), c.recordAfter) << c.what;
        }
        auto lines = frontLines(*start.sink);
        // Must stop the test on a mismatch, because the loop below uses the index of one list in
        // the other.
        ASSERT_EQ(lines.size(), c.lines.size()) << c.what << ": " << ::testing::PrintToString(lines);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (c.lines[i].rfind("Starting: the record of manual fans cannot be read (", 0) == 0)
                EXPECT_EQ(lines[i].rfind("Starting: the record of manual fans cannot be read (", 0), 0u)
                    << lines[i];
            else
                EXPECT_EQ(lines[i], c.lines[i]) << c.what;
        }
        if (c.outcome == ExitHandBack::SomeStayedManual) {
            // Still ours: the next reset-all or the exit tries it again.
            EXPECT_EQ(start.handler->manualFanIds(), (std::set<std::int64_t>{0})) << c.what;
        }
    }
}

TEST_F(RecordedHandBackTest, NothingRecordedNeedsNoSMC) {
    // Any attempt to use the SMC would now fail, so success together with an open count of 0 shows
    // that an empty record is settled before a connection is tried.
    rig.sim->setServiceAbsent(true);
    EXPECT_EQ(handBackOrphanedFans(rig.handler, kNoDeadline), ExitHandBack::AllAutomatic);
    EXPECT_EQ(rig.sim->openCount(), 0);
    // With fan 1 recorded there is work to do, the connection is needed, and the same call on the
    // same rig now reports SMCUnavailable.
    writeText(record->file(), R"({"fans":[{"fan":1,"transport":"sim"}]})");
    EXPECT_EQ(handBackOrphanedFans(rig.handler, kNoDeadline), ExitHandBack::SMCUnavailable);
    EXPECT_TRUE(fs::exists(record->file())) << "a record that could not be acted on must stay";
}

TEST(HandBackCommandTest, PrintsOneLinePerFanAndSaysWhetherAllAreAutomatic) {
    struct Case {
        const char* what;
        // The two are kept apart because they mean different things: a missing file says that no
        // fan was recorded, while a missing folder says that nothing can be known, and then every
        // counted fan is handed back.
        std::string record;  // empty: no file; "-": no folder
        // An ASSERT that fails in one of these lambdas leaves only the lambda; the case still runs
        // on and the failure is reported.
        std::function<void(smc::SimulatedSMC&)> setUp;
        // 0 when every fan considered ended automatic. A foreign transport's fan gives 1 here,
        // whereas a starting helper counts the same situation as AllAutomatic.
        int status;
        std::string out;
        std::string errStart;  // what stderr starts with; empty: nothing
    } cases[] = {
        {"recorded fans", R"({"fans":[{"fan":0,"transport":"sim"},{"fan":1,"transport":"sim"}]})",
         [](smc::SimulatedSMC& sim) { ASSERT_EQ(sim.writeKey("F0md", Bytes{1}), smc::kReturnSuccess); }, 0,
         "fan 0: automatic\nfan 1: automatic\n", ""},
        {"nothing recorded", "",
         [](smc::SimulatedSMC& sim) { ASSERT_EQ(sim.writeKey("F1md", Bytes{1}), smc::kReturnSuccess); }, 0,
         "no fan to hand back\n", ""},
        {"no state folder: every counted fan", "-",
         [](smc::SimulatedSMC& sim) { ASSERT_EQ(sim.writeKey("F1md", Bytes{1}), smc::kReturnSuccess); }, 0,
         "fan 0: automatic\nfan 1: automatic\n",
         "com.orvane.Tessary.SMCHelper: no readable record of manual fans ("},
        {"a fan that stays manual", R"({"fans":[{"fan":1,"transport":"sim"}]})",
         [](smc::SimulatedSMC& sim) {
             // The manual write has to come before the refusals are armed, or fan 1 might never
             // become manual.
             ASSERT_EQ(sim.writeKey("F1md", Bytes{1}), smc::kReturnSuccess);
             sim.failNextCalls("F1md", 1000, smc::kReturnError, smc::kCommandWriteBytes);
         },
         1, "fan 1: still manual (mode key write rejected)\n",
         "com.orvane.Tessary.SMCHelper: Cannot return fan 1 to automatic mode (mode key write rejected)\n"},
        {"no SMC", R"({"fans":[{"fan":1,"transport":"sim"}]})",
         [](smc::SimulatedSMC& sim) { sim.setServiceAbsent(true); }, 1, "",
         "com.orvane.Tessary.SMCHelper: Cannot open SMC connection"},
        {"another transport", R"({"fans":[{"fan":1,"transport":"macsmc"}]})", [](smc::SimulatedSMC&) {}, 1,
         "fan 1: recorded under the macsmc transport, which is not configured; left in the record\n",
         "com.orvane.Tessary.SMCHelper: fan 1 recorded under another transport could not be reached\n"},
    };
    for (const auto& c : cases) {
        testing::TempDir folder;
        // The subfolder "none" is never created, which makes the record unreadable and not merely
        // empty.
        const fs::path stateFolder = c.record == "-" ? folder.path() / "none" : folder.path();
        auto local = std::make_shared<ManualFanRecord>(stateFolder, kTransport);
        HandlerRig rig(nullptr, local);
        addFloatFan(*rig.sim, 0, 1200, 5000);
        addFloatFan(*rig.sim, 1, 1000, 3000);
        addReadOnly(*rig.sim, "FNum", "ui8 ", {2});
        c.setUp(*rig.sim);
        if (!c.record.empty() && c.record != "-") writeText(local->file(), c.record);
        std::ostringstream out, err;
        auto outcome = runHandBackCommand(rig.handler, out, err, kNoDeadline);
        EXPECT_EQ(outcome.status, c.status) << c.what << "\n" << err.str();
        EXPECT_FALSE(outcome.timedOut);
        // Standard output is compared in full, while standard error is matched by its start
        // because some messages go on with a reason that varies.
        EXPECT_EQ(out.str(), c.out) << c.what;
        if (c.errStart.empty()) {
            EXPECT_EQ(err.str(), "") << c.what;
        } else {
            EXPECT_EQ(err.str().rfind(c.errStart, 0), 0u) << c.what << ": " << err.str();
        }
        if (c.status == 0) {
            // Also holds for the case without a state folder: a hand-back does not leave a record
            // file behind.
            EXPECT_FALSE(fs::exists(local->file())) << c.what;
            EXPECT_FALSE(rig.sim->fans()[0].manual) << c.what;
            // A fan nobody recorded is another program's, unless nothing can be known.
            EXPECT_EQ(rig.sim->fans()[1].manual, c.what == std::string("nothing recorded")) << c.what;
        }
    }
}

TEST(HelperOptionsTest, ServesHandsBackOrAnswersAndRefusesTheRest) {
    using Action = HelperOptions::Action;
    // The rows also fix the limits of calibration: fan 2 is accepted but 10 and -1 are not,
    // --settle needs --calibrate, and a negative settling time is refused.
    struct Case {
        std::vector<std::string> args;
        Action action;
        // An empty text matches any start, so those rows check the action alone.
        std::string textStart;
    } cases[] = {
        {{}, Action::Serve, ""},
        {{"--hand-back"}, Action::HandBack, ""},
        {{"--version"}, Action::Version, "com.orvane.Tessary.SMCHelper 1.0.3\n"},
        {{"--help"}, Action::Help, "The fan-control helper."},
        {{"-h"}, Action::Help, "The fan-control helper."},
        {{"--bogus"}, Action::Usage, "com.orvane.Tessary.SMCHelper: "},
        {{"extra"}, Action::Usage, "com.orvane.Tessary.SMCHelper: "},
        {{"--hand-back", "0"}, Action::Usage, "com.orvane.Tessary.SMCHelper: "},
        {{"--hand-back", "--version"}, Action::Usage, "com.orvane.Tessary.SMCHelper: "},
        {{"--calibrate"}, Action::Calibrate, ""},
        {{"--calibrate", "0", "2", "--settle", "0.5"}, Action::Calibrate, ""},
        {{"--calibrate", "10"}, Action::Usage, "com.orvane.Tessary.SMCHelper: "},
        {{"--calibrate", "-1"}, Action::Usage, "com.orvane.Tessary.SMCHelper: "},
        {{"--calibrate", "--hand-back"}, Action::Usage, "com.orvane.Tessary.SMCHelper: "},
        {{"--settle", "2"}, Action::Usage, "com.orvane.Tessary.SMCHelper: "},
        {{"--calibrate", "--settle", "-1"}, Action::Usage, "com.orvane.Tessary.SMCHelper: "},
    };
    for (const auto& c : cases) {
        // The program name comes first, as in a real argv, and is not taken for an argument. The
        // pointers refer to strings in c.args, which outlive the call. No null pointer ends the
        // list, so the parser has to go by the count.
        std::vector<const char*> argv{"com.orvane.Tessary.SMCHelper"};
        for (const auto& arg : c.args) argv.push_back(arg.c_str());
        auto options = parseHelperOptions(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(options.action, c.action) << ::testing::PrintToString(c.args);
        EXPECT_EQ(options.text.rfind(c.textStart, 0), 0u) << ::testing::PrintToString(c.args) << options.text;
    }
    // The fans and the settling time reach the calibration; without them, every fan and 4 s.
    const char* some[] = {"com.orvane.Tessary.SMCHelper", "--calibrate", "0", "2", "--settle", "0.5"};
    // Six counts the program name and the five words after it.
    auto chosen = parseHelperOptions(6, some);
    EXPECT_EQ(chosen.calibrateFans, (std::vector<int>{0, 2}));
    // The option is given in seconds and may have a fraction: "0.5" becomes 500 ms.
    EXPECT_EQ(chosen.settle, std::chrono::milliseconds(500));
    const char* every[] = {"com.orvane.Tessary.SMCHelper", "--calibrate"};
    auto all = parseHelperOptions(2, every);
    // An empty list is how the options say that no fan was picked out.
    EXPECT_TRUE(all.calibrateFans.empty());
    EXPECT_EQ(all.settle, std::chrono::seconds(4));
}

}  // namespace
}  // namespace tessary
