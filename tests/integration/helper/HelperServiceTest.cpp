// The helper through its real processes: tessary-smc-sim, com.orvane.Tessary.SMCHelper and
// tessary-fanctl (or this test program as the client, where it must hold connections open).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "platform/net/Socket.hpp"
#include "platform/net/UnixAddress.hpp"
#include "tests/integration/helper/HelperProcesses.hpp"

namespace tessary::testing {
namespace {

using helperwire::Reply;
using helperwire::Request;
using helperwire::StatusReply;

// Points run from 40 °C at 0 % to 80 °C at 100 %. The tests that apply this curve check only that
// fans turn manual, not which target they get, so these values can change without breaking an
// expectation.
constexpr const char* kCurve =
    R"({"name":"test","points":[{"temperatureC":40,"rpmPercent":0},{"temperatureC":80,"rpmPercent":100}]})";

// Sends one request and hands back the decoded reply. A failed call is recorded without ending the
// test, since a function that returns a value cannot use the fatal assertions. The error reply
// returned in its place then also fails the caller's comparison with the reply it wanted.
Reply call(helperwire::SMCHelperClient& client, const Request& request) {
    auto reply = client.call(request);
    if (!reply) {
        ADD_FAILURE() << reply.error().message;
        return helperwire::ErrorReply{};
    }
    return *reply;
}

// Typed as Reply rather than StatusReply, so it can be compared directly with what call() returns.
const Reply kOk = StatusReply{true, std::nullopt};

// Each test starts its own processes in its own folder, so no fan state or socket carries over
// from one test to the next.
class HelperServiceTest : public ::testing::Test {
protected:
    // The skip macro returns from SetUp, and GoogleTest then leaves out the test body as well.
    // Both possible clients get their group and other write bits cleared here, because some tests
    // authorise tessary-fanctl and others this test program. Only the mode is changed, not the
    // owner.
    void SetUp() override {
        TESSARY_REQUIRE_ROOT();
        makeRootOnly(kFanctl);
        makeRootOnly(ownExecutable());
    }
};

TEST_F(HelperServiceTest, FanctlSetsResetsAndResetsAll) {
    HelperProcesses processes(kFanctl);
    ASSERT_TRUE(processes.up()) << processes.helper().err();

    // The request for 9000 lies above the range 1200 to 6000 given with it, so the simulator
    // should end up with 6000.
    RunResult set = processes.fanctl({"set", "0", "9000", "--min", "1200", "--max", "6000"});
    EXPECT_EQ(set.exitCode, 0) << set.err;
    EXPECT_EQ(set.out, "ok\n");
    EXPECT_EQ(processes.mode(0), "manual");
    EXPECT_EQ(processes.target(0), 6000);  // clamped to the maximum the caller passed

    EXPECT_EQ(processes.fanctl({"reset", "0"}).exitCode, 0);
    EXPECT_EQ(processes.mode(0), "auto");

    // Two fans are made manual with different ranges, so that reset-all has more than one fan to
    // return.
    EXPECT_EQ(processes.fanctl({"set", "0", "2000", "--min", "1200", "--max", "6000"}).exitCode, 0);
    EXPECT_EQ(processes.fanctl({"set", "1", "2500", "--min", "1300", "--max", "6400"}).exitCode, 0);
    EXPECT_EQ(processes.mode(1), "manual");
    EXPECT_EQ(processes.fanctl({"reset-all"}).out, "ok\n");
    EXPECT_EQ(processes.mode(0), "auto");
    EXPECT_EQ(processes.mode(1), "auto");
}

TEST_F(HelperServiceTest, FanctlAppliesAndStopsACurveAndNamesABadOne) {
    HelperProcesses processes(kFanctl);
    ASSERT_TRUE(processes.up()) << processes.helper().err();
    fs::path curve = processes.folder() / "curve.json";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before tessary-fanctl reads it.
    std::ofstream(curve) << kCurve;

    RunResult applied = processes.fanctl({"curve", curve.string()});
    EXPECT_EQ(applied.exitCode, 0) << applied.err;
    // The first tick runs at once, but on the curve's own queue.
    EXPECT_TRUE(eventually([&] { return processes.mode(0) == "manual" && processes.mode(1) == "manual"; }));

    // Unlike the start of the curve, its end is checked without polling: the fans must already be
    // automatic when stop-curve returns.
    EXPECT_EQ(processes.fanctl({"stop-curve"}).exitCode, 0);
    EXPECT_EQ(processes.mode(0), "auto");
    EXPECT_EQ(processes.mode(1), "auto");

    // Opening the file again truncates it, so only the new text remains. Its single point has a
    // temperature but no rpmPercent.
    std::ofstream(curve) << R"({"name":"broken","points":[{"temperatureC":40}]})";
    RunResult bad = processes.fanctl({"curve", curve.string()});
    // In these tests exit code 1 goes with an operation that was refused or failed, 2 with bad
    // arguments or an unusable curve file, and 3 with a connection that could not be made or
    // closed without a reply.
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_EQ(bad.err, "tessary-fanctl: Invalid curve JSON\n");
}

TEST_F(HelperServiceTest, VersionAnswersEvenWithoutAnSMC) {
    // With no simulator started, up() asks only that the helper is listening. The helper is still
    // given the path of sim.sock, but nothing listens there, so version must work while set fails.
    HelperProcesses processes(kFanctl, /*simulator=*/false);
    ASSERT_TRUE(processes.up()) << processes.helper().err();
    RunResult version = processes.fanctl({"version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "1.0.3\n");
    RunResult set = processes.fanctl({"set", "0", "3000", "--min", "1200", "--max", "6000"});
    EXPECT_EQ(set.exitCode, 1);
    EXPECT_EQ(set.err, "tessary-fanctl: Cannot open SMC connection\n");
}

TEST_F(HelperServiceTest, TwoOpenConnectionsShareOneState) {
    // The test holds connections open itself, so the helper has to authorise this executable
    // instead of tessary-fanctl.
    HelperProcesses processes(ownExecutable());
    ASSERT_TRUE(processes.up()) << processes.helper().err();
    auto first = connectTo(processes.helperSocket());
    auto second = connectTo(processes.helperSocket());

    std::string curveText = kCurve;
    // The iterator pair passes the text as bytes without the terminating null.
    EXPECT_EQ(call(first, Request::applyCurve({curveText.begin(), curveText.end()})), kOk);
    EXPECT_TRUE(eventually([&] { return processes.mode(0) == "manual"; }));
    // The curve was started over the other connection. The reply and the automatic mode after it
    // show that a curve belongs to the helper as a whole, not to the connection that applied it.
    EXPECT_EQ(call(second, Request::stopCurve()), kOk);
    EXPECT_EQ(processes.mode(0), "auto");
    EXPECT_EQ(call(first, Request::getVersion()), Reply(helperwire::VersionReply{"1.0.3"}));
}

TEST_F(HelperServiceTest, ADepartedClientLeavesItsFanManualUntilAnotherResetsAll) {
    HelperProcesses processes(ownExecutable());
    ASSERT_TRUE(processes.up()) << processes.helper().err();
    {
        // The inner block limits the client's lifetime: its connection ends at the closing brace,
        // before the next client connects.
        auto leaving = connectTo(processes.helperSocket());
        // The arguments are fan, speed, minimum and maximum. 3000 lies between 1300 and 6400, so
        // the target read back later is the same number, unclamped.
        EXPECT_EQ(call(leaving, Request::setFanSpeed(1, 3000, 1300, 6400)), kOk);
    }
    // Ask a second connection something, so the first one's end has certainly been seen.
    auto later = connectTo(processes.helperSocket());
    EXPECT_EQ(call(later, Request::getVersion()), Reply(helperwire::VersionReply{"1.0.3"}));
    EXPECT_EQ(processes.mode(1), "manual");
    EXPECT_EQ(processes.target(1), 3000);

    // A connection that never touched fan 1 can still return it, so the helper must remember the
    // fan after the client that set it has gone.
    EXPECT_EQ(call(later, Request::resetAllFans()), kOk);
    EXPECT_EQ(processes.mode(1), "auto");
}

// One way for a client's path to differ from the authorised one: either the client is a copy
// elsewhere, or the setting names a different program.
struct RefusalCase {
    const char* name;
    bool authoriseElsewhere;  // TESSARY_HELPER_CLIENT names another program
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// This fixture does not derive from HelperServiceTest, so its test has to repeat the root check
// and the permission change itself.
class HelperRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(HelperRefusalTest, AnUnauthorisedExecutableReachesNoOperation) {
    TESSARY_REQUIRE_ROOT();
    makeRootOnly(kFanctl);
    // With authoriseElsewhere false, the helper accepts tessary-fanctl at its build path and the
    // copy is the client. With it true, the helper accepts /usr/bin/env and the real
    // tessary-fanctl is the client. In both cases the paths differ.
    HelperProcesses processes(GetParam().authoriseElsewhere ? fs::path("/usr/bin/env") : kFanctl);
    ASSERT_TRUE(processes.up()) << processes.helper().err();
    // Same bytes as the authorised client, root-owned, but at another path.
    fs::path impostor = processes.folder() / "tessary-fanctl";
    // The copy is made in both cases, though only the first one runs it.
    fs::copy_file(kFanctl, impostor);
    fs::path client = GetParam().authoriseElsewhere ? kFanctl : impostor;

    // The arguments are valid, so a refusal can only come from who is calling. The second
    // parameter replaces the program but keeps this helper's socket.
    RunResult refused = processes.fanctl({"set", "0", "3000", "--min", "1200", "--max", "6000"}, client);
    EXPECT_EQ(refused.exitCode, 3);
    EXPECT_NE(refused.err.find("closed the connection without replying"), std::string::npos) << refused.err;
    EXPECT_EQ(processes.fanctl({"reset-all"}, client).exitCode, 3);
    // An empty journal is a stronger check than the fan mode: no SMC call arrived at all, neither
    // from the refused requests nor from the helper's own start. Output that is not JSON parses to
    // a discarded value, which does not equal an empty array.
    EXPECT_EQ(processes.journal(), nlohmann::json::array());
    EXPECT_EQ(processes.mode(0), "auto");
}

// The last argument builds the test names from the case names, which therefore must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Clients, HelperRefusalTest,
                         ::testing::Values(RefusalCase{"CopyAtAnotherPath", false},
                                           RefusalCase{"SettingNamesAnotherProgram", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Raw connection for peers that do not follow the framing.
UniqueFd rawConnect(const fs::path& path) {
    auto address = net::UnixAddress::make(path.string());
    if (!address) {
        ADD_FAILURE() << address.error().message;
        // The failure is recorded and an empty descriptor returned. The caller's send on it then
        // fails, and its ASSERT ends the test.
        return UniqueFd();
    }
    auto connected = net::connectTo(*address);
    if (!connected) {
        ADD_FAILURE() << connected.error().message;
        return UniqueFd();
    }
    return std::move(connected.value());
}

// Reads and drops bytes until the peer closes. A reset counts as closed too, because a Unix socket
// closed with unread data can report ECONNRESET instead of an orderly end. The receive blocks
// while the connection stays open and silent, so call this only where a close is due.
bool closedByHelper(int fd) {
    char byte;
    for (;;) {
        ssize_t n = ::recv(fd, &byte, 1, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
    }
}

TEST_F(HelperServiceTest, GarbageOversizedCutAndVanishingClientsLeaveTheOthersServed) {
    HelperProcesses processes(ownExecutable());
    ASSERT_TRUE(processes.up()) << processes.helper().err();
    // This connection is opened before any misbehaving client and used again after them, to show
    // that established clients are unaffected too.
    auto steady = connectTo(processes.helperSocket());
    EXPECT_EQ(call(steady, Request::resetAllFans()), kOk);

    // Garbage inside a well-formed frame: an error reply, and the connection stays usable.
    {
        auto client = xpc::ServiceClient::connect(processes.helperSocket().string());
        ASSERT_TRUE(client.ok()) << client.error().message;
        auto& garbage = client.value();
        // ServiceClient adds the frame around these bytes, so only the payload is wrong. Its first
        // byte, 0x99, is what the helper rejects as an unknown operation.
        const std::uint8_t junk[] = {0x99, 0x01, 0x02};
        auto reply = garbage.call(junk);
        ASSERT_TRUE(reply.ok());
        EXPECT_EQ(
            helperwire::decodeReply(*reply),
            Reply(helperwire::ErrorReply{helperwire::RequestError::UnknownOperation, "Unknown operation"}));
        // Here the first byte is a known operation, but its fields are cut off, which gives
        // Malformed rather than UnknownOperation. It goes over the same connection as the junk,
        // which proves that the error reply left it open.
        const std::uint8_t shortSet[] = {1, 0, 0};
        reply = garbage.call(shortSet);
        ASSERT_TRUE(reply.ok());
        EXPECT_EQ(helperwire::decodeReply(*reply),
                  Reply(helperwire::ErrorReply{helperwire::RequestError::Malformed, "Malformed request"}));
    }
    // An oversized frame: closed without reading it.
    UniqueFd oversized = rawConnect(processes.helperSocket());
    // The frame starts with a four-byte length, highest byte first, so this announces 0x10000000
    // bytes, or 256 MiB. No body is sent: the helper has to close on the header alone.
    const std::uint8_t hugeHeader[] = {0x10, 0, 0, 0};
    // MSG_NOSIGNAL turns a write to a closed peer into an error return. Without it, SIGPIPE would
    // end the whole test program.
    ASSERT_EQ(::send(oversized.get(), hugeHeader, sizeof hugeHeader, MSG_NOSIGNAL), 4);
    EXPECT_TRUE(closedByHelper(oversized.get()));
    // A frame cut short that stays open, and one whose sender vanishes mid-request.
    UniqueFd stalled = rawConnect(processes.helperSocket());
    // The header announces 33 bytes but only three follow, so the helper is left waiting for the
    // other 30.
    const std::uint8_t cut[] = {0, 0, 0, 33, 1, 0, 0};
    ASSERT_EQ(::send(stalled.get(), cut, sizeof cut, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof cut));
    {
        // The descriptor closes at the end of this block with the frame unfinished, while the
        // stalled one stays open until the test ends.
        UniqueFd vanishing = rawConnect(processes.helperSocket());
        ASSERT_EQ(::send(vanishing.get(), cut, sizeof cut, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof cut));
    }

    // The stalled connection is still open at this point, so a helper that waited on one client at
    // a time would not answer here.
    EXPECT_EQ(call(steady, Request::setFanSpeed(0, 2500, 1200, 6000)), kOk);
    auto newcomer = connectTo(processes.helperSocket());
    EXPECT_EQ(call(newcomer, Request::resetAllFans()), kOk);
    EXPECT_TRUE(processes.helper().running());
    EXPECT_EQ(processes.mode(0), "auto");
}

TEST_F(HelperServiceTest, SigtermEndsTheHelperCleanlyAndRemovesItsSocket) {
    HelperProcesses processes(kFanctl);
    ASSERT_TRUE(processes.up()) << processes.helper().err();
    auto idle = connectTo(processes.helperSocket());  // an open connection must not hold it up
    ::kill(processes.helper().pid(), SIGTERM);
    // wait() gives the exit code for a normal exit and 128 plus the signal number otherwise. Zero
    // therefore means that the helper handled SIGTERM; being killed by it would give 143.
    EXPECT_EQ(processes.helper().wait(), 0);
    EXPECT_FALSE(fs::exists(processes.helperSocket()));
}

TEST_F(HelperServiceTest, SigtermDuringACurveHandsEveryFanBack) {
    HelperProcesses processes(kFanctl);
    ASSERT_TRUE(processes.up()) << processes.helper().err();
    fs::path curve = processes.folder() / "curve.json";
    std::ofstream(curve) << kCurve;
    ASSERT_EQ(processes.fanctl({"curve", curve.string()}).exitCode, 0);
    // Both fans must be manual before the signal is sent, or the hand-back checked below could
    // pass with nothing to hand back.
    ASSERT_TRUE(eventually([&] { return processes.mode(0) == "manual" && processes.mode(1) == "manual"; }));

    ::kill(processes.helper().pid(), SIGTERM);
    EXPECT_EQ(processes.helper().wait(), 0);
    EXPECT_EQ(processes.mode(0), "auto");
    EXPECT_EQ(processes.mode(1), "auto");
    // The log is read after wait(), when the helper has ended and can write no more to it.
    EXPECT_NE(processes.helper().err().find("Exiting: fans 0, 1 handed back to automatic control"),
              std::string::npos)
        << processes.helper().err();
}

TEST_F(HelperServiceTest, ANewHelperResetsFansAnEarlierOneLeftManual) {
    HelperProcesses processes(kFanctl);
    ASSERT_TRUE(processes.up()) << processes.helper().err();
    ASSERT_EQ(processes.fanctl({"set", "1", "2500", "--min", "1300", "--max", "6400"}).exitCode, 0);
    // Killed outright, the first helper gets no chance to hand its fan back.
    ::kill(processes.helper().pid(), SIGKILL);
    // Reaps the killed process and clears the stored pid, so that the later teardown does not
    // signal it again.
    processes.helper().wait();
    ASSERT_EQ(processes.mode(1), "manual");

    fs::path socket = processes.folder() / "second.sock";
    // The second helper has its own socket but shares the simulator and the state folder with the
    // first. That folder is how it can learn of a fan it did not set itself.
    ChildProcess second = processes.startHelper(socket, kFanctl);
    ASSERT_TRUE(second.running()) << second.err();
    RunResult reset = processes.fanctlAt(socket, {"reset-all"});
    EXPECT_EQ(reset.exitCode, 0) << reset.err;
    // The mode is read only after reset-all, so this does not tell whether the fan was returned at
    // the second helper's start or by the command.
    EXPECT_EQ(processes.mode(1), "auto");
}

TEST_F(HelperServiceTest, FailedHandBacksAreReportedAndRetried) {
    HelperProcesses processes(kFanctl);
    ASSERT_TRUE(processes.up()) << processes.helper().err();
    ASSERT_EQ(processes.fanctl({"set", "0", "2500", "--min", "1200", "--max", "6000"}).exitCode, 0);
    // Makes the simulator fail writes to fan 0's mode key, after the fan has been set to manual.
    // Nothing below lifts the fault explicitly, yet the hand-back after the loop must succeed, so
    // adding or removing attempts in between can change the result.
    ASSERT_EQ(processes.ctl({"fail", "F0md", "20", "0xe00002c1", "write"}).exitCode, 0);

    // The single reset and reset-all must both report the same failure and name the fan, and
    // neither may leave it looking automatic.
    for (const auto& args : std::vector<std::vector<std::string>>{{"reset", "0"}, {"reset-all"}}) {
        RunResult failed = processes.fanctl(args);
        EXPECT_EQ(failed.exitCode, 1) << ::testing::PrintToString(args);
        EXPECT_EQ(failed.err,
                  "tessary-fanctl: Cannot return fan 0 to automatic mode (mode key write rejected)\n");
        EXPECT_EQ(processes.mode(0), "manual");
    }
    // The fan is still known, so the next reset-all tries it again.
    EXPECT_EQ(processes.fanctl({"reset-all"}).exitCode, 0);
    EXPECT_EQ(processes.mode(0), "auto");

    // Fans that do not exist give the same message as a rejected write, with the number as it was
    // typed. The value -5 also checks that a negative number is taken as a fan index and not as an
    // option.
    for (const char* missing : {"99", "-5"}) {
        RunResult absent = processes.fanctl({"reset", missing});
        EXPECT_EQ(absent.exitCode, 1) << missing;
        EXPECT_EQ(absent.err, std::string("tessary-fanctl: Cannot return fan ") + missing +
                                  " to automatic mode (mode key write rejected)\n");
    }
}

TEST_F(HelperServiceTest, SigtermEndsTheHelperEvenWhenTheSMCHangs) {
    HelperProcesses processes(kFanctl);
    ASSERT_TRUE(processes.up()) << processes.helper().err();
    fs::path curve = processes.folder() / "curve.json";
    std::ofstream(curve) << kCurve;
    ASSERT_EQ(processes.fanctl({"curve", curve.string()}).exitCode, 0);
    ASSERT_TRUE(eventually([&] { return processes.mode(0) == "manual"; }));

    // A stopped simulator still accepts connections but answers nothing.
    ASSERT_EQ(::kill(processes.simulator().pid(), SIGSTOP), 0);
    ::kill(processes.helper().pid(), SIGTERM);
    // running() also reaps the helper once it has ended. The result is kept and asserted only
    // after the simulator is resumed: a stopped process does not act on SIGTERM, so returning
    // early would leave the teardown waiting for it without end.
    const bool exited = eventually([&] { return !processes.helper().running(); });
    ::kill(processes.simulator().pid(), SIGCONT);
    ASSERT_TRUE(exited) << "the helper did not exit with the SMC hung";
    // The log must say that the hand-back ran out of time. The fan mode is not checked, since the
    // simulator could not answer while it was stopped.
    EXPECT_NE(processes.helper().err().find("did not finish within"), std::string::npos)
        << processes.helper().err();
    EXPECT_FALSE(fs::exists(processes.helperSocket()));
}

TEST_F(HelperServiceTest, FanctlExplainsBadUsageAndAnAbsentHelper) {
    // Inside this namespace, `testing` means tessary::testing and so the temporary folder class,
    // not GoogleTest's function of the same name.
    testing::TempDir dir;
    RunResult noHelper = run({kFanctl.string(), "--socket", (dir.path() / "none.sock").string(), "version"},
                             {}, dir.path() / "absent");
    EXPECT_EQ(noHelper.exitCode, 3);
    EXPECT_NE(noHelper.err.find("cannot connect to"), std::string::npos);

    // No helper runs here and no valid socket is given, so exit code 2 rather than 3 shows that
    // the arguments are judged before any connection. The empty list at the end stands for a call
    // without a command.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"set", "0", "3000"},
                                               {"set", "x", "3000", "--min", "1", "--max", "2"},
                                               {"set", "0", "3000", "--min", "1", "--max", "2", "9"},
                                               {"reset"},
                                               {"reset-all", "extra"},
                                               {"curve"},
                                               {"frobnicate"},
                                               {"--socket"},
                                               {}}) {
        std::vector<std::string> argv{kFanctl.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // The log name is reused for each case. ChildProcess truncates its files on opening, so
        // each result holds only its own output.
        RunResult bad = run(argv, {}, dir.path() / "usage");
        EXPECT_EQ(bad.exitCode, 2) << ::testing::PrintToString(args);
        EXPECT_NE(bad.err.find("usage: tessary-fanctl"), std::string::npos);
    }
}

TEST_F(HelperServiceTest, FanctlTakesOptionsInAnyOrderAndHelpsOnEveryCommand) {
    HelperProcesses processes(kFanctl);
    ASSERT_TRUE(processes.up()) << processes.helper().err();
    const std::string socket = processes.helperSocket().string();
    // The second case asks for 9000 and is lowered to its maximum of 3000; the third asks for 2000
    // and is raised to its minimum of 4000. Each expected target differs from the one before, so a
    // command that changed nothing would be noticed.
    struct Case {
        std::vector<std::string> args;
        std::int64_t target;
    } cases[] = {
        {{"--socket", socket, "set", "1", "2500", "--min", "1300", "--max", "6400"}, 2500},
        {{"set", "--max", "3000", "1", "9000", "--min", "1300", "--socket", socket}, 3000},
        {{"set", "1", "--min", "4000", "--socket", socket, "2000", "--max", "6400"}, 4000},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{kFanctl.string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult set = run(argv, {}, processes.folder() / "order");
        EXPECT_EQ(set.exitCode, 0) << ::testing::PrintToString(c.args) << set.err;
        EXPECT_EQ(set.out, "ok\n");
        EXPECT_EQ(processes.target(1), c.target) << ::testing::PrintToString(c.args);
    }
    testing::TempDir dir;
    // Neither a socket nor the operands of the command are given: --help has to take precedence
    // over the usage errors that would otherwise follow.
    for (const char* command : {"set", "reset", "reset-all", "curve", "stop-curve", "version"}) {
        RunResult help = run({kFanctl.string(), command, "--help"}, {}, dir.path() / "help");
        EXPECT_EQ(help.exitCode, 0) << command;
        EXPECT_NE(help.out.find(std::string("tessary-fanctl ") + command), std::string::npos) << help.out;
    }
    RunResult help = run({kFanctl.string(), "--help"}, {}, dir.path() / "help");
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("reset-all"), std::string::npos);
}

TEST_F(HelperServiceTest, FanctlReadsOnlyARegularCurveFileOfBoundedSize) {
    testing::TempDir dir;
    const fs::path folder = dir.path() / "a-folder";
    fs::create_directory(folder);
    const fs::path fifo = dir.path() / "a-fifo";
    // Nobody opens this pipe for writing, so a plain blocking open for reading would hang, and
    // run() has no time limit.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path huge = dir.path() / "huge.json";
    // One byte more than the largest accepted size of 262143. The spaces are no valid curve
    // either, so the expected message shows that the size is checked first.
    std::ofstream(huge) << std::string(262144, ' ');
    struct Case {
        std::string file;
        std::string message;
    } cases[] = {
        {folder.string(), "cannot read " + folder.string() + ": not a regular file"},
        {"/dev/zero", "cannot read /dev/zero: not a regular file"},
        {fifo.string(), "cannot read " + fifo.string() + ": not a regular file"},
        {huge.string(), "the curve is larger than 262143 bytes"},
        {(dir.path() / "absent.json").string(),
         "cannot read " + (dir.path() / "absent.json").string() + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        // The socket does not exist. Exit code 2 instead of 3 thus shows that the file is rejected
        // before tessary-fanctl tries to connect.
        RunResult bad =
            run({kFanctl.string(), "--socket", (dir.path() / "none.sock").string(), "curve", c.file}, {},
                dir.path() / "curve");
        EXPECT_EQ(bad.exitCode, 2) << c.file;
        EXPECT_EQ(bad.err, "tessary-fanctl: " + c.message + "\n") << c.file;
    }
    // Standard input is read up to the limit and no further.
    RunResult endless =
        run({"/bin/sh", "-c", kFanctl.string() + " --socket /nonexistent.sock curve - < /dev/zero"}, {},
            dir.path() / "stdin");
    // The shell is needed because ChildProcess points standard input at /dev/null, which would end
    // at once. It passes on the exit code of tessary-fanctl.
    EXPECT_EQ(endless.exitCode, 2);
    EXPECT_EQ(endless.err, "tessary-fanctl: the curve is larger than 262143 bytes\n");
}

TEST_F(HelperServiceTest, ServesTheSocketSystemdHandsOver) {
    const fs::path activate = "/usr/bin/systemd-socket-activate";
    if (!fs::exists(activate)) GTEST_SKIP() << "systemd-socket-activate is not installed";
    TempDir dir;
    fs::path socket = dir.path() / "activated.sock";
    // The activator passes on only the environment it is told to.
    ChildProcess helper(
        {activate.string(), "--listen=" + socket.string(),
         "--setenv=TESSARY_HELPER_CLIENT=" + kFanctl.string(),
         "--setenv=TESSARY_HELPER_SOCKET=" + (dir.path() / "not-this-one.sock").string(),
         "--setenv=TESSARY_HELPER_STATE_DIR=" + (dir.path() / "state").string(), kHelper.string()},
        {}, dir.path() / "helper");
    // Waits for the socket file instead of using listening(), because a trial connection would
    // itself make the activator start the helper. The version request below is meant to be the
    // first one.
    ASSERT_TRUE(eventually([&] { return fs::exists(socket); }));
    RunResult version =
        run({kFanctl.string(), "--socket", socket.string(), "version"}, {}, dir.path() / "version");
    EXPECT_EQ(version.out, "1.0.3\n") << version.err << helper.err();
    // The helper was also given a socket path of its own. That path must stay unused when a
    // listening socket is handed over.
    EXPECT_FALSE(fs::exists(dir.path() / "not-this-one.sock"));
}

}  // namespace
}  // namespace tessary::testing
