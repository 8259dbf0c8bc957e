/*
 * Exercises the agent socket server end to end. A test starts a server on a path in a temporary
 * folder, connects to it with raw sockets or with requestOverAgentSocket, and compares what comes
 * back. The fixture's handler echoes short request lines, which lets a test match a reply to its
 * request, and bumps a shared counter, which shows whether a request got past the server's own
 * checks. Where a time-out matters, the server can be given a manual clock and a waiter that
 * passes time on demand.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "app/server/AgentSocketClient.hpp"
#include "app/server/AgentSocketServer.hpp"
#include "platform/base/UniqueFd.hpp"
#include "platform/foundation/JsonBounds.hpp"
#include "platform/net/Socket.hpp"
#include "platform/net/UnixAddress.hpp"
#include "tests/support/FakeTime.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary::app {
namespace {

using namespace std::chrono_literals;

// Gives an empty descriptor both for a path that makes no socket address and for a failed connect,
// so a test can check the result as a boolean.
UniqueFd connectTo(const std::filesystem::path& path) {
    auto address = net::UnixAddress::make(path.string());
    if (!address) return UniqueFd();
    auto connected = net::connectTo(*address);
    return connected ? std::move(connected).value() : UniqueFd();
}

void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A send may take just part of the bytes, hence the loop. Without MSG_NOSIGNAL, writing to
        // a connection the server has closed would raise SIGPIPE and end the whole test program
        // instead of returning an error.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // the server may stop reading an oversized request
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Everything the server writes until it closes the connection.
std::string readToEnd(int fd) {
    std::string out;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // Zero is the server's orderly close and a negative value is an error; both end the read
        // and keep what came before. There is no time-out, so a connection the server leaves open
        // would hang the test here.
        if (n <= 0) return out;
        out.append(chunk, static_cast<std::size_t>(n));
    }
}

// Waits for real only until the socket is readable or the test lets time pass; from then on a
// wait that finds nothing to read moves the manual clock on by its whole time-out and reports
// that the time passed. No real time-out is waited out.
class TimePassingWaiter final : public net::ReadWaiter {
public:
    explicit TimePassingWaiter(tessary::testing::ManualClock& clock) : clock_(clock) {
        int fds[2] = {-1, -1};
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            wakeRead_ = UniqueFd(fds[0]);
            wakeWrite_ = UniqueFd(fds[1]);
        }
    }
    /// Every wait under way, and every later one, ends as if its time-out had passed.
    void letTimePass() { (void)::write(wakeWrite_.get(), "x", 1); }

    Result<bool> waitReadable(int fd, std::chrono::milliseconds timeout) override {
        // The byte letTimePass writes is not read back, so the pipe stays readable for good. That
        // is how one call ends the waits under way in several threads as well as the later ones.
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
        // The poll itself has no time limit. A signal that interrupts it is no outcome, so it is
        // started again.
        while (::poll(fds, 2, -1) < 0)
            if (errno != EINTR) return Error{ErrorKind::Failure, std::strerror(errno), errno};
        // The socket is looked at before the pipe, so a request that has arrived still counts
        // after time was let pass. Hang-up and error also count as readable: the caller's next
        // read then finds the end or the error itself.
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return true;
        // Moving the clock by the full time-out brings it to a deadline reckoned from that clock:
        // a wait of 300 ms moves it 300 ms, at no real cost.
        clock_.advance(timeout);
        return false;
    }

private:
    tessary::testing::ManualClock& clock_;
    UniqueFd wakeRead_;
    UniqueFd wakeWrite_;
};

struct ServerFixture : ::testing::Test {
    tessary::testing::TempDir dir;
    // The folders between the temporary one and the socket do not exist yet, so a plain start also
    // has to create them.
    std::filesystem::path socketPath = dir.path() / "support" / "Tessary" / "mcp.sock";
    // Atomic because the handler runs while the test's own thread is blocked in a client call, and
    // several connections can be served at once.
    std::atomic<int> handled{0};

    // Must be declared before the waiter, which keeps a reference to it: members are built in this
    // order and destroyed in reverse.
    tessary::testing::ManualClock clock;
    TimePassingWaiter waiter{clock};

    // `onTheTestsClock`: the request and drain deadlines run on `clock` and `waiter`.
    std::unique_ptr<AgentSocketServer> makeServer(std::chrono::milliseconds readTimeout = 10s,
                                                  uid_t allowed = static_cast<uid_t>(-1),
                                                  bool onTheTestsClock = false) {
        AgentSocketServer::Options options;
        options.socketPath = socketPath;
        options.readTimeout = readTimeout;
        options.allowedUid = allowed;
        if (onTheTestsClock) {
            options.clock = &clock;
            options.waiter = &waiter;
        }
        return std::make_unique<AgentSocketServer>(options, [this](std::string_view line) {
            ++handled;
            // Echoes the line when it is shorter than 100 bytes and otherwise answers "long",
            // which keeps replies small. The line abc gives {"ok":true,"text":"abc"}, with the
            // keys in alphabetical order because nlohmann's default object sorts them.
            return nlohmann::json{{"ok", true}, {"text", line.size() < 100 ? line : "long"}}.dump();
        });
    }
};

TEST_F(ServerFixture, FolderIsPrivateSocketIsTheUsersAndStopRemovesIt) {
    auto server = makeServer();
    ASSERT_TRUE(server->start().ok());
    struct stat info {};
    ASSERT_EQ(::stat(socketPath.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // lstat does not follow links, so a symbolic link at this path would fail the check even if it
    // led to a socket.
    ASSERT_EQ(::lstat(socketPath.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    server->stop();
    EXPECT_FALSE(std::filesystem::exists(socketPath));
    EXPECT_FALSE(connectTo(socketPath));
}

TEST_F(ServerFixture, AStaleSocketIsReplacedButNothingElseIs) {
    {
        // What a crashed run leaves: a socket file nobody listens on.
        std::filesystem::create_directories(socketPath.parent_path());
        auto stale = net::makeStreamSocket();
        ASSERT_TRUE(stale.ok());
        auto address = net::UnixAddress::make(socketPath.string());
        ASSERT_TRUE(address.ok());
        // Bound but not listened on. Closing the descriptor at the end of the block leaves the
        // file behind, because a socket's name outlives the socket until it is unlinked.
        ASSERT_EQ(::bind(stale->get(), address->get(), address->length()), 0);
    }
    auto server = makeServer();
    EXPECT_TRUE(server->start().ok());
    // Stopping frees the path, so that the next part can put an ordinary file there.
    server->stop();

    std::filesystem::create_directories(socketPath.parent_path());
    std::ofstream(socketPath) << "not a socket";
    auto refused = makeServer();
    auto started = refused->start();
    ASSERT_FALSE(started.ok());
    EXPECT_NE(started.error().message.find("is not a socket"), std::string::npos);
    // The refused start must leave the file in place: it may be somebody's data.
    EXPECT_TRUE(std::filesystem::is_regular_file(socketPath));
}

TEST_F(ServerFixture, ASocketAnotherServerListensOnIsNotTakenOver) {
    auto first = makeServer();
    ASSERT_TRUE(first->start().ok());
    auto second = makeServer();
    auto started = second->start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().kind, ErrorKind::Unavailable);
    second.reset();  // its stop must not remove the first server's file
    // An answer here shows two things: the path still exists and it still leads to the first
    // server, which has to go on serving after the second one failed.
    auto reply = requestOverAgentSocket(socketPath, "get_cpu", nlohmann::json::object(), 10s);
    EXPECT_TRUE(reply.ok()) << reply.error().message;
}

TEST_F(ServerFixture, APathTheBridgeWouldNotTryIsRefused) {
    AgentSocketServer::Options options;
    // The name alone has 120 characters, while a Linux socket address holds 108 bytes of path, so
    // it does not fit however short the temporary folder's own path is.
    options.socketPath = dir.path() / std::string(120, 'x');
    AgentSocketServer server(options, [](std::string_view) { return std::string(); });
    auto started = server.start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().kind, ErrorKind::InvalidArgument);
}

// The client reads a reply as the bridge does: one JSON object within the agent socket's bounds.
TEST_F(ServerFixture, TheClientTakesOnlyAReplyTheBridgeWouldRead) {
    // The enclosing object is itself one level. With kMaxJsonDepth - 1 arrays inside it the reply
    // reaches the bound exactly, and one more array goes past it. The brackets are balanced, so
    // depth is the one thing that can be wrong with it.
    const auto nested = [](std::size_t levels) {
        return "{\"ok\":true,\"deep\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    struct Case {
        const char* name;
        std::string reply;
        bool taken;
    };
    const Case cases[] = {
        {"an object", R"({"ok":true,"text":"fine"})", true},
        {"nested to the bound", nested(foundation::kMaxJsonDepth - 1), true},
        {"nested past the bound", nested(foundation::kMaxJsonDepth), false},
        {"not JSON", "not json", false},
        {"not an object", "[1,2]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentSocketServer::Options options;
        options.socketPath = socketPath;
        AgentSocketServer server(options, [&c](std::string_view) { return c.reply; });
        ASSERT_TRUE(server.start().ok());
        auto reply = requestOverAgentSocket(socketPath, "get_cpu", nlohmann::json::object(), 10s);
        // The message has to cope with a mismatch in either direction, so it prints the reply when
        // there is one and the error when there is not.
        EXPECT_EQ(reply.ok(), c.taken) << (reply.ok() ? *reply : reply.error().message);
        if (c.taken && reply.ok()) {
            // The handler's text comes back unchanged: the line feed that the server puts after a
            // reply on the wire is not part of what the client returns.
            EXPECT_EQ(*reply, c.reply);
        } else if (!c.taken && !reply.ok()) {
            EXPECT_EQ(reply.error().kind, ErrorKind::Failure);
        }
        server.stop();
    }
}

TEST_F(ServerFixture, ManyClientsAtOnceEachGetTheirOwnReply) {
    auto server = makeServer();
    ASSERT_TRUE(server->start().ok());
    constexpr int kClients = 16;
    // Sized before the threads start, and each thread writes its own element, so no lock is needed
    // and no reallocation can happen under them.
    std::vector<std::string> replies(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] {
            auto reply =
                requestOverAgentSocket(socketPath, "tool" + std::to_string(i), nlohmann::json::object(), 10s);
            // A failure is stored as text rather than asserted in the thread; the main thread
            // finds it when it does not parse as an object, and prints it.
            replies[static_cast<std::size_t>(i)] = reply.ok() ? *reply : reply.error().message;
        });
    for (auto& c : clients) c.join();
    for (int i = 0; i < kClients; ++i) {
        auto parsed = nlohmann::json::parse(replies[static_cast<std::size_t>(i)], nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << replies[static_cast<std::size_t>(i)];
        // The echoed text is the request line itself, so it can be parsed again. If replies were
        // mixed up, client 3 would find another client's tool name here. This relies on the
        // request staying under the handler's 100-byte limit.
        auto request = nlohmann::json::parse(parsed["text"].get<std::string>(), nullptr, false);
        EXPECT_EQ(request["tool"], "tool" + std::to_string(i));
    }
    EXPECT_EQ(handled, kClients);
}

TEST_F(ServerFixture, ARequestWithoutLineFeedEndedByTheClientIsServed) {
    auto server = makeServer();
    ASSERT_TRUE(server->start().ok());
    UniqueFd fd = connectTo(socketPath);
    ASSERT_TRUE(fd);
    // Shutting down the sending side afterwards ends the request but leaves the other direction
    // open for the reply. The carriage return must be dropped too: the echo has three characters,
    // not four.
    sendAll(fd.get(), "abc\r");
    ::shutdown(fd.get(), SHUT_WR);
    EXPECT_EQ(readToEnd(fd.get()), "{\"ok\":true,\"text\":\"abc\"}\n");
}

TEST_F(ServerFixture, AnOversizedRequestIsRefusedWithoutReachingTheTools) {
    auto server = makeServer();
    ASSERT_TRUE(server->start().ok());
    UniqueFd fd = connectTo(socketPath);
    ASSERT_TRUE(fd);
    // 1,048,576 + 20,000 bytes without a line feed, so the request is over 1 MiB before it could
    // be complete. It is sent from its own thread because the send can block on a full socket
    // buffer while the main thread reads the reply.
    std::thread writer([&] { sendAll(fd.get(), std::string((1 << 20) + 20000, 'x')); });
    std::string reply = readToEnd(fd.get());
    ::shutdown(fd.get(), SHUT_RDWR);
    // The shutdown above makes a send that is still blocked fail, so sendAll returns and this join
    // cannot hang.
    writer.join();
    EXPECT_EQ(reply, errorReplyLine(AgentSocketServer::kTooLarge) + "\n");
    EXPECT_EQ(handled, 0);
}

// Every byte sent, or false at the first failed send (a broken pipe, as the bridge sees it).
bool sendWhole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Clients write their whole request before they read, and the bridge gives up at a failed write:
// the refusal must reach them however much of the request came after the server stopped reading.
TEST_F(ServerFixture, RefusalsReachAClientThatWritesItsWholeRequestFirst) {
    struct Case {
        const char* name;
        int maxConnections;
        // The pads are 1.5 MiB, 6 MiB and 600 KiB. The last is well under 1 MiB, so in the busy
        // case the missing slot is the one reason to refuse.
        std::size_t padBytes;
        const char* expected;
    } cases[] = {
        {"over 1 MiB", 32, (1 << 20) + (512 << 10), AgentSocketServer::kTooLarge},
        {"over 1 MiB by far", 32, 6 << 20, AgentSocketServer::kTooLarge},
        {"busy", 1, 600 << 10, AgentSocketServer::kBusy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentSocketServer::Options options;
        options.socketPath = socketPath;
        options.maxConnections = c.maxConnections;
        AgentSocketServer server(options, [this](std::string_view) {
            ++handled;
            return std::string(R"({"ok":true})");
        });
        ASSERT_TRUE(server.start().ok());
        // Holds the one slot of the busy case: accepted first, it never finishes its line.
        UniqueFd holder = connectTo(socketPath);
        ASSERT_TRUE(holder);
        const std::string request =
            nlohmann::json{{"id", 1}, {"tool", "get_cpu"}, {"args", {{"pad", std::string(c.padBytes, 'x')}}}}
                .dump() +
            "\n";

        UniqueFd raw = connectTo(socketPath);
        ASSERT_TRUE(raw);
        // A send fails once the other end is closed, so success means that the server still held
        // the connection open when the last bytes went in, although it had already decided to
        // refuse.
        EXPECT_TRUE(sendWhole(raw.get(), request)) << std::strerror(errno);
        EXPECT_EQ(readToEnd(raw.get()), errorReplyLine(c.expected) + "\n");

        // `tessary call` reads a reply that is there even after a broken pipe.
        auto reply =
            requestOverAgentSocket(socketPath, "get_cpu", {{"pad", std::string(c.padBytes, 'x')}}, 10s);
        // A refusal is an ordinary reply for the client: the call succeeds, and the error is
        // inside the JSON.
        ASSERT_TRUE(reply.ok()) << reply.error().message;
        EXPECT_EQ(*reply, errorReplyLine(c.expected));
        holder.reset();
        server.stop();
    }
    EXPECT_EQ(handled, 0);
}

TEST_F(ServerFixture, AClosedSocketIsReportedWithTheWayToOpenIt) {
    // No server was started, so there is not even a file at the path. The message must name that
    // path and the command that turns agents on.
    auto reply = requestOverAgentSocket(socketPath, "get_cpu", nlohmann::json::object(), 1s);
    ASSERT_FALSE(reply.ok());
    EXPECT_NE(reply.error().message.find(socketPath.string()), std::string::npos) << reply.error().message;
    EXPECT_NE(reply.error().message.find("tessary defaults write allowAgents true"), std::string::npos)
        << reply.error().message;
}

TEST_F(ServerFixture, AClientThatNeverSendsItsLineTimesOutWhileOthersAreServed) {
    // The 300 ms run on the manual clock, so the silent connection cannot time out before the test
    // lets it, however slow the machine is.
    auto server = makeServer(300ms, static_cast<uid_t>(-1), true);
    ASSERT_TRUE(server->start().ok());
    UniqueFd silent = connectTo(socketPath);
    ASSERT_TRUE(silent);
    sendAll(silent.get(), "{\"tool\":");  // and nothing more
    auto other = requestOverAgentSocket(socketPath, "get_cpu", nlohmann::json::object(), 10s);
    ASSERT_TRUE(other.ok());  // served while the silent one waits
    // Must come after the other request: from here on, a wait that finds nothing to read ends at
    // once, so a slow but honest client could be timed out as well.
    waiter.letTimePass();
    EXPECT_EQ(readToEnd(silent.get()), errorReplyLine(AgentSocketServer::kTimedOut) + "\n");
    EXPECT_EQ(handled, 1);
}

TEST_F(ServerFixture, APeerOfAnotherUserIsServedNothing) {
    // The test connects under its own user id, so allowing just the next id makes it a stranger.
    auto server = makeServer(10s, ::geteuid() + 1);
    ASSERT_TRUE(server->start().ok());
    UniqueFd fd = connectTo(socketPath);
    ASSERT_TRUE(fd);
    sendAll(fd.get(), "{\"tool\":\"get_cpu\"}\n");
    // Unlike the busy, oversized and timed-out cases, this connection is closed without an error
    // line.
    EXPECT_EQ(readToEnd(fd.get()), "");
    EXPECT_EQ(handled, 0);
}

TEST_F(ServerFixture, StopWakesAConnectionThatIsStillReading) {
    auto server = makeServer(60s);
    ASSERT_TRUE(server->start().ok());
    UniqueFd fd = connectTo(socketPath);
    ASSERT_TRUE(fd);
    sendAll(fd.get(), "partial");
    // Make sure the connection was accepted before stopping.
    auto probe = requestOverAgentSocket(socketPath, "x", nlohmann::json::object(), 10s);
    // Connections wait in the listen queue in order of arrival, so an answer to this later one
    // means that the earlier one has been accepted.
    ASSERT_TRUE(probe.ok());
    server->stop();  // returns without waiting out the minute
    // The half-sent request is dropped: the client sees the connection close, with no reply and no
    // error line.
    EXPECT_EQ(readToEnd(fd.get()), "");
}

}  // namespace
}  // namespace tessary::app
