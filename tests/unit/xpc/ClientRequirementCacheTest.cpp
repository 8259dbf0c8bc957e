// The peer check keeps what it learned of the authorised path between requests. Whatever
// changes after that, it must refuse exactly what a check starting from nothing refuses.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include "platform/xpc/ClientRequirement.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/unit/xpc/XpcTestSupport.hpp"

namespace tessary::xpc {
namespace {

namespace fs = std::filesystem;
using testing::kPeerProgram;
using testing::RunningPeer;
using testing::TempDir;

// Mounts made here stay in a mount namespace of this process's own: the peer check watches the
// mount table, and tests running beside this one must not see their kept walks end because of
// a mount of ours.
bool ownMountNamespace() {
    static const bool own =
        ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return own;
}

// base/app/client, a root-owned copy of the peer program in a root-only folder; the setting
// names it directly or through base/link. The base is a fresh folder on the temporary folder's
// file system, whose changes raise inotify events, or a ramfs mounted there, which is left out
// of watching and so examined again on every check.
struct ClientTree {
    TempDir dir;
    bool onRamfs;
    bool mounted = false;
    fs::path base = onRamfs ? dir.path() / "ramfs" : dir.path();
    fs::path folder = base / "app";
    fs::path client = folder / "client";
    fs::path link = base / "link";

    explicit ClientTree(bool ramfs = false) : onRamfs(ramfs) {
        if (onRamfs) {
            fs::create_directory(base);
            mounted = ownMountNamespace() && ::mount("ramfs", base.c_str(), "ramfs", 0, "mode=0755") == 0;
            if (!mounted) return;
        }
        fs::create_directory(folder);
        place(client);
        fs::create_symlink(client, link);
    }
    ~ClientTree() {
        if (mounted) ::umount2(base.c_str(), MNT_DETACH);
    }
    ClientTree(const ClientTree&) = delete;
    ClientTree& operator=(const ClientTree&) = delete;

    bool ready() const { return !onRamfs || mounted; }

    // A root-owned 0755 copy of the peer program at `path`, made beside it and renamed there.
    static void place(const fs::path& path) {
        fs::path fresh = path.string() + ".new";
        fs::copy_file(kPeerProgram, fresh, fs::copy_options::overwrite_existing);
        ASSERT_EQ(::chown(fresh.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(fresh.c_str(), 0755), 0);
        fs::rename(fresh, path);
    }
};

struct ChangeCase {
    const char* name;
    bool throughLink;             // the setting names dir/link
    void (*change)(ClientTree&);  // made while the peer runs
    const char* reason;           // part of the refusal
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class ClientRequirementCacheTest : public ::testing::TestWithParam<std::tuple<ChangeCase, bool>> {};

TEST_P(ClientRequirementCacheTest, ARunningClientIsRefusedOnceWhatItWasAcceptedOnChanges) {
    const ChangeCase& c = std::get<0>(GetParam());
    ASSERT_EQ(::geteuid(), 0u) << "the peer check needs root-owned files; run the tests as root";
    ClientTree tree(std::get<1>(GetParam()));
    if (!tree.ready()) GTEST_SKIP() << "cannot mount a ramfs here: " << std::strerror(errno);
    const std::string setting = (c.throughLink ? tree.link : tree.client).string();
    ClientRequirement requirement(setting);
    RunningPeer peer(tree.client);
    ASSERT_TRUE(peer.ready());

    // The second check is served from the first one's walk.
    for (int i = 0; i < 2; ++i) {
        PeerCheck before = requirement.check(peer.credentials());
        ASSERT_TRUE(before.accepted) << before.reason;
    }
    EXPECT_EQ(requirement.pathWalks(), 1u);

    c.change(tree);
    PeerCheck after = requirement.check(peer.credentials());
    EXPECT_FALSE(after.accepted);
    EXPECT_NE(after.reason.find(c.reason), std::string::npos) << after.reason;
    // Word for word what a check that kept nothing says.
    EXPECT_EQ(after.reason, ClientRequirement(setting).check(peer.credentials()).reason);
    // And it stays refused: the refusal kept nothing that would serve it next time.
    EXPECT_FALSE(requirement.check(peer.credentials()).accepted);
}

void replaceExecutable(ClientTree& t) { ClientTree::place(t.client); }
void chmodExecutable(ClientTree& t) { ASSERT_EQ(::chmod(t.client.c_str(), 0775), 0); }
void chownExecutable(ClientTree& t) { ASSERT_EQ(::chown(t.client.c_str(), 1000, 0), 0); }
void renameExecutable(ClientTree& t) { fs::rename(t.client, t.folder / "renamed"); }
void chmodFolder(ClientTree& t) { ASSERT_EQ(::chmod(t.folder.c_str(), 0775), 0); }
void chownFolder(ClientTree& t) { ASSERT_EQ(::chown(t.folder.c_str(), 1000, 0), 0); }
void replaceFolder(ClientTree& t) {
    fs::rename(t.folder, t.base / "old-app");
    fs::create_directory(t.folder);
    ClientTree::place(t.client);
}
void repointLink(ClientTree& t) {
    fs::path other = t.folder / "other";
    ClientTree::place(other);
    fs::path fresh = t.base / "link.new";
    fs::create_symlink(other, fresh);
    fs::rename(fresh, t.link);
}
void chmodLinkFolder(ClientTree& t) { ASSERT_EQ(::chmod(t.base.c_str(), 0757), 0); }

const ChangeCase kChanges[] = {
    {"ExecutableReplaced", false, replaceExecutable, "is not the authorised client"},
    {"ExecutableMadeGroupWritable", false, chmodExecutable, "may be changed by others than root"},
    {"ExecutableGivenToAnotherUser", false, chownExecutable, "may be changed by others than root"},
    {"ExecutableRenamed", false, renameExecutable, "not found"},
    {"FolderMadeGroupWritable", false, chmodFolder, "may be changed by others than root"},
    {"FolderGivenToAnotherUser", false, chownFolder, "may be changed by others than root"},
    {"FolderReplaced", false, replaceFolder, "is not the authorised client"},
    {"LinkPointedElsewhere", true, repointLink, "is not the authorised client"},
    {"FolderOnTheLinkPathMadeWritable", true, chmodLinkFolder, "may be changed by others than root"},
};

INSTANTIATE_TEST_SUITE_P(Changes, ClientRequirementCacheTest,
                         ::testing::Combine(::testing::ValuesIn(kChanges), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "OnRamfs" : "Watched");
                         });

// The client run from base/app/client and a requirement naming `setting`, with one acceptance
// behind them, so later checks run on the kept walk.
class ClientRequirementCacheCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "the peer check needs root-owned files; run the tests as root";
    }
    void serveOnce(const fs::path& setting) {
        requirement.emplace(setting.string());
        client.emplace(tree.client);
        ASSERT_TRUE(client->ready());
        ASSERT_TRUE(requirement->check(client->credentials()).accepted);
    }

