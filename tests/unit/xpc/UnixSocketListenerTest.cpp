/*
 * Checks how UnixSocketListener claims a socket path, what it refuses to replace and what it
 * leaves behind. bind returns a variant holding either the listener or a ListenError, whose
 * message the tests search for a telling fragment. The listener owns its socket file, so the
 * lifetime of the result variable decides whether the path is still taken.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/net/Socket.hpp"
#include "platform/net/UnixAddress.hpp"
#include "platform/xpc/ServiceClient.hpp"
#include "platform/xpc/UnixSocketListener.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary::xpc {
namespace {

using testing::TempDir;

// Gives an empty string when bind succeeds; the listener, and its file with it, is then gone on
// return. No fragment is found in an empty string, so the callers' EXPECT_NE fails as it should.
std::string bindError(const std::string& path) {
    auto result = UnixSocketListener::bind(path);
    if (auto* error = std::get_if<ListenError>(&result)) return error->message;
    return {};
}

TEST(UnixSocketListenerTest, BindsWithOwnerAndGroupOnlyAndCreatesFolders) {
    TempDir dir;
    std::string path = (dir.path() / "run" / "tessary" / "helper.sock").string();
    auto result = UnixSocketListener::bind(path);
    ASSERT_TRUE(std::holds_alternative<UnixSocketListener>(result)) << std::get<ListenError>(result).message;
    auto& listener = std::get<UnixSocketListener>(result);

    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    ASSERT_EQ(::stat((dir.path() / "run").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_NE(::fcntl(listener.fd(), F_GETFD) & FD_CLOEXEC, 0);

    // The kernel queues the connection, so connect can finish before accept is called and one
    // thread is enough.
    auto client = ServiceClient::connect(path);
    EXPECT_TRUE(client.ok());
    UniqueFd accepted = listener.accept();
    ASSERT_TRUE(accepted.valid());
    // Close-on-exec belongs to each descriptor and is not inherited from the listening socket, so
    // it is checked again here.
    EXPECT_NE(::fcntl(accepted.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(UnixSocketListenerTest, RemovesItsSocketFileWhenDestroyed) {
    TempDir dir;
    std::string path = (dir.path() / "helper.sock").string();
    { auto result = UnixSocketListener::bind(path); }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(UnixSocketListenerTest, RejectsPathsThatDoNotFitSunPath) {
    TempDir dir;
    // Linux gives sun_path 108 bytes, one of them for the closing zero. A name of 120 characters
    // is too long whatever the temporary folder is called.
    std::string longPath = (dir.path() / std::string(120, 'x')).string();
    EXPECT_NE(bindError(longPath).find("longer than 107 bytes"), std::string::npos);
    EXPECT_NE(bindError("").find("empty"), std::string::npos);
}

TEST(UnixSocketListenerTest, NeverReplacesAnOrdinaryFile) {
    TempDir dir;
    std::string path = (dir.path() / "precious").string();
    std::ofstream(path) << "data";
    EXPECT_NE(bindError(path).find("not a socket"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST(UnixSocketListenerTest, ReplacesAStaleSocketButNotALiveOne) {
    TempDir dir;
    std::string path = (dir.path() / "helper.sock").string();
    auto first = UnixSocketListener::bind(path);
    ASSERT_TRUE(std::holds_alternative<UnixSocketListener>(first));
    // `first` is still alive and listening, so the path must be refused.
    EXPECT_NE(bindError(path).find("already listens"), std::string::npos);

    // A socket file whose listener is gone, as a killed helper leaves it.
    {
        std::string stalePath = (dir.path() / "stale.sock").string();
        auto address = net::UnixAddress::make(stalePath);
        ASSERT_TRUE(address.ok()) << address.error().message;
        auto stale = net::makeStreamSocket();
        ASSERT_TRUE(stale.ok()) << stale.error().message;
        // Bound but never put into listening, so the file exists while nobody answers on it.
        ASSERT_EQ(::bind(stale->get(), address->get(), address->length()), 0);
        auto rebound = UnixSocketListener::bind(stalePath);
        EXPECT_TRUE(std::holds_alternative<UnixSocketListener>(rebound));
    }
}

TEST(UnixSocketListenerTest, WithoutSocketActivationThereIsNothingToAdopt) {
    testing::ScopedEnv fds("LISTEN_FDS", nullptr);
    testing::ScopedEnv pid("LISTEN_PID", nullptr);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(UnixSocketListener::fromSystemd()));
}

}  // namespace
}  // namespace tessary::xpc
