/*
 * Checks where per-user data and configuration folders are looked up: an absolute `XDG_DATA_HOME`
 * wins, otherwise the path is built from `HOME`.
 */
#include <gtest/gtest.h>

#include "platform/foundation/ApplicationSupport.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary::foundation {
namespace {

using tessary::testing::ScopedEnv;

TEST(ApplicationSupport, FollowsXdgDataHomeThenHome) {
    {
        // `HOME` is set as well, so this shows precedence, not just a lookup.
        ScopedEnv data("XDG_DATA_HOME", "/srv/data");
        ScopedEnv home("HOME", "/home/ada");
        EXPECT_EQ(std::filesystem::path("/srv/data"), applicationSupportDirectory());
    }
    {
        // A relative value counts as if none were given, so the result comes from `HOME`.
        ScopedEnv data("XDG_DATA_HOME", "relative/ignored");
        ScopedEnv home("HOME", "/home/ada");
        EXPECT_EQ(std::filesystem::path("/home/ada/.local/share"), applicationSupportDirectory());
    }
    {
        ScopedEnv data("XDG_DATA_HOME", nullptr);
        ScopedEnv home("HOME", "/home/ada");
        EXPECT_EQ(std::filesystem::path("/home/ada/.local/share"), applicationSupportDirectory());
        ScopedEnv config("XDG_CONFIG_HOME", nullptr);
        EXPECT_EQ(std::filesystem::path("/home/ada/.config"), configDirectory());
    }
}

}  // namespace
}  // namespace tessary::foundation
