// The whole fan road through real programs: tessary-smc-sim, the helper authorising the
// application, the application, and the bridge in its bundle; plus sessions and the metrics
// endpoint of that application.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/base/UniqueFd.hpp"
#include "tests/integration/app/TmuxScreen.hpp"
#include "tests/integration/mcp/ChildProcess.hpp"
#include "tests/support/LocalProcesses.hpp"
#include "tests/support/OwnHome.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Env = testing::EnvironmentChanges;

// Drives the built programs as child processes and judges each step from two ends: by the answers
// read from the bridge and by the state and write journal of the simulator, asked for with its
// `ctl` command. SetUp starts the simulator alone; each test then starts the helper and the
// service in the order it wants to examine. The bridge is opened by startService(), so callTool()
// may be used only after it. The processes find one another through socket paths inside one
// temporary folder, handed over in their environments.
const fs::path kBuild = TESSARY_BUILD_DIR;
const fs::path kTessary = kBuild / "Tessary.app" / "Contents" / "MacOS" / "Tessary";
const fs::path kBridge = kBuild / "Tessary.app" / "Contents" / "MacOS" / "tessary-mcp";
const fs::path kCli = kBuild / "bin" / "tessary";
const fs::path kSimulator = kBuild / "bin" / "tessary-smc-sim";
const fs::path kHelper = kBuild / "bin" / "com.orvane.Tessary.SMCHelper";

