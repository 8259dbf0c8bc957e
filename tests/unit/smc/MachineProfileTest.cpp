/*
 * Checks how machine profiles are loaded and how numbers turn into key bytes. Shipped profiles,
 * inline JSON and files on disk all end in the same kind of result, which is true when it carries
 * a profile and false when it carries an error text. The parser encodes a numeric value in the
 * type its key declares, and the codec test at the end pins the same byte layouts directly, in
 * both directions. Where a table drives a test, a trace names the row that failed.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/smc/MachineProfile.hpp"
#include "platform/smc/SimValueCodec.hpp"
#include "tests/support/TempDir.hpp"

namespace tessary::smc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The simulator tests find two fans in each of the profiles that have any, so 10 fan keys leave
// room for a mode key per fan, and 8 is the count without them. A key added to a shipped profile
// has to be added to these counts too.
TEST(MachineProfile, ShippedProfilesLoadWithTheirKeyShapes) {
    struct Case {
        const char* name;
        std::size_t fanKeys;  // F{n}.. keys
        const char* modeKey;  // nullptr: none
        // Null for a machine without fans. The type check in the loop is then skipped, because a
        // string must not be compared with a null pointer.
        const char* speedType;
        const char* firstSensor;
        const char* sensorType;
    };
    const Case cases[] = {
        {"apple-silicon", 10, "F0md", "flt ", "Tp01", "flt "},
        {"intel", 10, "F0Md", "fpe2", "TC0P", "sp78"},
        {"no-mode-key", 8, nullptr, "flt ", "Tp01", "flt "},
        {"fanless", 0, nullptr, nullptr, "Tp01", "flt "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto loaded = loadShippedProfile(c.name);
        // Fatal on failure, since the next line dereferences the profile.
        ASSERT_TRUE(loaded) << loaded.error;
        const auto& profile = *loaded.profile;
        EXPECT_EQ(profile.name, c.name);
        std::size_t fanKeys = 0;
        bool hasMode = false;
        for (const auto& key : profile.keys) {
            // The second character must be a digit, so a key such as FNum does not count as
            // belonging to one fan.
            if (key.name[0] == 'F' && key.name[1] >= '0' && key.name[1] <= '9') {
                ++fanKeys;
                if (c.speedType && key.name.substr(2) == "Mx") {
                    EXPECT_EQ(key.type, c.speedType);
                }
            }
            if (c.modeKey && key.name == c.modeKey) hasMode = true;
        }
        EXPECT_EQ(fanKeys, c.fanKeys);
        EXPECT_EQ(hasMode, c.modeKey != nullptr);
        // Calling front() on an empty list is undefined, so an empty one has to end the test here.
        ASSERT_FALSE(profile.cpuSensorKeys.empty());
        EXPECT_EQ(profile.cpuSensorKeys.front(), c.firstSensor);
    }
}

// Covers both ways to give a value, as a number to encode or as raw hexadecimal bytes, and the
// attributes a key gets with and without an explicit setting.
TEST(MachineProfile, ValuesAreEncodedInTheKeysType) {
    const auto loaded = parseProfile(R"({"name": "t", "keys": [
        {"key": "F0Mx", "type": "fpe2", "value": 6000},
        {"key": "F1Mx", "type": "flt ", "value": 1200, "writable": true},
        {"key": "TC0P", "type": "sp78", "value": 45.5},
        {"key": "LONG", "type": "ch8*", "bytes": "6a33", "size": 40, "attributes": 17}],
        "thermal": {"sensors": ["TC0P"], "load": 50}})",
                                     "inline");
    ASSERT_TRUE(loaded) << loaded.error;
    const auto& keys = loaded.profile->keys;
    // fpe2 has two fraction bits and is stored high byte first: 6000 * 4 = 24000 = 0x5DC0.
    EXPECT_EQ(keys[0].bytes, (Bytes{0x5D, 0xC0}));
    // A key that says nothing about writing is read-only.
    EXPECT_EQ(keys[0].attributes, kAttributesReadOnly);
    // 1200 as a 32-bit float is 0x44960000, and it is stored low byte first, unlike the
    // fixed-point types around it.
    EXPECT_EQ(keys[1].bytes, (Bytes{0x00, 0x00, 0x96, 0x44}));
    EXPECT_EQ(keys[1].attributes, kAttributesReadWrite);
    // sp78 has eight fraction bits: 45.5 * 256 = 11648 = 0x2D80.
    EXPECT_EQ(keys[2].bytes, (Bytes{0x2D, 0x80}));
    // The declared size decides, not the length of "bytes": the document gives two bytes and the
    // key still has 40.
    EXPECT_EQ(keys[3].size(), 40u);
    EXPECT_EQ(keys[3].attributes, 17);
    EXPECT_EQ(loaded.profile->initialLoadPercent, 50);
}

TEST(MachineProfile, RejectsBadDocumentsWithAClearReason) {
    struct Case {
        const char* text;
        // A fragment of the expected message, not the whole of it, so the wording around it may
        // change.
        const char* reason;
    };
    const Case cases[] = {
        {"{", "not valid JSON"},
        {"[]", "must be a JSON object"},
        {R"({"keys": []})", "\"name\""},
        {R"({"name": "t"})", "\"keys\" must be an array"},
        {R"({"name": "t", "keys": [{"key": "F0", "type": "flt ", "value": 1}]})",
         "keys[0]: \"key\" must be four"},
        {R"({"name": "t", "keys": [{"key": "F0Mx", "type": "flt", "value": 1}]})", "mind the blank"},
        {R"({"name": "t", "keys": [{"key": "F0Mx", "type": "flt ", "value": 1, "bytes": "00"}]})",
         "exactly one of"},
        {R"({"name": "t", "keys": [{"key": "F0Mx", "type": "flt ", "value": "fast"}]})",
         "\"value\" must be a number"},
        {R"({"name": "t", "keys": [{"key": "F0Mx", "type": "flt ", "value": 1, "size": 2}]})", "too small"},
        {R"({"name": "t", "keys": [{"key": "XXXX", "type": "ch8*", "value": 1}]})", "takes \"bytes\""},
        {R"({"name": "t", "keys": [{"key": "XXXX", "type": "ch8*", "bytes": "0g"}]})", "hexadecimal"},
        {R"({"name": "t", "keys": [{"key": "XXXX", "type": "ch8*", "bytes": "00", "size": 300}]})",
         "1 to 255"},
        {R"({"name": "t", "keys": [{"key": "F0Mx", "type": "flt ", "value": 1}, {"key": "F0Mx", "type": "flt ", "value": 2}]})",
         "appears twice"},
        {R"({"name": "t", "keys": [], "thermal": {"sensors": ["Tp01"]}})", "does not have"},
        {R"({"name": "t", "keys": [{"key": "Tp01", "type": "flt ", "value": 1}], "thermal": {"load": 150}})",
         "between 0 and 100"},
        {R"({"name": "t", "keys": [], "thermal": {"fanCooling": "lots"}})",
         "\"fanCooling\" must be a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto loaded = parseProfile(c.text, "test.json");
        EXPECT_FALSE(loaded);
        // The label passed as the second argument has to appear in the error, so a user can tell
        // which document was refused.
        EXPECT_NE(loaded.error.find("test.json: "), std::string::npos) << loaded.error;
        EXPECT_NE(loaded.error.find(c.reason), std::string::npos) << loaded.error;
    }
}

TEST(MachineProfile, NamesAndPathsAreTold) {
    tessary::testing::TempDir folder;
    const auto file = folder.path() / "mine.json";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the profile is read back.
    std::ofstream(file) << R"({"name": "mine", "keys": []})";

    const std::vector<std::filesystem::path> search = {folder.path()};
    EXPECT_EQ(loadProfile("mine", search).profile->name, "mine");
    // The search list is empty, so the full path alone must lead to the file.
    EXPECT_EQ(loadProfile(file.string(), {}).profile->name, "mine");

    const auto missing = loadProfile("nosuch", search);
    EXPECT_NE(missing.error.find("no shipped profile"), std::string::npos) << missing.error;
    // A name never walks out of the profile folders.
    const auto sneaky = loadProfile("..", search);
    EXPECT_NE(sneaky.error.find("not a profile name"), std::string::npos) << sneaky.error;
    EXPECT_FALSE(loadProfile((folder.path() / "absent.json").string(), {}));
}

TEST(SimValueCodec, RoundTripsTheModelledTypes) {
    struct Case {
        const char* type;
        double value;
        Bytes bytes;
        double decoded;
    };
    // Values outside a type's range are clamped, not wrapped: 70000 in fpe2 becomes 0xFFFF, which
    // is 65535 / 4 = 16383.75, and -5 becomes 0. sp78 is signed, so -1 is -256 = 0xFF00. ui16 is
    // high byte first: 258 = 0x0102.
    const Case cases[] = {
        {"flt ", 1200, {0x00, 0x00, 0x96, 0x44}, 1200},
        {"fpe2", 1200, {0x12, 0xC0}, 1200},
        {"fpe2", 70000, {0xFF, 0xFF}, 16383.75},
        {"fpe2", -5, {0x00, 0x00}, 0},
        {"sp78", 45.5, {0x2D, 0x80}, 45.5},
        {"sp78", -1, {0xFF, 0x00}, -1},
        {"ui8 ", 300, {0xFF}, 255},
        {"ui16", 258, {0x01, 0x02}, 258},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.value));
        const auto encoded = simvalue::encode(c.type, static_cast<std::uint32_t>(c.bytes.size()), c.value);
        ASSERT_TRUE(encoded);
        EXPECT_EQ(*encoded, c.bytes);
        // Decoding yields an optional. An empty one compares unequal to a number, so a failed
        // decode is reported instead of dereferenced.
        EXPECT_EQ(simvalue::decode(c.type, *encoded), c.decoded);
    }
    // No number can be encoded as ch8*, and a flt needs its four bytes in either direction.
    EXPECT_FALSE(simvalue::encode("ch8*", 4, 1));
    EXPECT_FALSE(simvalue::encode("flt ", 2, 1));
    EXPECT_FALSE(simvalue::decode("flt ", Bytes{1, 2}));
}

}  // namespace
}  // namespace tessary::smc
