// The bridge's host client: paths that never connect, a host that stops reading, replies that
// arrive in many pieces; and the demo host serving clients side by side.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "mcp/HostSocketClient.hpp"
#include "platform/net/Socket.hpp"
#include "platform/net/UnixAddress.hpp"
#include "tests/support/FakeTime.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/unit/mcp/FakeHost.hpp"

namespace tessary::mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeHost;

// Reports that nothing is running, whatever happens, so a failed connection leads the client to
// launch and then to wait until its deadline. The launch itself is just counted.
class CountingApplication final : public HostApplication {
public:
    bool isRunning() override { return false; }
    void launch() override { ++launches; }
    int launches = 0;
};

/// A listener on the abstract name the old client reached for `path`: the path's bytes, then
/// zeros up to the full address size.
class AbstractListener {
public:
    // The path has to fit into sun_path, because its bytes are copied without a length check. The
    // address starts out zeroed, so a path that is empty or begins with a zero byte leaves a zero
    // in the first position, which Linux takes as the mark of an abstract name.
    explicit AbstractListener(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        // Passing the full structure size makes the trailing zeros part of the abstract name; a
        // shorter length would bind a different name.
        bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd_.get(), 8) == 0;
    }
    bool bound() const { return bound_; }
    // Can be asked after the client has finished, since a connection waits in the listen queue
    // until it is accepted. The listener is non-blocking, so with an empty queue accept4 fails at
    // once and the descriptor is invalid.
    bool reached() const {
        UniqueFd accepted(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return accepted.valid();
    }

private:
    UniqueFd fd_;
    bool bound_ = false;
};

struct UnconnectableCase {
    const char* name;
    // A std::string because the path may contain zero bytes, at which a C string would end.
    std::string path;
};
// GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
// the structure.
void PrintTo(const UnconnectableCase& c, std::ostream* os) { *os << c.name; }
class HostSocketUnconnectableTest : public ::testing::TestWithParam<UnconnectableCase> {};

TEST_P(HostSocketUnconnectableTest, GoesTheNotConnectableWayAndNeverReachesAnAbstractName) {
    // Takes the abstract name before the client runs. Were the client to try that name, the
    // connection would succeed and show up in reached().
    AbstractListener squatter(GetParam().path);
    ASSERT_TRUE(squatter.bound());
    CountingApplication application;
    testing::ManualClock clock;
    testing::RecordingSleeper sleeper(clock);
    HostSocketConfig config;
    config.socketPath = GetParam().path;
    HostSocketClient client(config, application, clock, sleeper);

    const ToolResult result = client.request("get_cpu", json::object());
    EXPECT_TRUE(result.isError);
    EXPECT_EQ(result.text, hostmessages::kNotReachable);
    EXPECT_EQ(application.launches, 1);
    EXPECT_EQ(sleeper.total(), 15s) << "polled for the whole launch wait";
    EXPECT_FALSE(squatter.reached());
}

// The explicit lengths matter: "\0tessary" is one zero byte plus seven letters, and without the 8
// the string would end before its first character.
INSTANTIATE_TEST_SUITE_P(Paths, HostSocketUnconnectableTest,
                         ::testing::Values(UnconnectableCase{"Empty", ""},
                                           UnconnectableCase{"LeadingNul", std::string("\0tessary", 8)},
                                           UnconnectableCase{"OnlyNul", std::string(1, '\0')}),
                         [](const auto& info) { return std::string(info.param.name); });

class HostSocketStreamTest : public ::testing::Test {
protected:
    // The short send timeout keeps the stalled-host test quick, since that wait is spent in real
    // time on a real socket and not on the manual clock.
    HostSocketClient client() {
        HostSocketConfig config;
        config.socketPath = path_;
        config.sendTimeout = 20ms;
        return HostSocketClient(config, application_, clock_, sleeper_);
    }
    // The declaration order is needed: path_ is built from dir_, and sleeper_ is given clock_, so
    // each must come after the member it uses.
    testing::TempDir dir_;
    std::string path_ = (dir_.path() / "h.sock").string();
    CountingApplication application_;
    testing::ManualClock clock_;
    testing::RecordingSleeper sleeper_{clock_};
};

TEST_F(HostSocketStreamTest, AHostThatStopsReadingEndsTheCallAtTheSendTimeout) {
    std::promise<void> release;
    // The serving callback is stored in a std::function, which needs a copyable target. A plain
    // std::future cannot be copied, a shared one can.
    std::shared_future<void> released = release.get_future().share();
    FakeHost host(path_, [released](FakeHost&, int) {
        released.wait();  // holds the connection, reads nothing
    });
    // Far more than the socket buffers hold.
    const ToolResult result = client().request("set_fan_curve", json{{"blob", std::string(2 << 20, 'x')}});
    // Must come before host goes out of scope. Its destructor joins the serving thread, which
    // would otherwise wait for the promise forever.
    release.set_value();
    EXPECT_TRUE(result.isError);
    EXPECT_EQ(result.text, hostmessages::kLostConnection);
}