class FanToolsProcessTest : public ::testing::Test {
protected:
    // A skip ends SetUp and the test body is left out, but TearDown still runs, so the process
    // pointers may be null there. SIGPIPE is ignored so that writing to a child that has exited
    // fails with an error instead of ending the whole test program.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the helper serves only a root-owned client";
        ::signal(SIGPIPE, SIG_IGN);
        // The helper serves only a client no one but root can change.
        struct stat info {};
        // The present mode is read first so that only the group and other write bits go: 0775
        // becomes 0755. The bits stay cleared in the build folder after the test.
        ASSERT_EQ(::stat(kTessary.c_str(), &info), 0);
        ::chmod(kTessary.c_str(), info.st_mode & ~static_cast<mode_t>(S_IWGRP | S_IWOTH));
        // The service, the bridge and the command line tool all run with this set, so they share
        // one home and one pair of sockets. The simulator and the helper get their own short lists
        // instead.
        env_ = testing::ownHomeEnvironment(dir_.path(), {{"TESSARY_HELPER_SOCKET", helperSocket().string()},
                                                         {"TESSARY_SMC_SIM_SOCKET", simSocket().string()}});
        simulator_ = std::make_unique<testing::ChildProcess>(
            kSimulator.string(), Env{},
            std::vector<std::string>{"serve", "--profile", "apple-silicon", "--socket",
                                     simSocket().string()});
        // The helper and every `ctl` call need this socket, so nothing else is started before its
        // file exists.
        ASSERT_TRUE(testing::waitUntil([&] { return fs::exists(simSocket()); }));
    }

    fs::path simSocket() const { return dir_.path() / "sim.sock"; }
    fs::path helperSocket() const { return dir_.path() / "helper.sock"; }
    fs::path agentSocket() const { return dir_.path() / "share" / "Tessary" / "mcp.sock"; }

    // The argument decides whom the helper serves: kTessary gives a working pair, any other
    // program makes it refuse the service. A failed ASSERT in here marks the test as failed but
    // returns only from this function, not from the test that called it.
    void startHelper(const fs::path& authorisedClient) {
        helper_.reset();
        // Has to exist before the child is started, because its address travels in the child's
        // environment.
        testing::NotifyListener notify(dir_.path() / "helper-notify.sock");
        helper_ = std::make_unique<testing::ChildProcess>(
            kHelper.string(), Env{{"TESSARY_HELPER_SOCKET", helperSocket().string()},
                                  {"TESSARY_SMC_SIM_SOCKET", simSocket().string()},
                                  {"TESSARY_HELPER_CLIENT", authorisedClient.string()},
                                  {"TESSARY_HELPER_STATE_DIR", (dir_.path() / "helper-state").string()},
                                  {"JOURNAL_STREAM", std::nullopt},
                                  notify.environment()});
        ASSERT_TRUE(notify.waitFor("READY=1"));
        ASSERT_TRUE(fs::exists(helperSocket()));
    }
    // Does nothing when no helper was started, which TearDown relies on. The process is waited for
    // before its handle is dropped, so a later startHelper() does not meet it at the same socket
    // path.
    void stopHelper() {
        if (!helper_) return;
        ::kill(helper_->pid(), SIGTERM);
        helper_->wait();
        helper_.reset();
    }

    void startService() {
        testing::NotifyListener notify(dir_.path() / "notify.sock");
        // A copy, so that the notification address reaches the service alone and not the bridge or
        // later command line runs.
        Env env = env_;
        env.push_back(notify.environment());
        service_ = std::make_unique<testing::ChildProcess>(kTessary.string(), env);
        ASSERT_TRUE(notify.waitFor("READY=1"));
        ASSERT_TRUE(fs::exists(agentSocket()));
        bridge_ = std::make_unique<testing::ChildProcess>(kBridge.string(), env_);
        // The handshake uses id 0, and its answer is read here. Left unread, it would be taken by
        // the first callTool(), which returns the next line without comparing ids.
        ASSERT_TRUE(bridge_->write(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})"
                                   "\n"));
        ASSERT_TRUE(bridge_->readLine(30s));
    }

    // One tools/call through the bridge: the MCP result (isError, structuredContent, content).
    json callTool(const std::string& name, const json& arguments = json::object()) {
        json request = {{"jsonrpc", "2.0"},
                        {"id", ++lastId_},
                        {"method", "tools/call"},
                        {"params", {{"name", name}, {"arguments", arguments}}}};
        // A failed write, no line within 60 seconds and an answer without `result` all come back
        // as null. Null equals neither true nor false, so the callers' check of `isError` fails in
        // each of these cases.
        if (!bridge_->write(request.dump() + "\n")) return json();
        auto line = bridge_->readLine(60s);
        if (!line) return json();
        return json::parse(*line, nullptr, false)["result"];
    }
    static std::string text(const json& result) { return result["content"][0]["text"].get<std::string>(); }

    // Runs the simulator's program as a client of the running simulator and returns its exit
    // status and stderr, with -1 when there is no status. Both outputs are read to their end
    // before the wait, since a child blocked on a full pipe would never exit.
    std::pair<int, std::string> ctl(const std::vector<std::string>& args, std::string* out = nullptr) {
        std::vector<std::string> argv{"ctl", "--socket", simSocket().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        testing::ChildProcess child(kSimulator.string(), Env{}, argv);
        child.closeInput();
        std::string stdoutText = child.rest(false);
        if (out) *out = stdoutText;
        std::string err = child.rest(true);
        return {child.wait().value_or(-1), err};
    }
    // The fans as the simulator holds them, independent of what the application claims. Output
    // that does not parse gives a discarded value whose size is not 2, so the polls that ask for
    // two fans simply try again.
    json simFans() {
        std::string out;
        ctl({"fans", "--json"}, &out);
        return json::parse(out, nullptr, false);
    }
    json journal() {
        std::string out;
        ctl({"journal", "--json"}, &out);
        return json::parse(out, nullptr, false);
    }
    // The hexadecimal value bytes of every write to `key` in the simulator's journal.
    std::vector<std::string> writesTo(const std::string& key) {
        // Journal order is kept, so back() is the latest write. Entries lacking a command or key
        // read as empty strings and are passed over.
        std::vector<std::string> bytes;
        for (const auto& entry : journal())
            if (entry.value("command", "") == "write" && entry.value("key", "") == key)
                bytes.push_back(entry.value("bytes", ""));
        return bytes;
    }

    // Like ctl(), but with env_, so that the tool works on the same settings, sessions and lock
    // file as the service.
    std::pair<int, std::string> cli(const std::vector<std::string>& args, std::string* out = nullptr) {
        testing::ChildProcess child(kCli.string(), env_, args);
        child.closeInput();
        std::string stdoutText = child.rest(false);
        if (out) *out = stdoutText;
        std::string err = child.rest(true);
        return {child.wait().value_or(-1), err};
    }

    // Ends the users before what they use: the bridge by closing its input, then the service, the
    // helper and at last the simulator. Waiting after each signal keeps a later step from pulling
    // a socket away from a process still shutting down.
    void TearDown() override {
        if (bridge_) bridge_->closeInput();
        if (service_) {
            ::kill(service_->pid(), SIGTERM);
            service_->wait();
        }
        stopHelper();
        if (simulator_) {
            ::kill(simulator_->pid(), SIGTERM);
            simulator_->wait();
        }
    }

    // Declared first and therefore destroyed last: the process handles go before the folder that
    // holds their sockets and files.
    testing::TempDir dir_;
    Env env_;
    std::unique_ptr<testing::ChildProcess> simulator_, helper_, service_, bridge_;
    // Raised before use, so tool calls count from 1 and 0 stays with the handshake.
    int lastId_ = 0;
};

