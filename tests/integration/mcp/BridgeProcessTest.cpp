/*
 * Drives the built tessary-mcp program as a child process, sending JSON-RPC lines down its
 * standard input and checking replies, error text and exit status. The fixture gives each test a
 * temp folder for the socket, the request log and any application bundle, and passes the paths on
 * through the child's environment. What stands behind the socket varies: a demo host, nothing, an
 * application that never listens, or one the bridge has to launch. Every session ends the same
 * way: close the input, then wait for status 0.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/foundation/ProcessLaunch.hpp"
#include "platform/foundation/RunningApplications.hpp"
#include "tests/integration/mcp/ChildProcess.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;

const fs::path kBin = fs::path(TESSARY_BUILD_DIR) / "bin";
// Compared as a whole with the bridge's reply, so a change of wording there has to be made here
// too.
const std::string kNotReachable =
    "Tessary isn't accepting AI agent connections. Open Tessary \u203a Settings \u203a AI Agents and turn on "
    "\"Allow AI agents\", then try again.";

// Looks every 2 ms for up to 10 seconds. Only existence is checked, not content or whether a
// socket answers.
bool waitFor(const fs::path& path) {
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

/// A demo host on a socket in a fresh folder, stopped with the test.
class BridgeTest : public ::testing::Test {
protected:
    // Writing to a bridge that has already exited would otherwise kill the whole test program;
    // ignored, the write fails and ChildProcess::write returns false.
    BridgeTest() { ::signal(SIGPIPE, SIG_IGN); }
    // Members are destroyed after this body, so the host has been stopped and reaped before dir_
    // goes.
    ~BridgeTest() override {
        if (host_) ::kill(*host_, SIGTERM);
        if (host_) foundation::waitForExit(*host_);
        // A negative pid addresses the whole process group, so background children of the shell
        // scripts are signalled as well.
        for (pid_t group : groups_) ::kill(-group, SIGTERM);
    }

    void startHost() {
        host_ =
            foundation::startProcess(kBin / "tessary-demo-host", {socket_.string(), requestLog_.string()});
        ASSERT_TRUE(host_);
        ASSERT_TRUE(waitFor(socket_));
    }

    std::unique_ptr<ChildProcess> bridge(
        const fs::path& program, std::vector<std::pair<std::string, std::optional<std::string>>> env) {
        // Added last, and ChildProcess applies the list in order, so this value wins over one from
        // the caller.
        env.emplace_back("XDG_DATA_HOME", dir_.path().string());
        auto child = std::make_unique<ChildProcess>(program.string(), env);
        EXPECT_TRUE(child->started());
        return child;
    }

    // Takes the next output line as the answer without matching ids, so a stray extra reply would
    // surface in the following call. After a timeout it returns null, on which a lookup by key
    // gives null again.
    static json ask(ChildProcess& bridge, const std::string& line, std::chrono::seconds limit = 30s) {
        EXPECT_TRUE(bridge.write(line + "\n"));
        auto reply = bridge.readLine(limit);
        EXPECT_TRUE(reply) << "no reply to " << line.substr(0, 200);
        if (!reply) return nullptr;
        // JSON permits a slash to be escaped, and parsing would hide the difference, so the raw
        // text is searched.
        EXPECT_EQ(std::string::npos, reply->find("\\/")) << *reply;
        return json::parse(*reply);
    }

    // Must stay ahead of the two paths, whose initialisers call dir_.path(): members are
    // initialised in declaration order.
    testing::TempDir dir_;
    fs::path socket_ = dir_.path() / "host.sock";
    fs::path requestLog_ = dir_.path() / "requests.log";
    std::optional<pid_t> host_;
    // Process groups for the destructor to signal, filled by tests that run an application script.
    std::vector<pid_t> groups_;
};

TEST_F(BridgeTest, SessionThroughTheHostLineByLine) {
    startHost();
    // An empty optional unsets the variable, so an id in the developer's own environment can't
    // change the start-up line.
    auto b = bridge(kBin / "tessary-mcp",
                    {{"TESSARY_SOCKET_PATH", socket_.string()}, {"TESSARY_BUNDLE_ID", std::nullopt}});
    EXPECT_EQ("tessary-mcp: started (com.orvane.Tessary, socket " + socket_.string() + ")",
              b->readErrorLine());

    json init = ask(
        *b,
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t"}}})");
    EXPECT_EQ("2025-06-18", init["result"]["protocolVersion"]);
    EXPECT_EQ("1.0.3", init["result"]["serverInfo"]["version"]) << "from the embedded information";
    EXPECT_EQ(0, init["id"]);

    // A notification, a blank line and a CRLF line: only the last gets an answer.
    ASSERT_TRUE(b->write("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n \t \n"));
    // With the line feed that ask adds, this ends in CRLF. Had either earlier line been answered,
    // that reply would be read here and the id wouldn't match.
    json list = ask(*b, "{\"jsonrpc\":\"2.0\",\"id\":\"list\",\"method\":\"tools/list\"}\r");
    EXPECT_EQ("list", list["id"]);
    EXPECT_EQ(17u, list["result"]["tools"].size());

    json status =
        ask(*b, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_fan_status"}})");
    EXPECT_EQ(false, status["result"]["isError"]);
    EXPECT_EQ("automatic", status["result"]["structuredContent"]["fans"][0]["mode"]);
    const std::string text = status["result"]["content"][0]["text"];
    EXPECT_NE(std::string::npos, text.find("\n\n{\"activeCurve\":\"Balanced\"")) << text;

    // The slash in the note exercises the escaping check in ask, and the log comparison below
    // shows that it reaches the host unchanged.
    json set = ask(
        *b,
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"set_fan_speed","arguments":{"rpm":2500,"note":"a/b"}}})");
    EXPECT_EQ(false, set["result"]["isError"]);
    EXPECT_EQ(2500, set["result"]["structuredContent"]["fans"][0]["rpm"]);

    json failed = ask(*b, R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"get_gpu"}})");
    EXPECT_EQ(true, failed["result"]["isError"]);
    EXPECT_EQ("get_gpu isn't available in the demo host.", failed["result"]["content"][0]["text"]);

    // A tool that fails gives a normal result with isError set, as above, while a name that is no
    // tool gives a JSON-RPC error.
    json unknown = ask(*b, R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"nope"}})");
    EXPECT_EQ(-32602, unknown["error"]["code"]);

    b->closeInput();
    EXPECT_EQ(0, b->wait());
    EXPECT_EQ("", b->rest(false)) << "nothing more on standard output at the end";
    EXPECT_EQ("", b->rest(true)) << "the start-up line is the only line on standard error";

    std::ifstream log(requestLog_);
    std::vector<json> requests;
    for (std::string line; std::getline(log, line);) requests.push_back(json::parse(line));
    // Only get_fan_status, set_fan_speed and get_gpu reach the host, in that order. They carry the
    // id 1, not the client's 2, 3 and 4.
    ASSERT_EQ(3u, requests.size());
    for (const auto& r : requests) EXPECT_EQ(1, r["id"]);
    EXPECT_EQ(json::parse(R"({"id":1,"tool":"set_fan_speed","args":{"rpm":2500,"note":"a/b"}})"),
              requests[1]);
}

TEST_F(BridgeTest, HostileLinesGetOneReplyEach) {
    // No host is started, so the bridge has to answer all of these by itself.
    auto b = bridge(kBin / "tessary-mcp", {{"TESSARY_SOCKET_PATH", socket_.string()}});
    ASSERT_TRUE(b->readErrorLine());
    std::string huge = R"({"jsonrpc":"2.0","id":"huge","method":"ping","params":{"pad":")";
    huge.append(8 * 1024 * 1024, 'p');
    huge += "\"}}";
    // Generous: sanitizer builds read a line of megabytes slowly.
    EXPECT_EQ("huge", ask(*b, huge, 300s)["id"]);
    // Nesting this deep could exhaust the stack of a recursive parser; a parse error must come
    // back instead.
    EXPECT_EQ(-32700, ask(*b, std::string(100000, '['))["error"]["code"]);
    // The two bytes are an overlong form of a slash, which is not valid UTF-8, though the line is
    // otherwise well-formed JSON.
    EXPECT_EQ(-32700, ask(*b, "{\"id\":1,\"method\":\"ping\",\"x\":\"\xc0\xaf\"}")["error"]["code"]);
    EXPECT_EQ(-32700, ask(*b, "[{\"id\":1,\"method\":\"ping\"}]")["error"]["code"]);
    // Sent without ask, because parsing the reply would turn this 30-digit number into a
    // floating-point value and lose digits.
    ASSERT_TRUE(b->write("{\"id\":123456789012345678901234567890,\"method\":\"ping\"}\n"));
    EXPECT_EQ(R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result":{}})", b->readLine())
        << "a large numeric id comes back digit for digit";
    b->closeInput();
    EXPECT_EQ(0, b->wait());
}

TEST_F(BridgeTest, RunningApplicationThatDoesNotListen) {
    // An application bundle whose executable runs but never opens the socket.
    const auto app = dir_.path() / "Busy.app";
    fs::create_directories(app / "Contents" / "MacOS");
    std::ofstream(app / "Contents" / "Info.plist")
        << "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
           "<string>com.example.Busy</string><key>CFBundleExecutable</key><string>Busy</string></dict></"
           "plist>\n";
    std::ofstream(app / "Contents" / "MacOS" / "Busy") << "#!/bin/sh\nsleep 60 &\nwait\n";
    fs::permissions(app / "Contents" / "MacOS" / "Busy", fs::perms::owner_all);
    foundation::LaunchOptions options;
    // Makes the script the leader of its own process group, which the destructor's group signal
    // relies on.
    options.newSession = true;
    auto busy = foundation::startProcess(app / "Contents" / "MacOS" / "Busy", {}, options);
    ASSERT_TRUE(busy);
    // Recorded before the next assertion that can leave the test early, so the script is stopped
    // in any case.
    groups_.push_back(*busy);
    // The kernel publishes the new program's command line a moment after the spawn returns.
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (foundation::runningApplications("com.example.Busy").empty() &&
           std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(2ms);
    ASSERT_FALSE(foundation::runningApplications("com.example.Busy").empty());

    auto b = bridge(kBin / "tessary-mcp",
                    {{"TESSARY_SOCKET_PATH", socket_.string()}, {"TESSARY_BUNDLE_ID", "com.example.Busy"}});
    json r = ask(*b, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_cpu"}})");
    EXPECT_EQ(true, r["result"]["isError"]);
    EXPECT_EQ(kNotReachable, r["result"]["content"][0]["text"]);
    b->closeInput();
    EXPECT_EQ(0, b->wait());
}

TEST_F(BridgeTest, BridgeInsideTheApplicationBundleLaunchesIt) {
    const auto app = dir_.path() / "Tessary.app";
    const auto macos = app / "Contents" / "MacOS";
    fs::create_directories(macos);
    fs::copy_file(kBin / "tessary-mcp", macos / "tessary-mcp");
    fs::copy_file(kBin / "tessary-open", macos / "tessary-open");
    std::ofstream(app / "Contents" / "Info.plist")
        << "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
           "<string>com.example.Tessary-velmo</string><key>CFBundleExecutable</key><string>Tessary</string>"
           "<key>CFBundleShortVersionString</key><string>7.1</string></dict></plist>\n";
    // The expected path follows from the bundle id: the ending "velmo" gives mcp-velmo.sock, under
    // the data folder that the fixture sets.
    const auto socket = dir_.path() / "Tessary" / "mcp-velmo.sock";
    const auto pidFile = dir_.path() / "app.pid";
    // The application opens its socket a moment after it starts.
    std::ofstream(macos / "Tessary") << "#!/bin/sh\necho $$ > '" << pidFile.string() << "'\nmkdir -p '"
                                     << socket.parent_path().string() << "'\nsleep 0.3\n'"
                                     << (kBin / "tessary-demo-host").string() << "' '" << socket.string()
                                     << "' &\nwait\n";
    fs::permissions(macos / "Tessary", fs::perms::owner_all);

    // With both variables unset, identity, version and socket have to come from the bundle around
    // the copied program.
    auto b = bridge(macos / "tessary-mcp",
                    {{"TESSARY_SOCKET_PATH", std::nullopt}, {"TESSARY_BUNDLE_ID", std::nullopt}});
    EXPECT_EQ("tessary-mcp: started (com.example.Tessary-velmo, socket " + socket.string() + ")",
              b->readErrorLine());
    EXPECT_EQ("7.1", ask(*b, R"({"id":1,"method":"initialize"})")["result"]["serverInfo"]["version"]);

    // Nothing is running yet, so this call has to start the application and outlast its 0.3 second
    // delay.
    json r = ask(*b, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_fan_status"}})");
    ASSERT_TRUE(waitFor(pidFile));
    pid_t pid = 0;
    std::ifstream(pidFile) >> pid;
    // A pid of 0 must not be recorded, since signalling group 0 would hit the test program's own
    // group.
    if (pid > 0) groups_.push_back(pid);
    EXPECT_EQ(false, r["result"]["isError"]) << r.dump();
    b->closeInput();
    EXPECT_EQ(0, b->wait());
}

}  // namespace
}  // namespace tessary
