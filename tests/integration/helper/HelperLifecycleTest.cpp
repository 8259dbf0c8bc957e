// How the helper ends and starts, through its real processes: what SIGTERM, SIGKILL followed by
// --hand-back, and SIGKILL followed by a new helper leave in the simulator; the service
// manager's notifications; the options that must never start a second daemon.
#include <gtest/gtest.h>

#include "tests/integration/helper/HelperProcesses.hpp"
#include "tests/support/LocalProcesses.hpp"

namespace tessary::testing {
namespace {

using namespace std::chrono_literals;

class HelperLifecycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        TESSARY_REQUIRE_ROOT();
        makeRootOnly(kFanctl);
    }
};

/// The record's fans, as its file lists them; empty when there is no file.
std::string recordText(const fs::path& path) { return fs::exists(path) ? slurp(path) : ""; }

TEST_F(HelperLifecycleTest, SigkillThenHandBackReturnsTheHelpersFansAndNoOther) {
    HelperProcesses processes(kFanctl);
    ASSERT_TRUE(processes.up()) << processes.helper().err();
    // Another program drives fan 1; the helper never touches it.
    ASSERT_EQ(processes.ctl({"write", "F1md", "1"}).exitCode, 0);
    ASSERT_EQ(processes.fanctl({"set", "0", "2500", "--min", "1200", "--max", "6000"}).exitCode, 0);
    EXPECT_EQ(recordText(processes.record()), "{\"fans\":[{\"fan\":0,\"transport\":\"sim\"}]}\n");

    ::kill(processes.helper().pid(), SIGKILL);
    processes.helper().wait();
    ASSERT_EQ(processes.mode(0), "manual");

    RunResult handedBack = processes.handBack();
    EXPECT_EQ(handedBack.exitCode, 0) << handedBack.err;
    EXPECT_EQ(handedBack.out, "fan 0: automatic\n");
    EXPECT_EQ(processes.mode(0), "auto");
    EXPECT_EQ(processes.mode(1), "manual");
    EXPECT_FALSE(fs::exists(processes.record()));

    // Run again (as after a clean stop): nothing is held, nothing is touched.
    RunResult again = processes.handBack();
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.out, "no fan to hand back\n");
    EXPECT_EQ(processes.mode(1), "manual");
}

TEST_F(HelperLifecycleTest, ARestartedHelperHandsBackWhatItsPredecessorHeldBeforeItServes) {
    HelperProcesses processes(kFanctl);
    ASSERT_TRUE(processes.up()) << processes.helper().err();
    ASSERT_EQ(processes.ctl({"write", "F1md", "1"}).exitCode, 0);
    ASSERT_EQ(processes.fanctl({"set", "0", "2500", "--min", "1200", "--max", "6000"}).exitCode, 0);
    ::kill(processes.helper().pid(), SIGKILL);
    processes.helper().wait();
    ASSERT_EQ(processes.mode(0), "manual");

    fs::path socket = processes.folder() / "second.sock";
    ChildProcess second = processes.startHelper(socket, kFanctl);
    ASSERT_TRUE(second.running()) << second.err();
    // It listens only once the hand-back is done.
    EXPECT_EQ(processes.mode(0), "auto");
    EXPECT_EQ(processes.mode(1), "manual");
    EXPECT_FALSE(fs::exists(processes.record()));
    EXPECT_NE(second.err().find(
                  "Starting: fan 0 left manual by an earlier helper handed back to automatic control"),
              std::string::npos)
        << second.err();
}

TEST_F(HelperLifecycleTest, SigtermHandsBackTheHelpersFansAndLeavesAnotherProgramsFan) {
    HelperProcesses processes(kFanctl);
    ASSERT_TRUE(processes.up()) << processes.helper().err();
    ASSERT_EQ(processes.ctl({"write", "F1md", "1"}).exitCode, 0);
    ASSERT_EQ(processes.fanctl({"set", "0", "2500", "--min", "1200", "--max", "6000"}).exitCode, 0);
    ::kill(processes.helper().pid(), SIGTERM);
    EXPECT_EQ(processes.helper().wait(), 0);
    EXPECT_EQ(processes.mode(0), "auto");
    EXPECT_EQ(processes.mode(1), "manual");
    EXPECT_FALSE(fs::exists(processes.record()));
    EXPECT_NE(processes.helper().err().find("Exiting: fan 0 handed back to automatic control"),
              std::string::npos)
        << processes.helper().err();
}