TEST_F(FanToolsProcessTest, AgentReadsAppliesHoldsAndResetsTheSimulatedFans) {
    startHelper(kTessary);
    startService();

    json status = callTool("get_fan_status");
    ASSERT_EQ(status["isError"], false) << status;
    const json& s = status["structuredContent"];
    ASSERT_EQ(s["fans"].size(), 2u) << s;
    EXPECT_EQ(s["fans"][0]["minRpm"], 1200);
    EXPECT_EQ(s["fans"][1]["maxRpm"], 6400);
    // The tool says "automatic" where the simulator's own listing says "auto"; the two spellings
    // are not interchangeable in these checks.
    EXPECT_EQ(s["fans"][0]["mode"], "automatic");
    EXPECT_EQ(s["helper"], (json{{"reachable", true}, {"version", "1.0.3"}}));
    EXPECT_EQ(s["curves"].size(), 4u);

    // Clearing the journal ties every write found below to the curve and to nothing earlier.
    ASSERT_EQ(ctl({"journal", "--clear"}).first, 0);
    // Asked for in lower case and answered as "Balanced", so the spelling of the request need not
    // match the curve's name.
    json curve = callTool("set_fan_curve", {{"curve", "balanced"}});
    ASSERT_EQ(curve["isError"], false) << curve;
    EXPECT_NE(text(curve).find("\"Balanced\" curve now drives Fan 0 and Fan 1"), std::string::npos)
        << text(curve);
    // The helper's first tick runs at once: both fans go manual (lowercase mode keys here).
    EXPECT_TRUE(testing::waitUntil([&] {
        auto fans = simFans();
        return fans.size() == 2 && fans[0]["mode"] == "manual" && fans[1]["mode"] == "manual";
    }));
    EXPECT_FALSE(writesTo("F0md").empty());
    EXPECT_FALSE(writesTo("F0Tg").empty());
    EXPECT_EQ(callTool("get_thermals")["structuredContent"]["activeCurve"], "Balanced");

    ASSERT_EQ(ctl({"journal", "--clear"}).first, 0);
    // 9000 is above this fan's maximum of 6400, and the call still succeeds with the lowered
    // value. The reply is read by position: entry 0 is checked for the fan whose id is 1.
    json held = callTool("set_fan_speed", {{"rpm", 9000}, {"fan_id", 1}});
    ASSERT_EQ(held["isError"], false) << held;
    EXPECT_EQ(held["structuredContent"]["fans"][0]["rpm"], 6400);
    EXPECT_NE(text(held).find("Fan 1 is held at 6400 RPM (its maximum"), std::string::npos) << text(held);
    EXPECT_TRUE(testing::waitUntil([&] {
        auto fans = simFans();
        return fans.size() == 2 && fans[1]["target"] == 6400 && fans[1]["mode"] == "manual";
    }));
    // 6400 as the key's little-endian float.
    auto targets = writesTo("F1Tg");
    // Fatal on purpose: back() on an empty vector is undefined.
    ASSERT_FALSE(targets.empty());
    // 6400 is 1.5625 times 2 to the 12th, so the exponent field is 127 + 12 = 139 and the float is
    // 0x45c80000; with the lowest byte first that reads 00 00 c8 45.
    EXPECT_EQ(targets.back(), "0000c845");
    // Holding one fan ends the curve for both, so no curve is reported as active any more.
    EXPECT_TRUE(callTool("get_fan_status")["structuredContent"]["activeCurve"].is_null());

    json reset = callTool("reset_fans_to_auto");
    ASSERT_EQ(reset["isError"], false) << reset;
    EXPECT_TRUE(testing::waitUntil([&] {
        auto fans = simFans();
        return fans.size() == 2 && fans[0]["mode"] == "auto" && fans[1]["mode"] == "auto";
    }));

    // A wrong id is a tool result with isError set, not a protocol error, and its text names the
    // ids that exist.
    json unknown = callTool("set_fan_speed", {{"rpm", 2000}, {"fan_id", 5}});
    EXPECT_EQ(unknown["isError"], true);
    EXPECT_NE(text(unknown).find("There is no fan 5. Fan ids: 0, 1."), std::string::npos) << text(unknown);
}

