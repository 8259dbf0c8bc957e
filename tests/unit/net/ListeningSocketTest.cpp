#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/net/ListeningSocket.hpp"
#include "platform/net/Socket.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary::net {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

Result<ListeningSocket> listenAt(const fs::path& path, unsigned mode = 0660) {
    auto address = UnixAddress::make(path.string());
    if (!address) return std::move(address).error();
    return ListeningSocket::bind(*address, ListenOptions{mode, 8, false, 0755});
}

std::size_t entriesIn(const fs::path& folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
    return count;
}

bool connects(const fs::path& path) {
    auto address = UnixAddress::make(path.string());
    return address && connectTo(*address).ok();
}

TEST(ListeningSocketTest, FileHasExactlyTheAskedModeAndTheUmaskIsLeftAlone) {
    TempDir dir;
    const mode_t previous = ::umask(022);  // would take group write away from a plain bind
    for (unsigned mode : {0600u, 0660u, 0666u}) {
        const fs::path path = dir.path() / "nested" / ("m" + std::to_string(mode) + ".sock");
        auto listening = listenAt(path, mode);
        ASSERT_TRUE(listening.ok()) << listening.error().message;
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, mode);
        EXPECT_TRUE(connects(path));
    }
    EXPECT_EQ(::umask(previous), 022u);
    // Only the sockets are left: no staging folder stays behind.
    EXPECT_EQ(entriesIn(dir.path() / "nested"), 0u);  // every listener above is closed by now
}

TEST(ListeningSocketTest, ReplacesAStaleSocketButNeitherALiveOneNorAnotherFile) {
    TempDir dir;
    const fs::path path = dir.path() / "s.sock";
    {
        // A stale file: bound, then the descriptor closed without removing the file.
        auto address = UnixAddress::make(path.string());
        auto fd = makeStreamSocket();
        ASSERT_EQ(::bind(fd->get(), address->get(), address->length()), 0);
    }
    auto first = listenAt(path);
    ASSERT_TRUE(first.ok()) << first.error().message;
    auto second = listenAt(path);
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.error().message.find("already listens"), std::string::npos);

    const fs::path plain = dir.path() / "plain";
    std::ofstream(plain) << "keep";
    EXPECT_FALSE(listenAt(plain).ok());
    EXPECT_TRUE(fs::is_regular_file(plain));
    EXPECT_EQ(entriesIn(dir.path()), 2u);
}

// A live listener too busy to take the probe's connect (its backlog full) is still live: the
// bind is refused after the probe's time-out instead of waiting for room.
TEST(ListeningSocketTest, ALiveListenerWithAFullBacklogIsNotReplaced) {
    TempDir dir;
    const fs::path path = dir.path() / "busy.sock";
    auto address = UnixAddress::make(path.string());
    ASSERT_TRUE(address.ok());
    auto busy = ListeningSocket::bind(*address, ListenOptions{0600, 0, false, 0});
    ASSERT_TRUE(busy.ok());
    std::vector<UniqueFd> held;
    for (;;) {
        auto waiting = connectTo(*address, Timeouts{std::chrono::milliseconds(1), {}, {}});
        if (!waiting) break;
        held.push_back(std::move(waiting).value());
        ASSERT_LT(held.size(), 64u);
    }
    ListenOptions options{0600, 8, false, 0};
    options.probeTimeout = std::chrono::milliseconds(1);
    auto second = ListeningSocket::bind(*address, options);
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.error().message.find("already listens"), std::string::npos) << second.error().message;
}

TEST(ListeningSocketTest, CloseRemovesOnlyTheSocketItMade) {
    TempDir dir;
    const fs::path path = dir.path() / "s.sock";
    auto older = listenAt(path);
    ASSERT_TRUE(older.ok());
    older->close();
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));

    // A newer server took the path over while the older one still ran: the older one's
    // close must leave the newer socket in place.
    auto stale = listenAt(path);
    ASSERT_TRUE(stale.ok());
    fs::remove(path);
    auto newer = listenAt(path);
    ASSERT_TRUE(newer.ok());
    stale->close();
    EXPECT_TRUE(connects(path));
}

TEST(ListeningSocketTest, BindsInAFolderWhosePathLeavesNoRoomForTheStagingName) {
    TempDir dir;
    // Final path of exactly the limit: the private name beside it would not fit sun_path.
    const std::size_t used = dir.path().string().size() + 1;
    ASSERT_LT(used + 10, kMaxUnixPathBytes);
    const fs::path path = dir.path() / std::string(kMaxUnixPathBytes - used, 'x');
    ASSERT_EQ(path.string().size(), kMaxUnixPathBytes);
    auto listening = listenAt(path);
    ASSERT_TRUE(listening.ok()) << listening.error().message;
    EXPECT_TRUE(connects(path));
    EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(ListeningSocketTest, AcceptedConnectionsAreCloseOnExec) {
    TempDir dir;
    const fs::path path = dir.path() / "s.sock";
    auto listening = listenAt(path);
    ASSERT_TRUE(listening.ok());
    auto address = UnixAddress::make(path.string());
    auto client = connectTo(*address);
    ASSERT_TRUE(client.ok());
    auto accepted = listening->accept();
    ASSERT_TRUE(accepted.ok());
    EXPECT_TRUE(::fcntl(accepted->get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(client->get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(listening->fd(), F_GETFD) & FD_CLOEXEC);
}

}  // namespace
}  // namespace tessary::net
