/*
 * Drives the client that passes a tool call to the desktop application over a Unix socket, with
 * three kinds of counterpart: a scripted FakeHost, no listener at all, and a real program started
 * from a bundle. request() connects, launches the application if that fails and it is not running,
 * sends one JSON line, and turns the first non-empty reply line into a ToolResult. The wait after
 * a launch runs on a manual clock, while socket timeouts pass in real time. A host has to be
 * listening before request() is called, and is joined before its recorded requests are compared.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mcp/HostSocketClient.hpp"
#include "mcp/SystemHostApplication.hpp"
#include "platform/foundation/JsonBounds.hpp"
#include "tests/support/FakeTime.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/unit/mcp/FakeHost.hpp"

namespace tessary::mcp {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using foundation::kMaxJsonValues;
using nlohmann::json;
using testing::FakeHost;

// The test sets running itself, and launch() leaves it unchanged, so a launch here never makes a
// host appear.
class FakeApplication final : public HostApplication {
public:
    bool isRunning() override {
        ++runningQueries;
        return running;
    }
    void launch() override { ++launches; }
    bool running = false;
    int runningQueries = 0;
    int launches = 0;
};

class HostSocketClientTest : public ::testing::Test {
protected:
    // Each call gives a new client that shares the fixture's application, clock and sleeper, so
    // launches and sleeps add up over the whole test while the request ids begin again at 1.
    HostSocketClient client(std::chrono::microseconds receiveTimeout = 60s) {
        HostSocketConfig config;
        config.socketPath = socketPath_;
        config.receiveTimeout = receiveTimeout;
        return HostSocketClient(config, app_, clock_, sleeper_);
    }

    testing::TempDir dir_;
    std::string socketPath_ = (dir_.path() / "h.sock").string();
    FakeApplication app_;
    testing::ManualClock clock_;
    testing::RecordingSleeper sleeper_{clock_};
};

struct ReplyCase {
    const char* name;
    std::vector<std::string> chunks;  // written one by one, then the host closes
    // In the structured part, std::nullopt means that the reply carried no "json" member, and
    // json(nullptr) that it carried an explicit null.
    ToolResult expected;
};

TEST_F(HostSocketClientTest, RepliesTable) {
    const ToolResult noAnswer{std::string(hostmessages::kNoAnswer), std::nullopt, true};
    const ToolResult reported{std::string(hostmessages::kReportedError), std::nullopt, true};
    // The array starts with one zero and gains kMaxJsonValues more, so its numbers alone exceed
    // the limit by one, before the surrounding object is counted.
    std::string tooManyValues = R"({"ok":true,"text":"big","json":[0)";
    for (std::size_t i = 0; i < kMaxJsonValues; ++i) tooManyValues += ",0";
    tooManyValues += "]}\n";
    // The first non-empty line decides, even if it is broken and a good one follows. Success needs
    // "ok" to be the boolean true; a "text" that is no string becomes empty, and a failure drops
    // "text" and "json". The s suffix keeps the zero bytes in the literals: without it the chunk
    // would end at the brace, and the line would be accepted like the one in the "no line feed,
    // then close" case.
    const ReplyCase cases[] = {
        {"full reply", {"{\"ok\":true,\"text\":\"hi\",\"json\":{\"a\":1}}\n"}, {"hi", json{{"a", 1}}, false}},
        {"split over writes",
         {"{\"ok\":tr", "ue,\"text\":\"sp", "lit\"}", "\n"},
         {"split", std::nullopt, false}},
        {"two lines in one chunk",
         {"{\"ok\":true,\"text\":\"first\"}\n{\"ok\":true,\"text\":\"second\"}\n"},
         {"first", std::nullopt, false}},
        {"no line feed, then close", {"{\"ok\":true,\"text\":\"eof\"}"}, {"eof", std::nullopt, false}},
        {"empty lines first", {"\n\n{\"ok\":true,\"text\":\"late\"}\n"}, {"late", std::nullopt, false}},
        {"ok only", {"{\"ok\":true}\n"}, {"", std::nullopt, false}},
        {"json null is carried", {"{\"ok\":true,\"json\":null}\n"}, {"", json(nullptr), false}},
        {"json array, text not text",
         {"{\"ok\":true,\"json\":[1,2],\"text\":5}\n"},
         {"", json::array({1, 2}), false}},
        {"error text",
         {"{\"ok\":false,\"error\":\"Fans are busy.\",\"text\":\"t\",\"json\":{}}\n"},
         {"Fans are busy.", std::nullopt, true}},
        {"error not text", {"{\"ok\":false,\"error\":5}\n"}, reported},
        {"ok as text", {"{\"ok\":\"true\",\"text\":\"x\"}\n"}, reported},
        {"ok absent", {"{\"text\":\"x\"}\n"}, reported},
        {"close without reply", {}, noAnswer},
        {"only empty lines", {"\n\n\n"}, noAnswer},
        {"not json", {"Internal Server Error\n"}, noAnswer},
        {"not an object", {"[{\"ok\":true}]\n"}, noAnswer},
        {"first line broken, second fine", {"{\"ok\":\n{\"ok\":true}\n"}, noAnswer},
        {"invalid UTF-8", {"{\"ok\":true,\"text\":\"\xff\"}\n"}, noAnswer},
        {"NUL then garbage", {"{\"ok\":true,\"text\":\"accepted\"}\0garbage\n"s}, noAnswer},
        {"more values than any reply holds", {tooManyValues}, noAnswer},
        {"NUL at the end of the line", {"{\"ok\":true,\"text\":\"accepted\"}\0\n"s}, noAnswer},
    };
    for (const auto& c : cases) {
        // Built anew for each case and destroyed at the end of the turn, so the next host can bind
        // the same path. The callback refers to c, which outlives it.
        FakeHost host(socketPath_, [&c](FakeHost& h, int fd) {
            h.readRequest(fd);
            // The kernel may join neighbouring writes or split them, so the expected results must
            // not depend on where one read ends.
            for (const auto& chunk : c.chunks) FakeHost::send(fd, chunk);
        });
        ASSERT_TRUE(host.listening());
        const ToolResult r = client().request("get_cpu", json{{"path", "a/b"}});
        EXPECT_EQ(c.expected.text, r.text) << c.name;
        EXPECT_EQ(c.expected.isError, r.isError) << c.name;
        EXPECT_EQ(c.expected.structured, r.structured) << c.name;
        // The serving thread has finished after this, so the number of recorded requests is final.
        host.join();
        ASSERT_EQ(1u, host.requests().size()) << c.name;
        const json request = json::parse(host.requests()[0]);
        // The id is 1 in each case because each has its own client. The comparison is of parsed
        // values, so member order in the request is free.
        EXPECT_EQ(json::parse(R"({"id":1,"tool":"get_cpu","args":{"path":"a/b"}})"), request) << c.name;
    }
    // Even a useless reply comes from a host that was reached, so none of these cases may start
    // the application.
    EXPECT_EQ(0, app_.launches);
}

TEST_F(HostSocketClientTest, RunningButNotListeningIsNotLaunchedAgain) {
    // With the application running, another launch would not help, so the client is expected to
    // give up at once, without a single sleep.
    app_.running = true;
    const ToolResult r = client().request("get_cpu", json::object());
    EXPECT_EQ(hostmessages::kNotReachable, r.text);
    EXPECT_TRUE(r.isError);
    EXPECT_FALSE(r.structured);
    EXPECT_EQ(0, app_.launches);
    EXPECT_TRUE(sleeper_.sleeps().empty());
}

TEST_F(HostSocketClientTest, NotRunningIsLaunchedThenPolledForFifteenSeconds) {
    const ToolResult r = client().request("get_cpu", json::object());
    EXPECT_EQ(hostmessages::kNotReachable, r.text);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(1, app_.launches);
    ASSERT_FALSE(sleeper_.sleeps().empty());
    std::chrono::microseconds total{0};
    for (auto s : sleeper_.sleeps()) {
        // Sixty sleeps of 250 ms make up the fifteen seconds. A different interval, or one poll
        // past the deadline, fails one of the two checks.
        EXPECT_EQ(250ms, s);
        total += s;
    }
    EXPECT_EQ(15s, total) << "polls until the deadline and no further";
}

// The client's limit is lower than the kernel's. At 104 bytes the host really is listening, so the
// failure can come only from the client refusing the path.
TEST_F(HostSocketClientTest, SocketPathLimitIs103Bytes) {
    // Pad a folder name so that the socket path has exactly the length wanted.
    for (std::size_t length : {103u, 104u}) {
        const std::string base = (dir_.path() / "").string();
        const std::string file = "s.sock";
        // Leaves room for at least one padding letter and keeps the unsigned subtraction below
        // from wrapping. With a base of 40 bytes and a length of 103, the padding is 103 - 40 - 6
        // - 1 = 56 letters, and 40 + 56 + 1 + 6 gives 103 again.
        ASSERT_LT(base.size() + file.size() + 1, length);
        const std::string folder = base + std::string(length - base.size() - file.size() - 1, 'd');
        std::filesystem::create_directory(folder);
        const std::string path = folder + "/" + file;
        ASSERT_EQ(length, path.size());
        // For the long path no client ever connects; the host's destructor then wakes the waiting
        // accept() and joins the thread.
        FakeHost host(path, [](FakeHost& h, int fd) {
            h.readRequest(fd);
            FakeHost::send(fd, "{\"ok\":true,\"text\":\"reached\"}\n");
        });
        ASSERT_TRUE(host.listening()) << "the kernel takes up to 107 bytes";
        HostSocketConfig config;
        config.socketPath = path;
        // Makes the refused path end at once instead of going through a launch and the polling.
        app_.running = true;
        HostSocketClient c(config, app_, clock_, sleeper_);
        const ToolResult r = c.request("get_cpu", json::object());
        EXPECT_EQ(length == 103 ? "reached" : hostmessages::kNotReachable, r.text) << length;
    }
}

// The sixty seconds come from the default argument of client(). What is pinned is that
// connectSocket() sets them on the socket as SO_RCVTIMEO, which bounds each blocking read and not
// the reply as a whole.
TEST_F(HostSocketClientTest, ReceiveTimeoutIsSixtySecondsPerRead) {
    FakeHost host(socketPath_, [](FakeHost&, int) {});
    UniqueFd socket = client().connectSocket();
    ASSERT_TRUE(socket);
    timeval timeout{};
    socklen_t size = sizeof timeout;
    ASSERT_EQ(0, ::getsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, &size));
    EXPECT_EQ(60, timeout.tv_sec);
    EXPECT_EQ(0, timeout.tv_usec);
    EXPECT_NE(0, ::fcntl(socket.get(), F_GETFD) & FD_CLOEXEC) << "a launched application must not inherit it";
}

TEST_F(HostSocketClientTest, SilentHostTimesOut) {
    FakeHost host(socketPath_, [](FakeHost& h, int fd) {
        h.readRequest(fd);
        // An empty line is no answer, so the client has to keep reading. The connection then stays
        // open, which leaves the receive timeout as the way out.
        FakeHost::send(fd, "\n");
        char byte;
        while (::read(fd, &byte, 1) > 0) {
        }  // holds the connection until the client gives up and closes it
    });
    const ToolResult r = client(20ms).request("get_cpu", json::object());
    EXPECT_EQ(hostmessages::kNoAnswer, r.text);
    EXPECT_TRUE(r.isError);
}

TEST_F(HostSocketClientTest, HostClosingDuringTheRequestIsALostConnection) {
    // Reads a single byte and returns, which closes the connection under the client's write. That
    // write must come back as an error: a SIGPIPE with its default action would end the whole test
    // program.
    FakeHost host(socketPath_, [](FakeHost&, int fd) {
        char byte;
        ::read(fd, &byte, 1);
    });
    // Far more than the socket buffers hold, so the write is still going when the host leaves.
    json arguments{{"blob", std::string(16 * 1024 * 1024, 'x')}};
    const ToolResult r = client().request("set_fan_curve", arguments);
    EXPECT_EQ(hostmessages::kLostConnection, r.text);
    EXPECT_TRUE(r.isError);
}

TEST_F(HostSocketClientTest, UnwritableArgumentsAreAnEncodingFailure) {
    FakeHost host(socketPath_, [](FakeHost& h, int fd) { h.readRequest(fd); });
    // The byte 0xff never occurs in UTF-8, so the arguments cannot be written as JSON text.
    const ToolResult r = client().request("set_fan_curve", json{{"curve", "\xff"}});
    EXPECT_EQ(hostmessages::kCouldNotEncode, r.text);
    EXPECT_TRUE(r.isError);
    // Returns because the client had already connected when the encoding failed; without a
    // connection the host would still be waiting in accept(). readRequest() then sees the end of
    // the stream and records an empty line.
    host.join();
    EXPECT_EQ((std::vector<std::string>{""}), host.requests()) << "connection closed without a request";
}

TEST(SystemHostApplication, LauncherArguments) {
    // Without a bundle path the launcher is given the identifier after -b. With one, as in the
    // second object, the path is passed instead and the identifier plays no part.
    SystemHostApplication byId("/x/tessary-open", std::nullopt, "com.orvane.Tessary");
    EXPECT_EQ((std::vector<std::string>{"-g", "-b", "com.orvane.Tessary"}), byId.launcherArguments());
    SystemHostApplication byPath("/x/tessary-open", std::filesystem::path("/Applications/Tessary.app"),
                                 "ignored");
    EXPECT_EQ((std::vector<std::string>{"-g", "/Applications/Tessary.app"}), byPath.launcherArguments());
}

/// Waits (bounded) for the socket to appear at each poll instead of for the poll interval,
/// and moves the manual clock by the interval.
class SocketWaitingSleeper final : public Sleeper {
public:
    SocketWaitingSleeper(testing::ManualClock& clock, std::filesystem::path socket)
        : clock_(clock), socket_(socket) {}
    // Real time and manual time are kept apart. A slow start may take up to ten real seconds
    // within one poll but costs the client just one interval of its launch wait, so a loaded
    // machine does not use up the deadline.
    void sleepFor(std::chrono::microseconds duration) override {
        ++polls;
        clock_.advance(duration);
        const auto giveUp = std::chrono::steady_clock::now() + 10s;
        while (!std::filesystem::exists(socket_) && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(2ms);
    }
    int polls = 0;

private:
    testing::ManualClock& clock_;
    std::filesystem::path socket_;
};

TEST(HostLaunch, StartsTheBundleAndWaitsForItsSocket) {
    testing::TempDir dir;
    const auto socket = dir.path() / "app.sock";
    const auto pidFile = dir.path() / "host.pid";
    const auto app = dir.path() / "Fake Tessary.app";
    std::filesystem::create_directories(app / "Contents" / "MacOS");
    std::ofstream(app / "Contents" / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.example.FakeTessary</string>"
           "<key>CFBundleExecutable</key><string>FakeTessary</string></dict></plist>\n";
    // Each file is written through a temporary stream that closes at the end of its statement. For
    // the script this matters, as Linux refuses to execute a file that is still open for writing.
    const auto executable = app / "Contents" / "MacOS" / "FakeTessary";
    // Comes up a little after the launcher has returned, as a real application does, and stays
    // the bundle's process (the host is its child) so it counts as running.
    std::ofstream(executable) << "#!/bin/sh\necho $$ > '" << pidFile.string() << "'\nsleep 0.2\n'"
                              << TESSARY_BUILD_DIR << "/bin/tessary-demo-host' '" << socket.string()
                              << "' &\nwait\n";
    // A file created by a stream has no execute permission, so the bundle could not be started
    // without this.
    std::filesystem::permissions(executable, std::filesystem::perms::owner_all);

    SystemHostApplication application(std::filesystem::path(TESSARY_BUILD_DIR) / "bin" / "tessary-open", app,
                                      "com.example.FakeTessary");
    EXPECT_FALSE(application.isRunning());
    testing::ManualClock clock;
    SocketWaitingSleeper sleeper(clock, socket);
    HostSocketConfig config;
    config.socketPath = socket.string();
    HostSocketClient client(config, application, clock, sleeper);

    // One call covers the whole path: the first connection fails, the bundle is launched, the
    // sleeper waits for the socket, and the request is then sent to the demo host.
    const ToolResult r = client.request("get_fan_status", json::object());
    EXPECT_FALSE(r.isError) << r.text;
    EXPECT_NE(std::string::npos, r.text.find("Fans are automatic"));
    EXPECT_GE(sleeper.polls, 1);

    // The script writes its own process id before it starts the host, so the file is there once
    // the host has answered.
    std::ifstream pidIn(pidFile);
    pid_t pid = 0;
    pidIn >> pid;
    // Guards the kill below: if the number could not be read, pid is 0, and kill(0) would signal
    // the test's own process group.
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(application.isRunning()) << "the bundle's executable now runs";
    ::kill(-pid, SIGTERM);  // tessary-open gave it a session, and so a process group, of its own
}

}  // namespace
}  // namespace tessary::mcp
