/*
 * Checks how the agent socket path, the bundle identifier, the version and the user-facing
 * messages follow from the environment and an application bundle. The table cases call
 * AgentSocketPath::socketURL directly, while the fixture cases go through StartupValues::compute
 * and look at the finished values. The results depend on process-wide environment variables, so
 * each test pins the ones it relies on before it computes anything.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Services/Agents/AgentSocketPath.hpp"
#include "mcp/StartupValues.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary::mcp {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// A trailing "-velmo" gives mcp-velmo.sock even with nothing before the hyphen. An upper-case
// suffix or one with a dot in it falls back to plain mcp.sock, as do an absent and an empty
// identifier.
TEST(AgentSocketPath, FileNameAndFolder) {
    ScopedEnv data("XDG_DATA_HOME", "/srv/data");
    struct Case {
        std::optional<std::string> id;
        const char* expected;
    };
    const Case cases[] = {
        {std::nullopt, "/srv/data/Tessary/mcp.sock"},
        {"com.orvane.Tessary", "/srv/data/Tessary/mcp.sock"},
        {"com.orvane.Tessary-velmo", "/srv/data/Tessary/mcp-velmo.sock"},
        {"com.orvane.Tessary-VELMO", "/srv/data/Tessary/mcp.sock"},
        {"com.orvane.Tessary-velmo.beta", "/srv/data/Tessary/mcp.sock"},
        {"-velmo", "/srv/data/Tessary/mcp-velmo.sock"},
        {"", "/srv/data/Tessary/mcp.sock"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, AgentSocketPath::socketURL(c.id).string()) << c.id.value_or("-");
}

TEST(AgentSocketPath, HomeFallbackWhenThereIsNoApplicationSupportFolder) {
    // Null means unset here, unlike an empty string, so the path has to be built from HOME plus
    // .local/share.
    ScopedEnv data("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", "/home/ada");
    EXPECT_EQ("/home/ada/.local/share/Tessary/mcp.sock", AgentSocketPath::socketURL(std::nullopt).string());
}

class StartupValuesTest : public ::testing::Test {
protected:
    // Baseline for the fixture: a fixed data folder and neither override set, so values from the
    // developer's own shell cannot change the results.
    ScopedEnv data_{"XDG_DATA_HOME", "/srv/data"};
    ScopedEnv id_{kBundleIdEnv, nullptr};
    ScopedEnv socket_{kSocketPathEnv, nullptr};
};

TEST_F(StartupValuesTest, DefaultsOutsideABundle) {
    const StartupValues v = StartupValues::compute(foundation::Bundle{});
    EXPECT_FALSE(v.appBundleURL);
    EXPECT_EQ("com.orvane.Tessary", v.bundleIdentifier);
    EXPECT_EQ("/srv/data/Tessary/mcp.sock", v.socketPath);
    // An empty Bundle has no version to offer, so "dev" takes its place.
    EXPECT_EQ("dev", v.version);
    EXPECT_EQ(
        "Tessary isn't accepting AI agent connections. Open Tessary \u203a Settings \u203a AI Agents and "
        "turn on "
        "\"Allow AI agents\", then try again.",
        v.notReachableMessage);
    EXPECT_EQ("started (com.orvane.Tessary, socket /srv/data/Tessary/mcp.sock)", v.startedMessage());
}

TEST_F(StartupValuesTest, EnvironmentOverrides) {
    {
        ScopedEnv id(kBundleIdEnv, "com.orvane.Tessary-velmo");
        EXPECT_EQ("/srv/data/Tessary/mcp-velmo.sock",
                  StartupValues::compute(foundation::Bundle{}).socketPath);
    }
    {
        ScopedEnv id(kBundleIdEnv, "");
        // The empty identifier is kept instead of the default, yet the socket path is the plain
        // one because there is no suffix to take from it.
        const StartupValues v = StartupValues::compute(foundation::Bundle{});
        EXPECT_EQ("", v.bundleIdentifier) << "set means set, even when empty";
        EXPECT_EQ("/srv/data/Tessary/mcp.sock", v.socketPath);
    }
    {
        ScopedEnv id(kBundleIdEnv, "com.orvane.Tessary-velmo");
        // An explicit socket path wins over the one derived from the identifier and is used
        // verbatim: it stays relative and keeps its spaces.
        ScopedEnv socket(kSocketPathEnv, "relative/kept as is.sock");
        EXPECT_EQ("relative/kept as is.sock", StartupValues::compute(foundation::Bundle{}).socketPath);
    }
}

TEST_F(StartupValuesTest, InsideAnApplicationBundle) {
    TempDir dir;
    const auto app = dir.path() / "Tessary.app";
    std::filesystem::create_directories(app / "Contents" / "MacOS");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the bundle is looked up.
    std::ofstream(app / "Contents" / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.orvane.Tessary-velmo</string>"
           "<key>CFBundleShortVersionString</key><string>4.2</string></dict></plist>\n";
    // The bundle is found from the executable's path alone; the tessary-mcp file itself is not
    // created here.
    const auto bundle = foundation::Bundle::forExecutable(app / "Contents" / "MacOS" / "tessary-mcp");
    StartupValues v = StartupValues::compute(bundle);
    EXPECT_EQ(app, v.appBundleURL);
    EXPECT_EQ("com.orvane.Tessary-velmo", v.bundleIdentifier);
    EXPECT_EQ("/srv/data/Tessary/mcp-velmo.sock", v.socketPath);
    EXPECT_EQ("4.2", v.version);
    // The environment also beats the identifier in Info.plist, so the same bundle now yields a
    // different one.
    ScopedEnv id(kBundleIdEnv, "com.other");
    EXPECT_EQ("com.other", StartupValues::compute(bundle).bundleIdentifier);
}

}  // namespace
}  // namespace tessary::mcp
