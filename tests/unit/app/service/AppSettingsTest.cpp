/*
 * Checks how the app's settings are read from and written to their property list file. The fixture
 * points XDG_CONFIG_HOME at a temporary folder, so a test can plant a file byte by byte, go
 * through the settings functions, and look at the bytes afterwards. Three situations are kept
 * apart: no file gives the defaults, a value of the wrong kind is ignored and named, and a file
 * that does not parse is an error that blocks writing. In the last two, doubt about allowAgents
 * means false.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/settings/AppSettings.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary::app {
namespace {

struct SettingsFixture : ::testing::Test {
    tessary::testing::TempDir dir;
    // Comes after the folder it points to and before the defaults that are looked up through it.
    tessary::testing::ScopedEnv config{"XDG_CONFIG_HOME", dir.path().c_str()};
    foundation::UserDefaults defaults{kAppDefaultsDomain};
    std::filesystem::path file() const { return dir.path() / "com.orvane.Tessary.plist"; }
    void writeFile(const std::string& bytes) const {
        // Binary mode and truncation put exactly these bytes on disk, which the later comparison
        // with fileBytes depends on.
        std::ofstream(file(), std::ios::binary | std::ios::trunc) << bytes;
    }
    std::string fileBytes() const {
        std::ifstream in(file(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

// Wraps key and value elements in a complete property list, so a test spells out just the entries
// it is about.
std::string plist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body +
           "</dict></plist>\n";
}

TEST_F(SettingsFixture, DefaultsWithoutAFile) {
    EXPECT_EQ(readAppSettings(defaults), AppSettings{});
    // The suffix marks a value that is not stored. Once false has been written, the same call
    // returns plain "false", as the next test shows.
    EXPECT_EQ(*readAppSetting(defaults, "allowAgents"), "true (default)");
    EXPECT_EQ(*readAppSetting(defaults, "publicIPURL"), "(not set)");
}

TEST_F(SettingsFixture, WrittenValuesAreReadBackAndKeepEachOther) {
    ASSERT_TRUE(writeAppSetting(defaults, "allowAgents", "false").ok());
    ASSERT_TRUE(writeAppSetting(defaults, "groupProcessesByApp", "yes").ok());
    ASSERT_TRUE(writeAppSetting(defaults, "temperatureUnit", "1").ok());
    ASSERT_TRUE(writeAppSetting(defaults, "publicIPURL", "https://ip.example/plain").ok());
    // In field order: agents off, grouping on, unit 1, and the URL. All four differ from the
    // defaults, so a write that lost an earlier one would show up here.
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
        // The refused values include a unit outside 0 and 1, a unit given as a letter, and URLs
        // with another scheme, a space, a user name or no host. The last entry has a key that does
        // not exist.
        const char* value;
    } cases[] = {{"allowAgents", "maybe"},
                 {"groupProcessesByApp", ""},
                 {"temperatureUnit", "2"},
                 {"temperatureUnit", "F"},
                 {"publicIPURL", "ftp://x"},
                 {"publicIPURL", "https://a b"},
                 {"publicIPURL", "file:///etc"},
                 {"publicIPURL", "https://user:pw@ip.example/"},
                 {"publicIPURL", "http://user@ip.example/"},
                 {"publicIPURL", "https://"},
                 {"colour", "blue"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        auto written = writeAppSetting(defaults, c.key, c.value);
        ASSERT_FALSE(written.ok());
        // The message must contain the key, even an unknown one, so that the user of the command
        // line sees which argument was wrong.
        EXPECT_NE(written.error().message.find(c.key), std::string::npos) << written.error().message;
    }
    // None of the refused writes may have left anything behind, so the settings still equal the
    // defaults.
    EXPECT_EQ(readAppSettings(defaults), AppSettings{});
}

// A stored value of another kind is ignored and named; allowAgents is then false, never the
// default true, so a hand-edited "NO" cannot open the socket.
TEST_F(SettingsFixture, ValuesOfTheWrongKindAreIgnoredAndAgentsFailClosed) {
    struct Case {
        const char* name;
        std::string body;
        // True in the cases that do not store allowAgents at all: a missing key still means the
        // default. Only a value that is present but not a boolean turns it off, and that includes
        // the integer 1 and the text YES.
        bool allowAgents;
        const char* ignoredKey;  // nullptr: nothing ignored
    } cases[] = {
        {"true boolean", "<key>allowAgents</key><true/>", true, nullptr},
        {"false boolean", "<key>allowAgents</key><false/>", false, nullptr},
        {"text NO", "<key>allowAgents</key><string>NO</string>", false, "allowAgents"},
        {"text YES", "<key>allowAgents</key><string>YES</string>", false, "allowAgents"},
        {"real 0.0", "<key>allowAgents</key><real>0.0</real>", false, "allowAgents"},
        {"integer 1", "<key>allowAgents</key><integer>1</integer>", false, "allowAgents"},
        {"group as text", "<key>groupProcessesByApp</key><string>yes</string>", true, "groupProcessesByApp"},
        {"unit out of range", "<key>temperatureUnit</key><integer>7</integer>", true, "temperatureUnit"},
        {"unit as a real", "<key>temperatureUnit</key><real>1.0</real>", true, "temperatureUnit"},
        {"URL as an integer", "<key>publicIPURL</key><integer>3</integer>", true, "publicIPURL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(plist(c.body));
        // Unlike readAppSettings, this returns an error for an unreadable file and lists the
        // ignored keys beside the settings.
        auto read = loadAppSettings(defaults);
        ASSERT_TRUE(read.ok()) << read.error().message;
        EXPECT_EQ(read->settings.allowAgents, c.allowAgents);
        // This and the next two checks hold in every case, because no case stores a valid value
        // for these keys: a missing value and an ignored one both end as the default.
        EXPECT_FALSE(read->settings.groupProcessesByApp);
        EXPECT_EQ(read->settings.temperatureUnit, 0);
        EXPECT_FALSE(read->settings.publicIPURL);
        if (c.ignoredKey == nullptr) {
            EXPECT_TRUE(read->ignored.empty());
        } else {
            ASSERT_EQ(read->ignored.count(c.ignoredKey), 1u);
            auto shown = readAppSetting(defaults, c.ignoredKey);
            // Showing an ignored value is not an error: the call succeeds, and its text says that
            // the value is not in use.
            ASSERT_TRUE(shown.ok());
            EXPECT_NE(shown->find("ignored"), std::string::npos) << *shown;
        }
    }
}

// A file that is there but does not parse is an error, not every default: the caller keeps what
// it had, `defaults read` says so, and `defaults write` leaves the file alone.
TEST_F(SettingsFixture, AFileThatCannotBeReadIsNeitherTakenAsDefaultsNorRewritten) {
    // Valid as a whole; the first case cuts it in half, which leaves elements open at the end of
    // the file.
    const std::string good =
        plist("<key>allowAgents</key><false/><key>temperatureUnit</key><integer>1</integer>");
    struct Case {
        const char* name;
        // The last case is well-formed but carries 5 MiB of padding, so its size is the one reason
        // to refuse it.
        std::string bytes;
    } cases[] = {
        {"truncated", good.substr(0, good.size() / 2)},
        {"empty", ""},
        {"a bare ampersand", "&"},
        {"not a dictionary", "<plist version=\"1.0\"><array/></plist>"},
        {"over 4 MiB", plist("<key>pad</key><string>" + std::string(5 << 20, 'x') + "</string>")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(c.bytes);
        auto read = loadAppSettings(defaults);
        ASSERT_FALSE(read.ok());
        EXPECT_NE(read.error().message.find(file().string()), std::string::npos) << read.error().message;
        // This function has no way to report the error, so it must answer on the closed side:
        // without a file allowAgents would be true, with an unreadable one it is false.
        EXPECT_FALSE(readAppSettings(defaults).allowAgents);

        auto shown = readAppSetting(defaults, kAllowAgentsKey);
        ASSERT_FALSE(shown.ok());
        EXPECT_NE(shown.error().message.find("cannot be read"), std::string::npos);
        // The key is a valid one and the fault lies in the file, so the caller must be able to
        // tell this from a mistyped argument.
        EXPECT_NE(shown.error().kind, ErrorKind::InvalidArgument);

        auto written = writeAppSetting(defaults, kAppTemperatureUnitKey, "1");
        ASSERT_FALSE(written.ok());
        EXPECT_NE(written.error().kind, ErrorKind::InvalidArgument);
        EXPECT_NE(written.error().message.find("not changed"), std::string::npos) << written.error().message;
        // Writing a single key means reading the rest and writing it back. Going on after a failed
        // read would replace the user's other settings, so the bytes must not change.
        EXPECT_EQ(fileBytes(), c.bytes);  // left exactly as it was
    }
    // A refused key is still reported as such, whatever the file.
    EXPECT_EQ(writeAppSetting(defaults, "colour", "blue").error().kind, ErrorKind::InvalidArgument);
}

TEST_F(SettingsFixture, WritingKeepsKeysOfOtherKindsAndLeavesAPrivateFile) {
    // The notes array is not one of the app's settings and not even a simple value, yet a write of
    // another key has to carry it over.
    writeFile(plist("<key>allowAgents</key><false/><key>notes</key><array><string>mine</string></array>"));
    ASSERT_TRUE(writeAppSetting(defaults, kAppTemperatureUnitKey, "1").ok());
    const std::string bytes = fileBytes();
    EXPECT_NE(bytes.find("<string>mine</string>"), std::string::npos) << bytes;
    EXPECT_FALSE(readAppSettings(defaults).allowAgents);
    EXPECT_EQ(readAppSettings(defaults).temperatureUnit, 1);
    // Masked to the nine permission bits, the mode must be exactly 0600. The file was first
    // created by writeFile with the process's ordinary mode, so it is the settings write that has
    // to narrow it.
    EXPECT_EQ(std::filesystem::status(file()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace tessary::app
