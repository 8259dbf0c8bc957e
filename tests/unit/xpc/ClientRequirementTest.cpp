/*
 * Puts the peer check in front of real files and processes. The parameterised suite prepares
 * copies of the peer program, has a listener's delegate authorise one of them, then launches the
 * client copy and judges the case by what that process prints. The two later tests call check
 * directly, on credentials filled in by hand and on a socket pair where this process is its own
 * peer. The suite has to run as root, since it also gives files away with chown.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "platform/xpc/ClientRequirement.hpp"
#include "platform/xpc/ServiceListener.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/unit/xpc/XpcTestSupport.hpp"

namespace tessary::xpc {
namespace {

namespace fs = std::filesystem;
using testing::kPeerProgram;
using testing::RequirementDelegate;
using testing::TempDir;

// The command goes through the shell unquoted, so its paths must hold no spaces. The exit status
// is dropped, and a failed popen gives an empty string, which matches neither expected output.
std::string run(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
        ::pclose(pipe);
    }
    return output;
}

struct RequirementCase {
    const char* name;
    mode_t mode;              // of the authorised copy
    uid_t owner;              // of the authorised copy
    bool authoriseOtherCopy;  // the setting names a different file with the same contents
    bool viaSymlink;          // the setting names a symlink to the running copy
    bool served;
};

void PrintTo(const RequirementCase& c, std::ostream* os) { *os << c.name; }

class ClientRequirementTest : public ::testing::TestWithParam<RequirementCase> {};

TEST_P(ClientRequirementTest, ServesOnlyTheRootOwnedAuthorisedExecutable) {
    const RequirementCase& c = GetParam();
    ASSERT_EQ(::geteuid(), 0u) << "the peer check needs root-owned files; run the tests as root";
    TempDir dir;
    fs::path client = dir.path() / "client";
    fs::path other = dir.path() / "other";
    fs::copy_file(kPeerProgram, client);
    fs::copy_file(kPeerProgram, other);
    ASSERT_EQ(::chmod(client.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(other.c_str(), 0755), 0);
    // Owner and mode go on whichever copy the setting names. With authoriseOtherCopy both copies
    // end up root-owned and 0755, so that case is refused for the file's identity and not for its
    // permissions.
    fs::path authorised = c.authoriseOtherCopy ? other : client;
    ASSERT_EQ(::chown(authorised.c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(authorised.c_str(), c.mode), 0);
    if (c.viaSymlink) {
        fs::create_symlink(client, dir.path() / "link");
        authorised = dir.path() / "link";
    }

    std::string socketPath = (dir.path() / "s.sock").string();
    auto bound = UnixSocketListener::bind(socketPath);
    ASSERT_TRUE(std::holds_alternative<UnixSocketListener>(bound));
    RequirementDelegate delegate{ClientRequirement(authorised.string())};
    ServiceListener listener(std::get<UnixSocketListener>(std::move(bound)), delegate);
    ASSERT_TRUE(listener.resume());

    std::string output = run(client.string() + " " + socketPath + " hello");
    // The peer program prints "closed" when its call gets no reply but "connect failed" when it
    // cannot connect, so an unreachable listener does not pass for a refusal.
    EXPECT_EQ(output, c.served ? "echo:hello\n" : "closed\n");
}

// The authorised copy's group is 0 in each case, so GroupWritable shows that even write permission
// for root's own group is refused.
INSTANTIATE_TEST_SUITE_P(
    Peers, ClientRequirementTest,
    ::testing::Values(RequirementCase{"Authorised", 0755, 0, false, false, true},
                      RequirementCase{"AuthorisedThroughSymlink", 0755, 0, false, true, true},
                      RequirementCase{"GroupWritable", 0775, 0, false, false, false},
                      RequirementCase{"OthersWritable", 0757, 0, false, false, false},
                      RequirementCase{"NotOwnedByRoot", 0755, 1000, false, false, false},
                      RequirementCase{"SettingNamesAnotherFile", 0755, 0, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientRequirementCheckTest, RefusesAPeerThatCannotBePinnedOrIsUnknown) {
    ClientRequirement requirement("/proc/self/exe");
    PeerCredentials unknown;
    EXPECT_FALSE(requirement.check(unknown).accepted);
    // The pid is real and alive and the setting leads to this same executable, so the missing pin
    // is what is left to refuse.
    PeerCredentials unpinned;
    unpinned.pid = ::getpid();
    EXPECT_EQ(requirement.check(unpinned).reason, "peer process could not be pinned");
}

TEST(ClientRequirementCheckTest, AcceptsItselfOverASocketPairAndNamesTheReasonOtherwise) {
    auto [a, b] = testing::socketPair();
    auto peer = PeerCredentials::ofSocket(a.get());
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_TRUE(peer->stillAlive());
    // The test binary itself has to be root-owned and closed to other writers for this to pass.
    EXPECT_TRUE(ClientRequirement(fs::read_symlink("/proc/self/exe").string()).check(*peer).accepted);

    PeerCheck refused = ClientRequirement("/usr/bin/env").check(*peer);
    EXPECT_FALSE(refused.accepted);
    EXPECT_NE(refused.reason.find("is not the authorised client"), std::string::npos);
    EXPECT_NE(ClientRequirement("/nonexistent/Tessary").check(*peer).reason.find("not found"),
              std::string::npos);
}

}  // namespace
}  // namespace tessary::xpc