TEST_F(HostSocketStreamTest, AReplyInManySmallPiecesIsReadWhole) {
    const std::string text(300000, 'a');
    FakeHost host(path_, [&](FakeHost& h, int fd) {
        h.readRequest(fd);
        // The text after the line feed must not spoil the reply, because the line is complete
        // before it.
        const std::string reply = "{\"ok\":true,\"text\":\"" + text + "\"}\nignored";
        // The reply is 300029 bytes long, so it goes out as 301 pieces. The last starts at 300000
        // and holds the final 19 letters, the closing quote and brace, the line feed and
        // "ignored"; until it arrives there is no complete line to parse.
        for (std::size_t at = 0; at < reply.size(); at += 1000) FakeHost::send(fd, reply.substr(at, 1000));
    });
    const ToolResult result = client().request("get_cpu", json::object());
    EXPECT_FALSE(result.isError);
    EXPECT_EQ(result.text, text);
}

/// Waits (at most 10 s) for `path` to appear, woken by the folder's changes, not by a timer.
bool waitForFile(const UniqueFd& watch, const std::string& path) {
    // A steady clock, so setting the system time neither shortens nor extends the wait.
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(path)) {
        // Worked out again on each turn, so other changes in the folder can wake the loop without
        // stretching the ten seconds.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd event{watch.get(), POLLIN, 0};
        if (::poll(&event, 1, static_cast<int>(left.count())) > 0) {
            char buffer[4096];
            // Takes the queued events off the descriptor. Left there, they would make each
            // following poll return at once and the loop spin.
            [[maybe_unused]] ssize_t drained = ::read(watch.get(), buffer, sizeof buffer);
        }
    }
    return true;
}

TEST(DemoHostProcess, AnIdleClientHoldsUpNobodyElseAndIsClosedAtTheReadTimeout) {
    testing::TempDir dir;
    const std::string path = (dir.path() / "demo.sock").string();
    const std::string program = std::string(TESSARY_BUILD_DIR) + "/bin/tessary-demo-host";
    // The watch is set before the fork, so even a host that starts very quickly leaves an event in
    // the queue. IN_MOVED_TO is needed because a file renamed into place raises no create event.
    UniqueFd watch(::inotify_init1(IN_CLOEXEC));
    ASSERT_GE(::inotify_add_watch(watch.get(), dir.path().c_str(), IN_MOVED_TO | IN_CREATE), 0);
    pid_t pid = ::fork();
    // The child must not return into the test code, or two processes would go on running the
    // suite. If execl fails, _exit ends it without running the parent's exit handlers.
    if (pid == 0) {
        ::execl(program.c_str(), program.c_str(), path.c_str(), "--read-timeout", "0.05",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    auto address = net::UnixAddress::make(path);
    ASSERT_TRUE(address.ok());
    // The host moves its listening socket into place: once the file is there it serves.
    ASSERT_TRUE(waitForFile(watch, path));
    // Connects first on purpose: a host that served its clients one after another would be stuck
    // on this one when the next request arrives.
    auto idle = net::connectTo(*address);
    ASSERT_TRUE(idle.ok()) << idle.error().message;

    // While the idle client waits, another is answered.
    auto busy = net::connectTo(*address, net::Timeouts{1s, 1s, 5s});
    ASSERT_TRUE(busy.ok());
    const std::string request = R"({"id":1,"tool":"get_fan_status","args":{}})"
                                "\n";
    ASSERT_TRUE(
        net::sendAll(busy->get(), {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}));
    char reply[4096];
    const ssize_t got = ::recv(busy->get(), reply, sizeof reply, 0);
    ASSERT_GT(got, 0);
    EXPECT_NE(std::string(reply, static_cast<std::size_t>(got)).find("\"ok\":true"), std::string::npos);

    // The idle one is answered as unreadable and closed once its read time passed.
    std::string idleReply;
    // Runs until recv gives 0 for a closed connection, or an error. The answer alone does not end
    // the loop.
    for (;;) {
        const ssize_t n = ::recv(idle->get(), reply, sizeof reply, 0);
        if (n <= 0) break;
        idleReply.append(reply, static_cast<std::size_t>(n));
    }
    EXPECT_NE(idleReply.find("\"ok\":false"), std::string::npos);

    ::kill(pid, SIGTERM);
    int status = 0;
    // Waits for the host to be gone before looking for its socket file, which would otherwise race
    // with the host's own shutdown.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // An exit status is meaningful just for a normal exit. A host killed by SIGTERM itself would
    // fail here; it has to catch the signal and return 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(std::filesystem::exists(path)) << "the socket goes with the host";
}

}  // namespace
}  // namespace tessary::mcp