// The dashboard's fan keys go the agent's road: a digit asks first, y applies its curve through
// set_fan_curve while the screen goes on, and 0 hands the fans back, each answer on the screen.
TEST_F(FanToolsProcessTest, TheDashboardsFanKeysAskFirstThenDriveTheFans) {
    if (testing::tmuxProgram().empty())
        GTEST_SKIP() << "tmux is not installed; the dashboard is driven through it";
    startHelper(kTessary);
    startService();
    Env env = env_;
    // LC_ALL outranks the other locale variables, so the screen text does not depend on the locale
    // the tests are run under.
    env.insert(env.end(), {{"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}});
    testing::TmuxScreen terminal(dir_.path(), env);
    // The terminal yields only text, so the shell prints the exit status for the last check. The
    // sleep keeps the screen alive after the dashboard has ended, long enough to be read.
    ASSERT_TRUE(terminal.start(kCli.string() + " top; echo EXIT=$?; sleep 60", 100, 40));
    // Once the second fan is drawn, the fan data has arrived and the keys have something to act
    // on.
    terminal.waitForText("fan Fan 1");
    // Polls the simulator rather than the screen, so an answer shown to the person counts only if
    // both fans really are in the wanted mode.
    auto modes = [&](const char* wanted) {
        return testing::waitUntil([&] {
            auto fans = simFans();
            return fans.size() == 2 && fans[0]["mode"] == wanted && fans[1]["mode"] == wanted;
        });
    };

    terminal.sendKeys("2");
    terminal.waitForText("Apply the \"Balanced\" fan curve? (y/n)");
    terminal.sendKeys("n");
    terminal.waitForText("Fans unchanged.");
    // The fans were automatic before the question, so this checks that answering n left them
    // alone.
    EXPECT_TRUE(modes("auto")) << simFans();

    terminal.sendKeys("2");
    terminal.waitForText("(y/n)");
    terminal.sendKeys("y");
    terminal.waitForText("The \"Balanced\" curve drives the fans.");
    EXPECT_TRUE(modes("manual")) << simFans();
    terminal.waitForText("fan curve Balanced  watchdog on");

    terminal.sendKeys("0");
    terminal.waitForText("Hand the fans back to automatic? (y/n)");
    terminal.sendKeys("y");
    terminal.waitForText("Fans are automatic again.");
    EXPECT_TRUE(modes("auto")) << simFans();

    terminal.sendKeys("q");
    terminal.waitForText("EXIT=0");
}

TEST_F(FanToolsProcessTest, MissingOrRefusingHelperIsAMessageNotAHang) {
    startService();
    // Reading the status succeeds without a helper and reports it as unreachable; only a call that
    // would change the fans turns into an error.
    json status = callTool("get_fan_status");
    ASSERT_EQ(status["isError"], false) << status;
    EXPECT_EQ(status["structuredContent"]["helper"]["reachable"], false);
    json missing = callTool("set_fan_curve", {{"curve", "Silent"}});
    EXPECT_EQ(missing["isError"], true);
    EXPECT_NE(text(missing).find("not running"), std::string::npos) << text(missing);

    // A helper that serves another program refuses the application; the SMC is never touched.
    startHelper(kSimulator);
    ASSERT_EQ(ctl({"journal", "--clear"}).first, 0);
    // The service has been running since before this helper existed and is not restarted, so it
    // has to find the helper anew to be refused by it.
    json refused = callTool("reset_fans_to_auto");
    EXPECT_EQ(refused["isError"], true);
    EXPECT_NE(text(refused).find("refused this application"), std::string::npos) << text(refused);
    auto entries = journal();
    // Other commands may appear in the journal; only a write would mean that a refused request
    // reached the fans.
    for (const auto& entry : entries) EXPECT_NE(entry.value("command", ""), "write") << entry;
}

TEST_F(FanToolsProcessTest, SessionsRecordWithFramesAndMetricsAreScraped) {
    const int port = testing::freeLoopbackPort();
    // Written while no service runs, so the address is taken from the stored settings when the
    // service starts below.
    ASSERT_EQ(cli({"defaults", "write", "metricsListen", "127.0.0.1:" + std::to_string(port)}).first, 0);
    auto [refused, refusedErr] = cli({"session", "start", "--name", "Early"});
    // Status 1 means the service could not be reached; the requests that a running service turns
    // down below end with 2.
    EXPECT_EQ(refused, 1);
    EXPECT_NE(refusedErr.find("service is not running"), std::string::npos) << refusedErr;
    // A lock file replaced by a link is no running service either, and is reported as such.
    const fs::path lockFile = dir_.path() / "state" / "Tessary" / "Tessary.lock";
    fs::create_directories(lockFile.parent_path());
    // The target does not exist, so the link itself has to be noticed, not what it points to.
    fs::create_symlink(dir_.path() / "elsewhere.lock", lockFile);
    auto [linked, linkedErr] = cli({"session", "start"});
    EXPECT_EQ(linked, 1);
    EXPECT_NE(linkedErr.find("is a symbolic link"), std::string::npos) << linkedErr;
    // Removes the link, not its target, and frees the path before the service starts.
    fs::remove(lockFile);
    startService();

    std::string out;
    auto [started, startErr] =
        cli({"session", "start", "--name", "Race", "--app", "game", "--notes", "4K"}, &out);
    ASSERT_EQ(started, 0) << startErr;
    auto [again, againErr] = cli({"session", "start"});
    EXPECT_EQ(again, 2);
    EXPECT_NE(againErr.find("is already recording"), std::string::npos) << againErr;
    // The service samples each second; wait for two of them.
    ASSERT_TRUE(testing::waitUntil([&] {
        json latest = callTool("get_performance_session");
        // The error check comes first because get<int>() throws when the count is missing.
        return latest["isError"] == false && latest["structuredContent"]["sampleCount"].get<int>() >= 2;
    }));
    ASSERT_EQ(cli({"session", "stop"}).first, 0);
    auto [stopAgain, stopErr] = cli({"session", "stop"});
    EXPECT_EQ(stopAgain, 2);
    EXPECT_NE(stopErr.find("No performance session is recording"), std::string::npos) << stopErr;

    const fs::path log = dir_.path() / "race.csv";
    // `elapsed` is in nanoseconds and `frametime` in milliseconds: 16.6 + 16.8 = 33.4 ms gives
    // 33400000. The unnamed stream closes at the end of the statement, so the file is complete
    // before the tool opens it.
    std::ofstream(log) << "os,cpu\nDebian,x\nfps,frametime,elapsed\n60,16.6,16600000\n60,16.8,33400000\n";
    const fs::path bad = dir_.path() / "bad.csv";
    std::ofstream(bad) << "fps,frametime\n60,16.6\n60,fast\n";
    auto [badStatus, badErr] = cli({"session", "attach-frames", "1", bad.string()});
    EXPECT_EQ(badStatus, 2);
    EXPECT_NE(badErr.find("line 3: frametime \"fast\""), std::string::npos) << badErr;
    // A FIFO would block the command for ever; a log far longer than its session is refused.
    const fs::path fifo = dir_.path() / "fifo.csv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto [fifoStatus, fifoErr] = cli({"session", "attach-frames", "1", fifo.string()});
    EXPECT_EQ(fifoStatus, 2);
    EXPECT_NE(fifoErr.find("not a regular file"), std::string::npos) << fifoErr;
    const fs::path far = dir_.path() / "far.csv";
    // 1e18 nanoseconds are a thousand million seconds, about 32 years, against a session of a few
    // seconds.
    std::ofstream(far) << "frametime,elapsed\n16,0\n16,1e18\n";
    auto [farStatus, farErr] = cli({"session", "attach-frames", "1", far.string()});
    EXPECT_EQ(farStatus, 2);
    EXPECT_NE(farErr.find("line 3: the frame ends"), std::string::npos) << farErr;
    // The good log comes after the three refused ones, so the count of 2 below also shows that
    // those left no frames behind.
    auto [attached, attachErr] = cli({"session", "attach-frames", "1", log.string()});
    ASSERT_EQ(attached, 0) << attachErr;

    json analysed = callTool("get_performance_session", {{"session_id", 1}});
    ASSERT_EQ(analysed["isError"], false) << analysed;
    EXPECT_EQ(analysed["structuredContent"]["frameCount"], 2);
    EXPECT_TRUE(analysed["structuredContent"].contains("fps"));
    json listed = callTool("list_performance_sessions");
    // One session only: the starts refused earlier, "Early" among them, left no record.
    ASSERT_EQ(listed["structuredContent"]["sessions"].size(), 1u);
    EXPECT_EQ(listed["structuredContent"]["sessions"][0]["app"], "game");
    EXPECT_EQ(callTool("get_performance_session", {{"session_id", 9}})["isError"], true);

    const std::string reply = testing::scrapeMetrics(port);
    ASSERT_NE(reply.find("200 OK"), std::string::npos) << reply;
    // The leading newline ties the name to the start of a line, so a comment line naming the
    // metric does not match; the space after it means a sample without labels.
    EXPECT_NE(reply.find("\ntessary_cpu_usage_ratio "), std::string::npos);
    // No helper runs in this test, so the fan speeds get into the metrics without one.
    EXPECT_NE(reply.find("tessary_fan_speed_rpm{"), std::string::npos);
}

}  // namespace
}  // namespace tessary
