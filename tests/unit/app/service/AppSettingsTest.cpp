#include <gtest/gtest.h>

#include "app/settings/AppSettings.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary::app {
namespace {

struct SettingsFixture : ::testing::Test {
    tessary::testing::TempDir dir;
    tessary::testing::ScopedEnv config{"XDG_CONFIG_HOME", dir.path().c_str()};
    foundation::UserDefaults defaults{kAppDefaultsDomain};
};

TEST_F(SettingsFixture, DefaultsWithoutAFile) {
    EXPECT_EQ(readAppSettings(defaults), AppSettings{});
    EXPECT_EQ(*readAppSetting(defaults, "allowAgents"), "true (default)");
    EXPECT_EQ(*readAppSetting(defaults, "publicIPURL"), "(not set)");
}

TEST_F(SettingsFixture, WrittenValuesAreReadBackAndKeepEachOther) {
    ASSERT_TRUE(writeAppSetting(defaults, "allowAgents", "false").ok());
    ASSERT_TRUE(writeAppSetting(defaults, "groupProcessesByApp", "yes").ok());
    ASSERT_TRUE(writeAppSetting(defaults, "temperatureUnit", "1").ok());
    ASSERT_TRUE(writeAppSetting(defaults, "publicIPURL", "https://ip.example/plain").ok());
    AppSettings expected{false, true, 1, "https://ip.example/plain"};
    EXPECT_EQ(readAppSettings(defaults), expected);
    EXPECT_EQ(*readAppSetting(defaults, "allowAgents"), "false");
    ASSERT_TRUE(writeAppSetting(defaults, "publicIPURL", "").ok());
    EXPECT_FALSE(readAppSettings(defaults).publicIPURL);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "com.orvane.Tessary.plist"));
}

TEST_F(SettingsFixture, BadValuesAreRefusedWithTheKeysName) {
    struct Case {
        const char* key;
        const char* value;
    } cases[] = {{"allowAgents", "maybe"},       {"groupProcessesByApp", ""}, {"temperatureUnit", "2"},
                 {"temperatureUnit", "F"},       {"publicIPURL", "ftp://x"},  {"publicIPURL", "https://a b"},
                 {"publicIPURL", "file:///etc"}, {"colour", "blue"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        auto written = writeAppSetting(defaults, c.key, c.value);
        ASSERT_FALSE(written.ok());
        EXPECT_NE(written.error().message.find(c.key), std::string::npos) << written.error().message;
    }
    EXPECT_EQ(readAppSettings(defaults), AppSettings{});
}

}  // namespace
}  // namespace tessary::app
