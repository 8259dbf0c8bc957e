// The listener's per-request sender check, its time bounds, and the socket file it removes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/net/Socket.hpp"
#include "platform/net/UnixAddress.hpp"
#include "platform/xpc/ClientRequirement.hpp"
#include "platform/xpc/ServiceClient.hpp"
#include "platform/xpc/ServiceListener.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/unit/xpc/XpcTestSupport.hpp"

namespace tessary::xpc {
namespace {

namespace fs = std::filesystem;
using testing::kPeerProgram;
using testing::RequirementDelegate;
using namespace std::chrono_literals;
using testing::bytes;
using testing::TempDir;
using testing::text;

/// Serves echo to every connection; a request is served only when its sender is this
/// test process. Records the senders it was asked about.
class OwnProcessDelegate final : public ListenerDelegate {
public:
    bool shouldAcceptNewConnection(Connection& connection) override {
        connection.setExportedObject(handler_);
        return true;
    }
    bool shouldAcceptRequestFrom(Connection&, PeerCredentials sender) override {
        std::lock_guard<std::mutex> guard(mutex_);
        senders.push_back(sender.pid);
        return sender.pid == ::getpid() && sender.stillAlive();
    }
    std::mutex mutex_;  // guards senders
    std::vector<pid_t> senders;

private:
    std::shared_ptr<testing::EchoHandler> handler_ = std::make_shared<testing::EchoHandler>();
};

std::string frame(const std::string& body) {
    std::uint8_t header[kFrameHeaderSize];
    encodeFrameHeader(static_cast<std::uint32_t>(body.size()), header);
    return std::string(reinterpret_cast<const char*>(header), kFrameHeaderSize) + body;
}

bool closedByService(int fd) {
    char byte;
    for (;;) {
        ssize_t n = ::recv(fd, &byte, 1, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

class ServiceListenerSenderTest : public ::testing::Test {
protected:
    void start(ListenerDelegate& delegate, ServiceListener::Options options = {}) {
        auto bound = UnixSocketListener::bind(path_);
        ASSERT_TRUE(std::holds_alternative<UnixSocketListener>(bound));
        listener_ = std::make_unique<ServiceListener>(std::get<UnixSocketListener>(std::move(bound)),
                                                      delegate, options);
        ASSERT_TRUE(listener_->resume());
    }
    ServiceClient connect() {
        auto connected = ServiceClient::connect(path_);
        EXPECT_TRUE(connected.ok());
        return std::move(connected).value();
    }

    TempDir dir_;
    std::string path_ = (dir_.path() / "service.sock").string();
    std::unique_ptr<ServiceListener> listener_;
};

TEST_F(ServiceListenerSenderTest, ARequestWrittenByAnotherProcessOnAServedConnectionIsRefused) {
    OwnProcessDelegate delegate;
    start(delegate);
    ServiceClient client = connect();
    auto first = client.call(bytes("mine"));
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(text(*first), "echo:mine");

    // A child shares the accepted connection and writes the next request on it.
    pid_t child = ::fork();
    if (child == 0) {
        const std::string request = frame("theirs");
        ::send(client.fd(), request.data(), request.size(), MSG_NOSIGNAL);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(closedByService(client.fd()));  // no reply, connection closed
    std::lock_guard<std::mutex> guard(delegate.mutex_);
    EXPECT_EQ(delegate.senders, (std::vector<pid_t>{::getpid(), child}));
}

struct BoundCase {
    const char* name;
    std::string sent;  // then the client waits
    std::chrono::milliseconds frameTimeout;
    std::chrono::milliseconds idleTimeout;
};
void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }
class ServiceListenerBoundTest : public ServiceListenerSenderTest,
                                 public ::testing::WithParamInterface<BoundCase> {};

TEST_P(ServiceListenerBoundTest, AStalledConnectionIsClosedAndOthersAreServed) {
    const BoundCase& c = GetParam();
    testing::FixedDelegate delegate(true);
    ServiceListener::Options options;
    options.frameTimeout = c.frameTimeout;
    options.idleTimeout = c.idleTimeout;
    start(delegate, options);
    auto address = net::UnixAddress::make(path_);
    ASSERT_TRUE(address.ok());
    auto connected = net::connectTo(*address);
    ASSERT_TRUE(connected.ok());
    UniqueFd stalled = std::move(connected.value());
    if (!c.sent.empty()) {
        ASSERT_GT(::send(stalled.get(), c.sent.data(), c.sent.size(), MSG_NOSIGNAL), 0);
    }
    EXPECT_TRUE(closedByService(stalled.get()));
}

// Bounds of a few milliseconds: the test waits only that long. The other bound is far away,
// so the one under test is what closed the connection.
INSTANTIATE_TEST_SUITE_P(Bounds, ServiceListenerBoundTest,
                         ::testing::Values(BoundCase{"HalfHeader", std::string("\0\0", 2), 5ms, 1h},
                                           BoundCase{"HalfBody", frame("abcdefgh").substr(0, 8), 5ms, 1h},
                                           BoundCase{"Idle", "", 1h, 5ms}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceListenerSenderTest, StopLeavesANewerListenersSocketFileInPlace) {
    testing::FixedDelegate delegate(true);
    start(delegate);
    // Another helper took the path over (the old file removed, a new socket bound there).
    std::filesystem::remove(path_);
    auto newer = UnixSocketListener::bind(path_);
    ASSERT_TRUE(std::holds_alternative<UnixSocketListener>(newer));
    listener_->stop();
    struct stat info {};
    ASSERT_EQ(::lstat(path_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_TRUE(ServiceClient::connect(path_).ok());
}

TEST_F(ServiceListenerSenderTest, AnAuthorisedClientThatExecsAnotherProgramIsNoLongerServed) {
    ASSERT_EQ(::geteuid(), 0u) << "the peer check needs root-owned files; run the tests as root";
    fs::path client = dir_.path() / "client";
    fs::copy_file(kPeerProgram, client);
    ASSERT_EQ(::chown(client.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(client.c_str(), 0755), 0);
    RequirementDelegate delegate{ClientRequirement(client.string())};
    start(delegate);

    // Connected and served as the authorised client, then the same process runs another
    // program (the build's own copy, not authorised) and keeps talking on the connection.
    std::string command =
        client.string() + " " + path_ + " first --then-exec " + kPeerProgram.string() + " second";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
        ::pclose(pipe);
    }
    EXPECT_EQ(output, "echo:first\nclosed\n");
}

}  // namespace
}  // namespace tessary::xpc
