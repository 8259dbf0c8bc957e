#include <gtest/gtest.h>

#include <fstream>

#include "platform/foundation/UserDefaults.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary::foundation {
namespace {

class UserDefaultsTest : public ::testing::Test {
protected:
    tessary::testing::TempDir temp;
    tessary::testing::ScopedEnv config{"XDG_CONFIG_HOME", temp.path().c_str()};
    UserDefaults defaults{"com.example.Widgets"};

    void write(const std::string& body) {
        std::ofstream(temp.path() / "com.example.Widgets.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" << body
            << "</dict></plist>\n";
    }
};

TEST_F(UserDefaultsTest, OneFilePerDomainInTheConfigFolder) {
    EXPECT_EQ(defaults.path(), temp.path() / "com.example.Widgets.plist");
    for (const char* bad : {"", ".", "..", "../escape", "a/b"}) EXPECT_FALSE(UserDefaults(bad).path()) << bad;
}

TEST_F(UserDefaultsTest, IntegersAreReadTheWayThePlatformReadsThem) {
    write(
        "<key>int</key><integer>1</integer>"
        "<key>negative</key><integer>-3</integer>"
        "<key>real</key><real>2.9</real>"
        "<key>yes</key><true/>"
        "<key>text</key><string>12px</string>"
        "<key>word</key><string>x</string>"
        "<key>huge</key><real>1e300</real>"
        "<key>list</key><array><integer>1</integer></array>");
    EXPECT_EQ(defaults.integerForKey("int"), 1);
    EXPECT_EQ(defaults.integerForKey("negative"), -3);
    EXPECT_EQ(defaults.integerForKey("real"), 2);
    EXPECT_EQ(defaults.integerForKey("yes"), 1);
    EXPECT_EQ(defaults.integerForKey("text"), 12);
    EXPECT_EQ(defaults.integerForKey("word"), 0);
    EXPECT_EQ(defaults.integerForKey("huge"), 0);
    EXPECT_EQ(defaults.integerForKey("list"), 0);
    EXPECT_EQ(defaults.integerForKey("missing"), 0);
}

TEST_F(UserDefaultsTest, MissingOrMalformedFilesReadAsEmpty) {
    EXPECT_EQ(defaults.integerForKey("int"), 0);
    std::ofstream(temp.path() / "com.example.Widgets.plist") << "not a plist";
    EXPECT_EQ(defaults.integerForKey("int"), 0);
    std::ofstream(temp.path() / "com.example.Widgets.plist") << "<plist><array/></plist>";
    EXPECT_EQ(defaults.integerForKey("int"), 0);
}

TEST_F(UserDefaultsTest, ReadsFollowTheFileAndWritesRoundTrip) {
    write("<key>temperatureUnit</key><integer>1</integer>");
    EXPECT_EQ(defaults.integerForKey("temperatureUnit"), 1);
    write("<key>temperatureUnit</key><integer>0</integer><key>pad</key><string>changes the size</string>");
    EXPECT_EQ(defaults.integerForKey("temperatureUnit"), 0);
    ASSERT_TRUE(defaults.setInteger("temperatureUnit", 1));
    EXPECT_EQ(UserDefaults("com.example.Widgets").integerForKey("temperatureUnit"), 1);
    EXPECT_EQ(defaults.integerForKey("temperatureUnit"), 1);
    auto kept = defaults.valueForKey("pad");
    ASSERT_TRUE(kept);
    EXPECT_EQ(std::get<std::string>(*kept), "changes the size");
}

}  // namespace
}  // namespace tessary::foundation
