/*
 * Runs the built programs as child processes and checks what they print, how they exit and which
 * files they leave. The fixture gives each test a temporary home through env_, so the service and
 * the commands started beside it meet at the same socket and settings. A test that needs the
 * service starts it with a notify socket, waits for READY=1 before it looks at any file, and ends
 * it with SIGTERM. Short commands go through run, which blocks until the child has exited.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/integration/mcp/ChildProcess.hpp"
#include "tests/support/LocalProcesses.hpp"
#include "tests/support/OwnHome.hpp"
#include "tests/support/TempDir.hpp"
#include "widgets/WidgetSharedData.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Env = testing::EnvironmentChanges;

const fs::path kBundle = fs::path(TESSARY_BUILD_DIR) / "Tessary.app";
const fs::path kTessary = kBundle / "Contents" / "MacOS" / "Tessary";
const fs::path kBridge = kBundle / "Contents" / "MacOS" / "tessary-mcp";
const fs::path kCli = fs::path(TESSARY_BUILD_DIR) / "bin" / "tessary";

// A file that cannot be opened gives an empty string, since the first iterator then already equals
// the end.
std::string readAll(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// The real application on this machine's live data, with a home of its own.
class TessaryProcessTest : public ::testing::Test {
protected:
    // With SIGPIPE ignored, writing to a child that has already exited fails with an error the
    // test can report instead of ending the test program.
    TessaryProcessTest() {
        ::signal(SIGPIPE, SIG_IGN);
        env_ = testing::ownHomeEnvironment(dir_.path());
    }

    fs::path socket() const { return dir_.path() / "share" / "Tessary" / "mcp.sock"; }
    fs::path snapshot() const { return dir_.path() / "share" / "widget_data.json"; }
    fs::path notifySocket() const { return dir_.path() / "notify.sock"; }
    // The environment of a service that reports to `notify`.
    Env reportingTo(const testing::NotifyListener& notify) const {
        // Works on a copy, so the notify address reaches the service but not the commands that run
        // starts with env_.
        Env env = env_;
        env.push_back(notify.environment());
        return env;
    }

    // Runs a command to its end; its exit status and standard error.
    std::pair<int, std::string> run(const fs::path& program, const std::vector<std::string>& args,
                                    std::string* out = nullptr) {
        testing::ChildProcess child(program.string(), env_, args);
        child.closeInput();
        std::string stdoutText = child.rest(false);
        if (out) *out = stdoutText;
        std::string err = child.rest(true);
        // A real exit status is 0 to 255, so -1 cannot be mistaken for one.
        return {child.wait().value_or(-1), err};
    }

    tessary::testing::TempDir dir_;
    Env env_;
};

TEST_F(TessaryProcessTest, BridgeInTheBundleAnswersFromTheLiveServiceWhichStopsCleanly) {
    testing::NotifyListener notify(notifySocket());
    testing::ChildProcess service(kTessary.string(), reportingTo(notify));
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(notify.waitFor("READY=1"));
    ASSERT_TRUE(fs::exists(socket()) && fs::exists(snapshot()));

    testing::ChildProcess bridge(kBridge.string(), env_);
    ASSERT_TRUE(bridge.write(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
                             "\n"));
    // The reply to initialize is read and dropped; otherwise the next readLine would return it in
    // place of the answer to request 2.
    ASSERT_TRUE(bridge.readLine(30s));
    ASSERT_TRUE(bridge.write(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_cpu"}})"
                             "\n"));
    auto line = bridge.readLine(30s);
    ASSERT_TRUE(line);
    json reply = json::parse(*line);
    ASSERT_EQ(reply["result"]["isError"], false) << *line;
    const json& cpu = reply["result"]["structuredContent"];
    // Live checks that hold on any machine. Within a second of the start the load is still being
    // measured (never over less than a second), and the reply says so instead of guessing.
    EXPECT_TRUE(cpu["throttled"].is_boolean());
    if (cpu["cores"].empty()) {
        EXPECT_TRUE(cpu["totalPercent"].is_null()) << *line;
        EXPECT_NE(line->find("still being measured"), std::string::npos) << *line;
    }
    bridge.closeInput();
    json settled;
    // Parsing without exceptions turns a failed or cut-off answer into a value that is no object,
    // so the poll just tries again. The two object checks must come before the look at the cores.
    ASSERT_TRUE(testing::waitUntil([&] {
        std::string cpuOut;
        run(kCli, {"call", "get_cpu", "--json"}, &cpuOut);
        settled = json::parse(cpuOut, nullptr, false);
        return settled.is_object() && settled["json"].is_object() && !settled["json"]["cores"].empty();
    }));
    EXPECT_EQ(settled["json"]["cores"].size(), static_cast<std::size_t>(::sysconf(_SC_NPROCESSORS_ONLN)));

    std::string out;
    auto [status, err] = run(kCli, {"call", "get_memory", "--json"}, &out);
    ASSERT_EQ(status, 0) << err;
    json memory = json::parse(out);
    // Each factor is widened before the multiplication, so the product is a 64-bit one: 4194304
    // pages of 4096 bytes give 17179869184.
    const auto physical = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                          static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_EQ(memory["json"]["totalBytes"].get<std::uint64_t>(), physical);

    auto [badStatus, badErr] = run(kCli, {"call", "get_top_processes", R"({"limit":99})"});
    EXPECT_EQ(badStatus, 1);
    EXPECT_NE(badErr.find("\"limit\" must be a whole number from 1 to 25."), std::string::npos) << badErr;

    // A second instance refuses instead of fighting the first.
    auto [secondStatus, secondErr] = run(kTessary, {});
    // The second instance has to exit by itself, because run waits for its end. Status 3 keeps
    // this refusal apart from the 1 of a failed call.
    EXPECT_EQ(secondStatus, 3);
    EXPECT_NE(secondErr.find("already running"), std::string::npos) << secondErr;

    ::kill(service.pid(), SIGTERM);
    EXPECT_TRUE(notify.waitFor("STOPPING=1"));
    // Waiting for the exit first makes the file checks below look at what is left after shutdown,
    // not at a service still closing.
    EXPECT_EQ(service.wait(), 0);
    EXPECT_FALSE(fs::exists(socket()));
    EXPECT_TRUE(widgets::WidgetSharedData::decode(readAll(snapshot())));  // the snapshot stays
    EXPECT_TRUE(fs::exists(dir_.path() / "state" / "Tessary" / "history.sqlite3"));
}

TEST_F(TessaryProcessTest, DefaultsAreWrittenCheckedAndReadBack) {
    auto [bad, badErr] = run(kCli, {"defaults", "write", "temperatureUnit", "2"});
    EXPECT_EQ(bad, 2);
    EXPECT_NE(badErr.find("temperatureUnit"), std::string::npos);
    EXPECT_EQ(run(kCli, {"defaults", "write", "allowAgents", "false"}).first, 0);
    std::string out;
    // Another process reads the value back, so it must have been stored and not just accepted.
    EXPECT_EQ(run(kCli, {"defaults", "read", "allowAgents"}, &out).first, 0);
    EXPECT_EQ(out, "false\n");
    std::string version;
    EXPECT_EQ(run(kCli, {"--version"}, &version).first, 0);
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test.
    EXPECT_EQ(version.rfind("Tessary ", 0), 0u);
}

TEST_F(TessaryProcessTest, WithAgentsNotAllowedNothingListens) {
    ASSERT_EQ(run(kCli, {"defaults", "write", "allowAgents", "false"}).first, 0);
    testing::NotifyListener notify(notifySocket());
    testing::ChildProcess service(kTessary.string(), reportingTo(notify));
    ASSERT_TRUE(notify.waitFor("READY=1"));
    // The snapshot proves that the service is at work, so the missing socket comes from the
    // setting and not from a failed start.
    ASSERT_TRUE(fs::exists(snapshot()));
    EXPECT_FALSE(fs::exists(socket()));
    auto [status, err] = run(kCli, {"call", "get_cpu"});
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("not running or does not accept agents"), std::string::npos) << err;
    ::kill(service.pid(), SIGTERM);
    EXPECT_EQ(service.wait(), 0);
}

}  // namespace
}  // namespace tessary