TEST_F(HelperLifecycleTest, HandBackEndsWithinSecondsWhenTheSMCHangs) {
    HelperProcesses processes(kFanctl);
    ASSERT_TRUE(processes.up()) << processes.helper().err();
    ASSERT_EQ(processes.fanctl({"set", "0", "2500", "--min", "1200", "--max", "6000"}).exitCode, 0);
    ::kill(processes.helper().pid(), SIGKILL);
    processes.helper().wait();

    // A stopped simulator still accepts connections but answers nothing.
    ASSERT_EQ(::kill(processes.simulator().pid(), SIGSTOP), 0);
    ChildProcess handBack({kHelper.string(), "--hand-back"}, processes.smcEnvironment(),
                          processes.folder() / "hung-hand-back");
    const bool ended = eventually([&] { return !handBack.running(); });
    ::kill(processes.simulator().pid(), SIGCONT);
    ASSERT_TRUE(ended) << "--hand-back did not end with the SMC hung";
    EXPECT_EQ(handBack.wait(), 1);
    EXPECT_NE(handBack.err().find("the SMC did not answer within 4000 ms"), std::string::npos)
        << handBack.err();
    // Still recorded, so a later hand-back tries again; and it succeeds now.
    EXPECT_TRUE(fs::exists(processes.record()));
    EXPECT_EQ(processes.handBack().out, "fan 0: automatic\n");
    EXPECT_EQ(processes.mode(0), "auto");
}

TEST_F(HelperLifecycleTest, OptionsNeverStartASecondDaemon) {
    TempDir dir;
    const fs::path socket = dir.path() / "never.sock";
    const std::vector<std::string> env{"TESSARY_HELPER_SOCKET=" + socket.string(),
                                       "TESSARY_HELPER_STATE_DIR=" + (dir.path() / "state").string(),
                                       "TESSARY_SMC_TRANSPORT=none"};
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string outStart;
    } cases[] = {
        {{"--help"}, 0, "The fan-control helper."},
        {{"--version"}, 0, "com.orvane.Tessary.SMCHelper 1.0.3\n"},
        {{"--hand-back"}, 1, ""},  // no state folder, and no SMC to count fans on
        {{"--frobnicate"}, 2, ""},
        {{"serve"}, 2, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{kHelper.string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult result = run(argv, env, dir.path() / "options");
        EXPECT_EQ(result.exitCode, c.status) << ::testing::PrintToString(c.args) << result.err;
        EXPECT_EQ(result.out.rfind(c.outStart, 0), 0u) << ::testing::PrintToString(c.args) << result.out;
        if (c.status == 2) {
            EXPECT_NE(result.err.find("--help"), std::string::npos) << result.err;
        }
        EXPECT_FALSE(fs::exists(socket)) << ::testing::PrintToString(c.args);
        EXPECT_FALSE(fs::exists(dir.path() / "state")) << ::testing::PrintToString(c.args);
    }
}

TEST_F(HelperLifecycleTest, NotifiesReadyAndPingsTheWatchdogOnlyWhileNoRequestHangs) {
    TempDir dir;
    NotifyListener notify(dir.path() / "notify.sock");
    ASSERT_TRUE(notify.bound());
    // 4 s: the helper pings every second and stops 2 s into a hang.
    constexpr auto kTimeout = 4000ms;
    HelperProcesses processes(
        kFanctl, true,
        {"NOTIFY_SOCKET=" + notify.path().string(),
         "WATCHDOG_USEC=" + std::to_string(std::chrono::microseconds(kTimeout).count())});
    ASSERT_TRUE(processes.up()) << processes.helper().err();
    EXPECT_EQ(notify.next(20000ms), "READY=1");

    // Pings come at least every half time-out (time is only measured here, never waited out).
    for (int ping = 0; ping < 4; ++ping)
        EXPECT_EQ(notify.next(kTimeout / 2), "WATCHDOG=1") << "ping " << ping << "\n"
                                                           << processes.helper().err();

    // A request stuck in an SMC that does not answer (the client may give up on its reply; the
    // helper's connection thread stays inside the SMC call).
    ASSERT_EQ(::kill(processes.simulator().pid(), SIGSTOP), 0);
    ChildProcess stuck({kFanctl.string(), "--socket", processes.helperSocket().string(), "set", "0", "2500",
                        "--min", "1200", "--max", "6000"},
                       {}, dir.path() / "stuck");
    // Pings may go on while the hang is young; then a whole time-out passes without one, the
    // gap at which systemd kills the helper.
    bool silent = false;
    for (int message = 0; message < 20 && !silent; ++message) silent = !notify.next(kTimeout).has_value();
    ::kill(processes.simulator().pid(), SIGCONT);
    EXPECT_TRUE(silent) << "the pings went on while a request hung";

    // The SMC answers again: the request ends and the pings come back.
    EXPECT_EQ(notify.next(20000ms), "WATCHDOG=1");
    stuck.wait();
    ::kill(processes.helper().pid(), SIGTERM);
    processes.helper().wait();
    std::optional<std::string> last;
    while (auto message = notify.next(0ms)) last = message;
    EXPECT_EQ(last, "STOPPING=1");
}

}  // namespace
}  // namespace tessary::testing
