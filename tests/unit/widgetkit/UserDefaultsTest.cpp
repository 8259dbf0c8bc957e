/*
 * Exercises UserDefaults against real property list files in a temporary folder that
 * XDG_CONFIG_HOME points to. Tests put a file there by hand or through the setters, then read it
 * back through the same object, through a fresh one for the same domain, or as raw text. The fresh
 * object shows what really reached the disk. integerForKey answers 0 for whatever it cannot read,
 * so the tests that must tell a missing file from a damaged one use load().
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/UserDefaults.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary::foundation {
namespace {

// The order of the members matters: the folder must exist before the variable can name it, and the
// variable is set before `defaults` is built. They are destroyed in the reverse order.
class UserDefaultsTest : public ::testing::Test {
protected:
    tessary::testing::TempDir temp;
    tessary::testing::ScopedEnv config{"XDG_CONFIG_HOME", temp.path().c_str()};
    UserDefaults defaults{"com.example.Widgets"};

    // Replaces the whole file. The body goes in as raw XML, so it must already be escaped. The
    // stream is a temporary, closed at the end of the statement, so the next line of a test reads
    // a complete file.
    void write(const std::string& body) {
        std::ofstream(temp.path() / "com.example.Widgets.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" << body
            << "</dict></plist>\n";
    }
};

TEST_F(UserDefaultsTest, OneFilePerDomainInTheConfigFolder) {
    EXPECT_EQ(defaults.path(), temp.path() / "com.example.Widgets.plist");
    // A domain becomes a file name, so one that is empty, a dot name or contains a slash gets no
    // path at all.
    for (const char* bad : {"", ".", "..", "../escape", "a/b"}) EXPECT_FALSE(UserDefaults(bad).path()) << bad;
}

// Reals lose their fraction (2.9 gives 2), true counts as 1, and text gives its leading digits
// ("12px" gives 12) or 0 if it has none. A real too large for the integer gives 0, not the largest
// value.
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
    // Well-formed XML is not enough: the top element has to be a dictionary.
    std::ofstream(temp.path() / "com.example.Widgets.plist") << "<plist><array/></plist>";
    EXPECT_EQ(defaults.integerForKey("int"), 0);
}

// load() tells "no file" (empty) from "a file that cannot be read" (an error naming it), and a
// write refuses such a file rather than replacing every key it held with one.
TEST_F(UserDefaultsTest, AFileThatCannotBeReadIsAnErrorAndIsNotRewritten) {
    auto missing = defaults.load();
    ASSERT_TRUE(missing.ok());
    EXPECT_TRUE(missing->empty());
    const auto file = temp.path() / "com.example.Widgets.plist";
    // In turn: an empty file, text that is not XML, a list at the top, and a file cut off in the
    // middle of a key.
    for (const char* bad :
         {"", "&", "<plist><array/></plist>", "<?xml version=\"1.0\"?><plist><dict><key>a"}) {
        SCOPED_TRACE(bad);
        std::ofstream(file, std::ios::trunc) << bad;
        auto loaded = defaults.load();
        ASSERT_FALSE(loaded.ok());
        EXPECT_NE(loaded.error().message.find(file.string()), std::string::npos) << loaded.error().message;
        EXPECT_FALSE(defaults.setInteger("temperatureUnit", 1));
        // Passing no value is refused as well, since that too would have to rewrite the file.
        EXPECT_FALSE(defaults.setValue("temperatureUnit", std::nullopt).ok());
        std::ifstream in(file);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), bad);
    }
}

// A binary property list {"temperatureUnit": 1, "deep": [[...[]...]]} with `levels` arrays.
std::string binaryWithNestedArrays(std::size_t levels) {
    std::string objects;
    std::vector<std::uint32_t> offsets;
    const auto object = [&](const std::string& bytes) {
        // Offsets count from the start of the file, hence the 8 for the "bplist00" header put in
        // front later.
        offsets.push_back(static_cast<std::uint32_t>(8 + objects.size()));
        objects += bytes;
    };
    // Four bytes, highest first. It writes both object references and table offsets, which is why
    // the trailer gives both widths as 4.
    const auto ref = [](std::uint32_t r) {
        return std::string{char(r >> 24), char(r >> 16), char(r >> 8), char(r)};
    };
    // Object 0 is a dictionary of two pairs, with all keys before all values: keys 1 and 3, then
    // values 2 and 4. The objects below must therefore be added in exactly this order.
    object("\xD2" + ref(1) + ref(3) + ref(2) + ref(4));
    // A string too long for its marker byte carries its length as a separate integer, here 0x0F
    // for 15 characters.
    object(std::string("\x5F\x10\x0F") + "temperatureUnit");
    object(std::string("\x10\x01", 2));
    // The literal is split because "d" and "e" are hex digits and would otherwise be taken into
    // the escape.
    object(
        "\x54"
        "deep");
    // The outermost array is object 4 and each one refers to the next, so i = 0 points at object
    // 5. The empty array added last closes the chain.
    for (std::size_t i = 0; i + 1 < levels; ++i) object("\xA1" + ref(static_cast<std::uint32_t>(5 + i)));
    object("\xA0");
    std::string file = "bplist00" + objects;
    const std::uint64_t table = file.size();
    for (std::uint32_t offset : offsets) file += ref(offset);
    std::string trailer(6, '\0');
    trailer += '\x04';  // offset width
    trailer += '\x04';  // reference width
    const auto be64 = [](std::uint64_t v) {
        std::string out;
        for (int shift = 56; shift >= 0; shift -= 8) out += char(v >> shift);
        return out;
    };
    // The trailer is 32 bytes: the 8 built above, then the number of objects, the root object's
    // number and where the offset table starts.
    return file + trailer + be64(offsets.size()) + be64(0) + be64(table);
}

TEST_F(UserDefaultsTest, DeeplyNestedFilesAreRefusedBeforeParsing) {
    // `open` is a parameter so that a case can disguise its opening tag. The plist and dict
    // elements add two levels to those asked for.
    const auto xml = [](std::size_t levels, const std::string& open) {
        std::string deep;
        for (std::size_t i = 0; i < levels; ++i) deep += open;
        for (std::size_t i = 0; i < levels; ++i) deep += "</array>";
        return "<?xml version=\"1.0\"?><!-- <array> --><plist version=\"1.0\"><dict>"
               "<key>temperatureUnit</key><integer>1</integer><key>deep</key>" +
               deep + "</dict></plist>";
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::int64_t expected;
    };
    // temperatureUnit stands before the deep value, so 1 means the file was accepted and 0 that it
    // was refused as a whole. The limit lies somewhere between 200 and 300 levels. In the quoted
    // case, "/>" sits inside an attribute and must not be taken for the end of a self-closing tag.
    const Case cases[] = {
        {"xml, 200 levels", xml(198, "<array>"), 1},
        {"xml, 300 levels", xml(298, "<array>"), 0},
        {"xml, 200000 levels", xml(200000, "<array>"), 0},
        {"xml, tags hidden in quotes still count", xml(298, "<array x=\"/>\">"), 0},
        {"binary, 200 levels", binaryWithNestedArrays(198), 1},
        {"binary, 300 levels", binaryWithNestedArrays(298), 0},
        {"binary, 200000 levels", binaryWithNestedArrays(200000), 0},
    };
    for (const Case& c : cases) {
        std::ofstream(temp.path() / "com.example.Widgets.plist", std::ios::binary | std::ios::trunc)
            << c.bytes;
        EXPECT_EQ(UserDefaults("com.example.Widgets").integerForKey("temperatureUnit"), c.expected) << c.name;
    }
}

// All keys share one file, so a setter must read and rewrite it as one step. If two threads both
// read the old contents, the later write would drop the other's key.
TEST_F(UserDefaultsTest, WritersOnSeveralThreadsNeitherFailNorLoseKeys) {
    constexpr int kThreads = 4;
    constexpr int kWrites = 40;
    std::vector<std::thread> threads;
    // One slot for each thread, so the counts need no lock.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 1; i <= kWrites; ++i)
                if (!defaults.setInteger("key" + std::to_string(t), i)) ++failures[t];
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(0, failures[t]) << t;
        EXPECT_EQ(kWrites, UserDefaults("com.example.Widgets").integerForKey("key" + std::to_string(t))) << t;
    }
    // Nothing unfinished is left beside the file.
    EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(temp.path()), {}));
}

TEST_F(UserDefaultsTest, ReadsFollowTheFileAndWritesRoundTrip) {
    write("<key>temperatureUnit</key><integer>1</integer>");
    EXPECT_EQ(defaults.integerForKey("temperatureUnit"), 1);
    // Two writes may fall within the same tick of the file's clock. The extra key also changes the
    // length, so the change can be noticed even when the times are equal.
    write("<key>temperatureUnit</key><integer>0</integer><key>pad</key><string>changes the size</string>");
    EXPECT_EQ(defaults.integerForKey("temperatureUnit"), 0);
    ASSERT_TRUE(defaults.setInteger("temperatureUnit", 1));
    EXPECT_EQ(UserDefaults("com.example.Widgets").integerForKey("temperatureUnit"), 1);
    EXPECT_EQ(defaults.integerForKey("temperatureUnit"), 1);
    auto kept = defaults.valueForKey("pad");
    ASSERT_TRUE(kept);
    EXPECT_EQ(std::get<std::string>(*kept), "changes the size");
}

// Each setter stores its kind as the platform's property lists hold it, beside the keys already
// there, and remove() takes out only its key.
TEST_F(UserDefaultsTest, EachSetterStoresItsKindAndRemoveTakesOutOneKey) {
    // The array is there to show that a value of a kind none of these setters writes survives
    // their rewrites.
    write("<key>kept</key><array><integer>7</integer></array><key>old</key><string>x</string>");
    struct Case {
        const char* key;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        Status (*set)(const UserDefaults&, const std::string&);
        UserDefaults::Value expected;
        // The start of the stored element. The real is left open after "2.5" so that further
        // digits would still match.
        const char* element;
    };
    const Case cases[] = {
        {"int", [](const UserDefaults& d, const std::string& k) { return d.setInteger(k, -42); },
         std::int64_t{-42}, "<integer>-42</integer>"},
        {"real", [](const UserDefaults& d, const std::string& k) { return d.setDouble(k, 2.5); }, 2.5,
         "<real>2.5"},
        {"yes", [](const UserDefaults& d, const std::string& k) { return d.setBool(k, true); }, true,
         "<true/>"},
        {"no", [](const UserDefaults& d, const std::string& k) { return d.setBool(k, false); }, false,
         "<false/>"},
        {"text", [](const UserDefaults& d, const std::string& k) { return d.setString(k, "a < b"); },
         std::string("a < b"), "<string>a &lt; b</string>"},
    };
    const auto file = temp.path() / "com.example.Widgets.plist";
    const auto contents = [&file] {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_TRUE(c.set(defaults, c.key).ok());
        EXPECT_EQ(UserDefaults("com.example.Widgets").valueForKey(c.key), c.expected);
        // Searching for the key, a line break, a tab and the element together proves that the
        // value belongs to this key and not to another.
        EXPECT_NE(contents().find(std::string("<key>") + c.key + "</key>\n\t" + c.element), std::string::npos)
            << contents();
    }
    ASSERT_TRUE(defaults.remove("old").ok());
    // Removing a key that was never there counts as success.
    ASSERT_TRUE(defaults.remove("never-there").ok());
    auto values = UserDefaults("com.example.Widgets").load();
    ASSERT_TRUE(values.ok());
    EXPECT_FALSE(values->contains("old"));
    // Six keys remain in the file but load() reports five: the array under "kept" is not among its
    // values. That is why the next check looks for that key in the raw text.
    EXPECT_EQ(values->size(), std::size(cases));
    EXPECT_NE(contents().find("<key>kept</key>"), std::string::npos) << contents();
}

}  // namespace
}  // namespace tessary::foundation
