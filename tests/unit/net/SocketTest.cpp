#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/net/Credentials.hpp"
#include "platform/net/ListeningSocket.hpp"
#include "platform/net/Socket.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/unit/net/NetTestSupport.hpp"

namespace tessary::net {
namespace {

using namespace std::chrono_literals;

TEST(SocketTest, ConnectingWhereNobodyListensIsUnavailable) {
    testing::TempDir dir;
    auto address = UnixAddress::make((dir.path() / "none.sock").string());
    auto connected = connectTo(*address);
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().kind, ErrorKind::Unavailable);
}

TEST(SocketTest, ConnectGivesUpWhenTheBacklogStaysFull) {
    testing::TempDir dir;
    auto address = UnixAddress::make((dir.path() / "s.sock").string());
    auto listening = ListeningSocket::bind(*address, ListenOptions{0600, 0, false, 0});
    ASSERT_TRUE(listening.ok());
    // Nobody accepts: the backlog fills, then a connect must end at its time-out.
    std::vector<UniqueFd> held;
    Result<UniqueFd> last = Error{};
    for (int i = 0; i < 8; ++i) {
        last = connectTo(*address, Timeouts{1ms, 0us, 0us});
        if (!last) break;
        held.push_back(std::move(last.value()));
    }
    ASSERT_FALSE(last.ok());
    EXPECT_EQ(last.error().kind, ErrorKind::Timeout);
}

// The peer of a connected socket is the process that connected it, and its pidfd names that
// process; a descriptor that is not a connected socket has no peer.
TEST(SocketTest, PeerCredentialsNameTheConnectingProcess) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd a(pair[0]), b(pair[1]);
    auto peer = peerCredentials(a.get());
    ASSERT_TRUE(peer.ok()) << peer.error().message;
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_EQ(peer->uid, ::geteuid());
    EXPECT_EQ(peer->gid, ::getegid());
    ASSERT_TRUE(peer->pidfd);
    // A pidfd's fdinfo names the process it stands for.
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(peer->pidfd.get()));
    std::string line;
    bool named = false;
    while (std::getline(info, line)) named = named || line == "Pid:\t" + std::to_string(::getpid());
    EXPECT_TRUE(named);

    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    EXPECT_FALSE(peerCredentials(readEnd.get()).ok());
}

TEST(SocketTest, SendingToAVanishedPeerIsAnErrorNotASignal) {
    auto [a, b] = testing::streamPair();
    b.reset();
    std::vector<std::uint8_t> bytes(64, 1);
    Status sent = sendAll(a.get(), bytes);  // SIGPIPE would end the test program here
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().kind, ErrorKind::Unavailable);
}

TEST(SocketTest, SendToAPeerThatStopsReadingEndsAtTheSendTimeout) {
    auto [a, b] = testing::streamPair();
    ASSERT_TRUE(setTimeouts(a.get(), 1ms, 0us).ok());
    std::vector<std::uint8_t> bytes(2 * 1024 * 1024, 1);  // far more than the socket buffers
    Status sent = sendAll(a.get(), bytes);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().kind, ErrorKind::Timeout);
}

TEST(SocketTest, ReceiveExactReportsAnEarlyEnd) {
    auto [a, b] = testing::streamPair();
    testing::sendText(a.get(), "abc");
    a.reset();
    std::uint8_t into[4];
    Status got = receiveExact(b.get(), into);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, ErrorKind::Unavailable);
}

}  // namespace
}  // namespace tessary::net
