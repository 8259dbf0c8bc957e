// The authorised client's path may lead only through folders only root can change; otherwise
// whoever owns such a folder can swap the client for a link to any root-owned program.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/base/UniqueFd.hpp"
#include "platform/xpc/ClientRequirement.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary::xpc {
namespace {

namespace fs = std::filesystem;

// This test program plays the authorised client: it is root-owned and lies in root-owned
// folders, and it is the peer at the other end of a socket pair.
std::optional<PeerCredentials> ownPeer(UniqueFd& a, UniqueFd& b) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
    a = UniqueFd(fds[0]);
    b = UniqueFd(fds[1]);
    return PeerCredentials::ofSocket(a.get());
}

void makeFolder(const fs::path& path, mode_t mode, uid_t owner) {
    fs::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), owner, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

struct FolderCase {
    const char* name;
    mode_t mode;  // of the folder holding the link
    uid_t owner;  // of that folder
    bool nested;  // the link lies one folder deeper, under a safe 0755 root folder
    bool served;
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class ClientFolderCheckTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(ClientFolderCheckTest, EveryFolderOnTheWayMustBeRootOnly) {
    const FolderCase& c = GetParam();
    ASSERT_EQ(::geteuid(), 0u) << "the check needs root-owned files; run the tests as root";
    testing::TempDir dir;
    UniqueFd a, b;
    auto peer = ownPeer(a, b);
    ASSERT_TRUE(peer.has_value());

    fs::path folder = dir.path() / "client";
    makeFolder(folder, c.mode, c.owner);
    fs::path holder = folder;
    if (c.nested) {
        holder = folder / "inner";
        makeFolder(holder, 0755, 0);
    }
    fs::path link = holder / "Tessary";
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), link);

    PeerCheck check = ClientRequirement(link.string()).check(*peer);
    EXPECT_EQ(check.accepted, c.served) << check.reason;
    if (!c.served) {
        EXPECT_NE(check.reason.find("folder " + folder.string() + " may be changed by others than root"),
                  std::string::npos)
            << check.reason;
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, ClientFolderCheckTest,
                         ::testing::Values(FolderCase{"RootOnly", 0755, 0, false, true},
                                           FolderCase{"OwnedByAnotherUser", 0755, 1000, false, false},
                                           FolderCase{"GroupWritable", 0775, 0, false, false},
                                           FolderCase{"OthersWritable", 0757, 0, false, false},
                                           FolderCase{"StickyLikeTmp", 01777, 0, false, true},
                                           FolderCase{"UnsafeAncestor", 0757, 0, true, false},
                                           FolderCase{"AncestorOwnedByAnotherUser", 0755, 1000, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientFolderCheckTest, FollowsEveryLinkAndChecksWhereEachOneLies) {
    ASSERT_EQ(::geteuid(), 0u) << "the check needs root-owned files; run the tests as root";
    testing::TempDir dir;
    const fs::path self = fs::read_symlink("/proc/self/exe");
    makeFolder(dir.path() / "safe", 0755, 0);
    makeFolder(dir.path() / "unsafe", 0755, 1000);
    // safe/first -> unsafe/second -> this program: the second link could be swapped.
    fs::create_symlink(self, dir.path() / "unsafe" / "second");
    fs::create_symlink(dir.path() / "unsafe" / "second", dir.path() / "safe" / "first");
    auto viaUnsafe = resolveRootOnlyPath((dir.path() / "safe" / "first").string());
    ASSERT_FALSE(viaUnsafe.ok());
    EXPECT_EQ(viaUnsafe.error().kind, ErrorKind::PermissionDenied);

    // A relative link with "..", and "." and ".." in the path itself, resolve to the real path.
    makeFolder(dir.path() / "safe" / "deeper", 0755, 0);
    fs::create_symlink(fs::relative(self, dir.path() / "safe" / "deeper"),
                       dir.path() / "safe" / "deeper" / "rel");
    auto relative =
        resolveRootOnlyPath((dir.path() / "safe" / "." / "deeper" / ".." / "deeper" / "rel").string());
    ASSERT_TRUE(relative.ok()) << relative.error().message;
    EXPECT_EQ(*relative, self.string());

    // A loop of links ends with an error, a missing file with NotFound.
    fs::create_symlink(dir.path() / "safe" / "loop2", dir.path() / "safe" / "loop1");
    fs::create_symlink(dir.path() / "safe" / "loop1", dir.path() / "safe" / "loop2");
    EXPECT_FALSE(resolveRootOnlyPath((dir.path() / "safe" / "loop1").string()).ok());
    auto missing = resolveRootOnlyPath((dir.path() / "safe" / "absent").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

}  // namespace
}  // namespace tessary::xpc