    ClientTree tree;
    std::optional<ClientRequirement> requirement;
    std::optional<RunningPeer> client;
};

TEST_F(ClientRequirementCacheCheckTest, AFolderMountedOverIsNoticed) {
    // Before the check opens the mount table: it watches the namespace it opened it in.
    if (!ownMountNamespace())
        GTEST_SKIP() << "cannot have a mount namespace of its own: " << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(serveOnce(tree.client));
    if (::mount("tmpfs", tree.folder.c_str(), "tmpfs", 0, "mode=0755") != 0) {
        GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
    }
    PeerCheck covered = requirement->check(client->credentials());
    // A copy under the mount, root-owned like the original, is still not what the peer runs.
    ClientTree::place(tree.client);
    PeerCheck replaced = requirement->check(client->credentials());
    ::umount2(tree.folder.c_str(), MNT_DETACH);
    EXPECT_NE(covered.reason.find("not found"), std::string::npos) << covered.reason;
    EXPECT_NE(replaced.reason.find("is not the authorised client"), std::string::npos) << replaced.reason;
}

TEST_F(ClientRequirementCacheCheckTest, WhatTheKeptWalkNeverVouchesForIsCheckedEveryTime) {
    ASSERT_NO_FATAL_FAILURE(serveOnce(tree.client));

    // Another program, while the walk is kept: this test process itself.
    auto [a, b] = testing::socketPair();
    auto self = PeerCredentials::ofSocket(a.get());
    ASSERT_TRUE(self.has_value());
    PeerCheck other = requirement->check(*self);
    EXPECT_FALSE(other.accepted);
    EXPECT_NE(other.reason.find("is not the authorised client"), std::string::npos) << other.reason;

    // The client itself once it has exited: its pid may belong to another process by now.
    PeerCredentials gone = client->credentials();
    client->finish();
    EXPECT_FALSE(requirement->check(gone).accepted);
    EXPECT_EQ(requirement->pathWalks(), 1u);  // refusals reuse the walk too
}

// The kept walk matches a peer by the identity of its executable alone while the authorised
// path is that file's only name: a second name, made after the walk, must not let a program
// started through it in.
TEST_F(ClientRequirementCacheCheckTest, AProgramStartedThroughAnotherNameOfTheFileIsRefused) {
    ASSERT_NO_FATAL_FAILURE(serveOnce(tree.client));

    const fs::path alias = tree.folder / "alias";
    fs::create_hard_link(tree.client, alias);
    RunningPeer other(alias);
    ASSERT_TRUE(other.ready());
    for (int i = 0; i < 2; ++i) {  // as the second name ends the kept walk, then on the new one
        PeerCheck refused = requirement->check(other.credentials());
        EXPECT_FALSE(refused.accepted) << "check " << i;
        EXPECT_EQ(refused.reason, ClientRequirement(tree.client.string()).check(other.credentials()).reason);
        EXPECT_TRUE(requirement->check(client->credentials()).accepted) << "check " << i;
    }
}

TEST_F(ClientRequirementCacheCheckTest, AChangeBesideThePathOrUndoneLeavesTheClientServed) {
    ASSERT_NO_FATAL_FAILURE(serveOnce(tree.link));

    // Another entry in the client's folder; the folder made private and open again.
    ClientTree::place(tree.folder / "neighbour");
    PeerCheck beside = requirement->check(client->credentials());
    EXPECT_TRUE(beside.accepted) << beside.reason;
    ASSERT_EQ(::chmod(tree.folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(tree.folder.c_str(), 0755), 0);
    PeerCheck undone = requirement->check(client->credentials());
    EXPECT_TRUE(undone.accepted) << undone.reason;
}

}  // namespace
}  // namespace tessary::xpc
